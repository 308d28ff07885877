// SPDX-License-Identifier: MIT
#include "chacha20.h"

#include <algorithm>
#include <bit>
#include <cstring>

// State layout, sixteen 32-bit words:
//
//   0  1  2  3    constants ("expand 32-byte k")
//   4  5  6  7    key words 0-3
//   8  9 10 11    key words 4-7
//  12 13 14 15    counter, nonce words 0-2
//
// In the extended form word 13 carries counter_high, so words 12-13 form a
// 64-bit little-endian block number and words 14-15 hold the 8-byte nonce.

namespace {

constexpr std::size_t word_bytes = 4;
constexpr std::size_t block_bytes = chacha20_block_bytes;
constexpr std::size_t key_words = chacha20_key_bytes / word_bytes;
constexpr std::size_t key_word_first = 4;  // state words 4-11 hold the key

// Byte order is spelled out with shifts so the result does not depend on the
// host's.
uint32_t bytes_to_u32_le(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void u32_to_bytes_le(uint32_t value, uint8_t* dest) {
    dest[0] = static_cast<uint8_t>(value);
    dest[1] = static_cast<uint8_t>(value >> 8);
    dest[2] = static_cast<uint8_t>(value >> 16);
    dest[3] = static_cast<uint8_t>(value >> 24);
}

// Zeroes words that hold secrets and are never read again. The stores are
// volatile because the compiler would otherwise drop them as dead. Copies
// built to measure or test what the wipes do define CHACHA20_NO_WIPE.
void wipe([[maybe_unused]] uint32_t* words, [[maybe_unused]] std::size_t count) {
#ifndef CHACHA20_NO_WIPE
    volatile uint32_t* const target = words;
    for (std::size_t i = 0; i < count; ++i) {
        target[i] = 0;
    }
#endif
}

// Where a stream is in the counter space: the standard form's 32-bit
// counter, or the extended form's two halves.
struct standard_position {
    uint32_t counter;
};
struct extended_position {
    uint32_t low;
    uint32_t high;
};

// Moves on to the next block; false when the counter wraps, that is when the
// block just used was the final one of the counter space.
bool advance(standard_position& position) {
    return ++position.counter != 0;
}

// The one place the carry from counter_low into counter_high happens. It is
// branch-free, so that the compiler does not split the loop at the carry
// and hoist counter_high's bytes out of it: stored together, they are one
// word that the block function's load takes straight from the store.
bool advance(extended_position& position) {
    ++position.low;
    position.high += position.low == 0 ? 1 : 0;
    return (position.low | position.high) != 0;
}

int block_at(const uint8_t key[chacha20_key_bytes], const uint8_t nonce[chacha20_nonce_bytes],
             standard_position position, uint8_t keystream[chacha20_block_bytes]) {
    return chacha20_block(key, position.counter, nonce, keystream);
}

// The extended form's 12-byte nonce for a block: counter_high (state word
// 13), then the caller's 8 bytes (words 14-15); counter_low is the counter.
int block_at(const uint8_t key[chacha20_key_bytes],
             const uint8_t nonce[chacha20_extended_nonce_bytes], extended_position position,
             uint8_t keystream[chacha20_block_bytes]) {
    // Written word by word, as the block function reads it back, so that
    // each load is served straight from the store before it.
    uint8_t assembled[chacha20_nonce_bytes];
    u32_to_bytes_le(position.high, assembled);
    u32_to_bytes_le(bytes_to_u32_le(nonce), assembled + word_bytes);
    u32_to_bytes_le(bytes_to_u32_le(nonce + word_bytes), assembled + 2 * word_bytes);
    return chacha20_block(key, position.low, assembled, keystream);
}

// output = input XOR keystream for the first n bytes, the keystream being
// overwritten. XORing into the local keystream first, rather than straight
// into the output, leaves no overlap between input and output for the
// compiler to rule out, so the loop becomes vector code for in-place calls
// and at -O2 as well.
void xor_block(const uint8_t* input, uint8_t* output, uint8_t keystream[chacha20_block_bytes],
               size_t n) {
    for (size_t i = 0; i < n; ++i) {
        keystream[i] ^= input[i];
    }
    std::memcpy(output, keystream, n);
}

// The one loop behind both stream forms. The exhaustion check runs after
// each block is used, so a call that ends on the final block still reports
// -1, and one that needs more stops there. The keystream buffer is words, so
// that it is wiped with word stores; the block function writes it as bytes.
// Once the loop ends it holds the last block's output and, after a partial
// block, unused keystream: it is wiped on every way out.
template <typename Nonce, typename Position>
int xor_keystream(const uint8_t key[chacha20_key_bytes], const Nonce& nonce, Position position,
                  const uint8_t* input, uint8_t* output, size_t length) {
    uint32_t words[chacha20_state_words];
    auto* const keystream = reinterpret_cast<uint8_t*>(words);
    int status = 0;
    while (length != 0) {
        status = block_at(key, nonce, position, keystream);
        if (status != 0) {
            break;
        }
        const size_t n = std::min(length, block_bytes);
        // A whole block is a call of fixed length, for the compiler to unroll.
        if (n == block_bytes) {
            xor_block(input, output, keystream, block_bytes);
        } else {
            xor_block(input, output, keystream, n);
        }
        input += n;
        output += n;
        length -= n;
        if (!advance(position)) {
            status = -1;
            break;
        }
    }
    wipe(words, chacha20_state_words);
    return status;
}

// One quarter round on four words of the working state. Forced inline here
// and in double_round below: called out of line (as gcc does at -O2), the
// words it reaches through references could not stay in registers. Other
// compilers ignore the attribute.
[[gnu::always_inline]] inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c,
                                                 uint32_t& d) {
    a += b;
    d = std::rotl(d ^ a, 16);
    c += d;
    b = std::rotl(b ^ c, 12);
    a += b;
    d = std::rotl(d ^ a, 8);
    c += d;
    b = std::rotl(b ^ c, 7);
}

}  // namespace

