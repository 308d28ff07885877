/* SPDX-License-Identifier: MIT */
/*
 * ChaCha20 stream cipher: the block function and two stream forms, for C89
 * and later and C++11 and later.
 *
 * Standard form (RFC 8439): 32-bit block counter, 12-byte nonce. One key and
 * nonce give 2^32 blocks of 64 bytes, i.e. 256 GB of keystream.
 *
 * Extended form: a 64-bit block counter given as two 32-bit halves and an
 * 8-byte nonce. The block state then holds counter_low in word 12,
 * counter_high in word 13 and the 8 nonce bytes in words 14-15, so one key and
 * nonce give 2^64 blocks. This is the original ChaCha20 with a 64-bit counter
 * (as in libsodium's crypto_stream_chacha20), and interoperates with it.
 *
 * What a caller must know:
 * - ChaCha20 alone gives secrecy, not integrity: anyone can flip bits of a
 *   ciphertext unnoticed. Authenticate the ciphertext (a MAC over it, or an
 *   AEAD construction) before trusting what it decrypts to.
 * - A key and nonce pair must never encrypt two messages, and two calls with
 *   the same key and nonce must never use overlapping counter ranges: the
 *   XOR of two such ciphertexts is the XOR of their plaintexts.
 * - Nonces of 8 and 12 bytes are too short to pick at random for many
 *   messages under one key (collisions become likely long before they run
 *   out): count them instead, or use a fresh key.
 * - The two forms share keystream: the extended form with nonce n and
 *   halves low, high is the standard form with counter low and nonce
 *   LE32(high) followed by n. Never use one key with both forms.
 * - Timing and memory access do not depend on the key, the nonce or the
 *   data; counters and lengths are public and may show.
 * - No word of the key, of a block's working state and no unused keystream
 *   byte is left in the stack memory a call used once it returns, and no
 *   call leaves the library midway (it calls no other library, not even the
 *   C library). The caller's own buffers are the caller's to wipe.
 * - The library's functions never reach each other through the symbol
 *   table: a program that defines a function of one of these names replaces
 *   it for its own calls only, never inside the stream functions.
 *
 * All buffers belong to the caller and have the fixed sizes below; no
 * function allocates, keeps state between calls or validates its pointers.
 * Every function is re-entrant; calls on distinct output buffers may run in
 * parallel.
 */
#ifndef CHACHA20_H
#define CHACHA20_H

#include <stddef.h>
#include <stdint.h>

#include "chacha20_version.h"

/* Sizes in bytes (and the state's in words), as integer constant
 * expressions in both languages. */
enum {
    chacha20_key_bytes = 32,
    chacha20_nonce_bytes = 12,
    chacha20_extended_nonce_bytes = 8,
    chacha20_block_bytes = 64,
    chacha20_state_words = 16
};

/* A result that must not be ignored: [[nodiscard]] where the language has
 * it, GNU's attribute before that. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define CHACHA20_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define CHACHA20_NODISCARD __attribute__((warn_unused_result))
#else
#define CHACHA20_NODISCARD
#endif

#if defined(__GNUC__)
#define CHACHA20_API __attribute__((visibility("default")))
#else
#define CHACHA20_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the 64-byte keystream block for (key, counter, nonce). Every counter,
 * 0 and 0xFFFFFFFF included, is an ordinary input. Always returns 0. */
CHACHA20_API int chacha20_block(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                                const uint8_t nonce[chacha20_nonce_bytes],
                                uint8_t keystream[chacha20_block_bytes]);

/* Applies the ChaCha quarter round in place to state words a, b, c and d
 * (indices 0 to 15). */
CHACHA20_API void chacha20_quarter_round(uint32_t state[chacha20_state_words], int a, int b, int c,
                                         int d);

/* Fills the 16-word state: the four constants of "expand 32-byte k", the key
 * as eight little-endian words, the counter, the nonce as three little-endian
 * words. The state then holds the key: wipe it when done. */
CHACHA20_API void chacha20_init_state(uint32_t state[chacha20_state_words],
                                      const uint8_t key[chacha20_key_bytes], uint32_t counter,
                                      const uint8_t nonce[chacha20_nonce_bytes]);

/* Writes the 16 words to 64 bytes, word 0 first, each little-endian. */
CHACHA20_API void chacha20_serialize_state(const uint32_t state[chacha20_state_words],
                                           uint8_t dest[chacha20_block_bytes]);

/* Stream encryption (decryption is the same call).
 *
 * output[i] = input[i] XOR keystream[i] for i < length, where the keystream is
 * the concatenation of the blocks for counter, counter + 1, and so on. The
 * output may be the very buffer of the input (in place); buffers that overlap
 * at different offsets are not supported. A final partial block uses the
 * first bytes of its keystream and discards the rest.
 *
 * The counter is taken by value and is not reported back. A caller that
 * continues a stream computes the next counter itself: the start counter plus
 * the number of blocks used, a final partial block counting as a whole one.
 * Pieces whose lengths are not multiples of 64 therefore do not join into one
 * continuous stream.
 *
 * Returns 0, or -1 when the counter space is exhausted: the call used the
 * final block (counter 0xFFFFFFFF), whether or not it needed more. Output up
 * to the end of the final block is then written, and any output beyond it is
 * left untouched; in place, that part is left as it was, unencrypted. Never
 * ignore a -1. A length of 0 returns 0 at once and touches nothing. */
CHACHA20_NODISCARD CHACHA20_API int chacha20_encrypt(const uint8_t key[chacha20_key_bytes],
                                                     uint32_t counter,
                                                     const uint8_t nonce[chacha20_nonce_bytes],
                                                     const uint8_t* input, uint8_t* output,
                                                     size_t length);

/* As chacha20_encrypt, with the 64-bit block counter
 * counter_high * 2^32 + counter_low and an 8-byte nonce. A carry out of
 * counter_low goes into counter_high within the call. The final block is the
 * one with both halves 0xFFFFFFFF; the -1 rule above applies to it. */
CHACHA20_NODISCARD CHACHA20_API int chacha20_encrypt_extended(
    const uint8_t key[chacha20_key_bytes], uint32_t counter_low, uint32_t counter_high,
    const uint8_t nonce[chacha20_extended_nonce_bytes], const uint8_t* input, uint8_t* output,
    size_t length);

#ifdef __cplusplus
}
#endif

#endif