void chacha20_quarter_round(uint32_t state[chacha20_state_words], int a, int b, int c, int d) {
    quarter_round(state[a], state[b], state[c], state[d]);
}

void chacha20_init_state(uint32_t state[chacha20_state_words],
                         const uint8_t key[chacha20_key_bytes], uint32_t counter,
                         const uint8_t nonce[chacha20_nonce_bytes]) {
    state[0] = 0x61707865;
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
    for (std::size_t i = 0; i < key_words; ++i) {
        state[key_word_first + i] = bytes_to_u32_le(key + word_bytes * i);
    }
    state[12] = counter;
    for (std::size_t i = 0; i < chacha20_nonce_bytes / word_bytes; ++i) {
        state[13 + i] = bytes_to_u32_le(nonce + word_bytes * i);
    }
}

void chacha20_serialize_state(const uint32_t state[chacha20_state_words],
                              uint8_t dest[chacha20_block_bytes]) {
    for (std::size_t i = 0; i < chacha20_state_words; ++i) {
        u32_to_bytes_le(state[i], dest + word_bytes * i);
    }
}

namespace {

// The working state of a block, one named word each: no word is ever
// reached through an index, so the compiler keeps them all in registers
// (or plain stack slots) instead of in an array in memory.
struct working_state {
    uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
};

[[gnu::always_inline]] inline void double_round(working_state& x) {
    quarter_round(x.w0, x.w4, x.w8, x.w12);   // column
    quarter_round(x.w1, x.w5, x.w9, x.w13);   // column
    quarter_round(x.w2, x.w6, x.w10, x.w14);  // column
    quarter_round(x.w3, x.w7, x.w11, x.w15);  // column
    quarter_round(x.w0, x.w5, x.w10, x.w15);  // diagonal
    quarter_round(x.w1, x.w6, x.w11, x.w12);  // diagonal
    quarter_round(x.w2, x.w7, x.w8, x.w13);   // diagonal
    quarter_round(x.w3, x.w4, x.w9, x.w14);   // diagonal
}

// Adds the initial state to the working state and writes the sum out, word
// 0 first, each little-endian. Word by word from the working state itself:
// gathered into an array first, the sums would be stored and loaded again,
// and gcc turns such a loop into vector loads that wait for the stores.
void add_and_serialize(const working_state& x, const uint32_t initial[chacha20_state_words],
                       uint8_t keystream[chacha20_block_bytes]) {
    u32_to_bytes_le(x.w0 + initial[0], keystream + 0 * word_bytes);
    u32_to_bytes_le(x.w1 + initial[1], keystream + 1 * word_bytes);
    u32_to_bytes_le(x.w2 + initial[2], keystream + 2 * word_bytes);
    u32_to_bytes_le(x.w3 + initial[3], keystream + 3 * word_bytes);
    u32_to_bytes_le(x.w4 + initial[4], keystream + 4 * word_bytes);
    u32_to_bytes_le(x.w5 + initial[5], keystream + 5 * word_bytes);
    u32_to_bytes_le(x.w6 + initial[6], keystream + 6 * word_bytes);
    u32_to_bytes_le(x.w7 + initial[7], keystream + 7 * word_bytes);
    u32_to_bytes_le(x.w8 + initial[8], keystream + 8 * word_bytes);
    u32_to_bytes_le(x.w9 + initial[9], keystream + 9 * word_bytes);
    u32_to_bytes_le(x.w10 + initial[10], keystream + 10 * word_bytes);
    u32_to_bytes_le(x.w11 + initial[11], keystream + 11 * word_bytes);
    u32_to_bytes_le(x.w12 + initial[12], keystream + 12 * word_bytes);
    u32_to_bytes_le(x.w13 + initial[13], keystream + 13 * word_bytes);
    u32_to_bytes_le(x.w14 + initial[14], keystream + 14 * word_bytes);
    u32_to_bytes_le(x.w15 + initial[15], keystream + 15 * word_bytes);
}

}  // namespace

int chacha20_block(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                   const uint8_t nonce[chacha20_nonce_bytes],
                   uint8_t keystream[chacha20_block_bytes]) {
    uint32_t initial[chacha20_state_words];
    chacha20_init_state(initial, key, counter, nonce);
    working_state x{initial[0],  initial[1],  initial[2],  initial[3], initial[4],  initial[5],
                    initial[6],  initial[7],  initial[8],  initial[9], initial[10], initial[11],
                    initial[12], initial[13], initial[14], initial[15]};
    // Ten double rounds, written out: a loop around them would cost a
    // register that the state needs.
    double_round(x);
    double_round(x);
    double_round(x);
    double_round(x);
    double_round(x);
    double_round(x);
    double_round(x);
    double_round(x);
    double_round(x);
    double_round(x);
    add_and_serialize(x, initial, keystream);
    wipe(initial + key_word_first, key_words);
    return 0;
}

int chacha20_encrypt(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                     const uint8_t nonce[chacha20_nonce_bytes], const uint8_t* input,
                     uint8_t* output, size_t length) {
    return xor_keystream(key, nonce, standard_position{counter}, input, output, length);
}

int chacha20_encrypt_extended(const uint8_t key[chacha20_key_bytes], uint32_t counter_low,
                              uint32_t counter_high,
                              const uint8_t nonce[chacha20_extended_nonce_bytes],
                              const uint8_t* input, uint8_t* output, size_t length) {
    return xor_keystream(key, nonce, extended_position{counter_low, counter_high}, input, output,
                         length);
}
