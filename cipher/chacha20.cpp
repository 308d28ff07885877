// SPDX-License-Identifier: MIT
#include "chacha20.h"

#include <algorithm>
#include <cstdint>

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
// host's. These and every helper of the block below are forced inline: a
// helper called out of line (as gcc does at -Og) gives the work a deeper
// stack than the clearing below reaches, and its own frame for secrets.
[[gnu::always_inline]] inline uint32_t bytes_to_u32_le(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

[[gnu::always_inline]] inline void u32_to_bytes_le(uint32_t value, uint8_t* dest) {
    dest[0] = static_cast<uint8_t>(value);
    dest[1] = static_cast<uint8_t>(value >> 8);
    dest[2] = static_cast<uint8_t>(value >> 16);
    dest[3] = static_cast<uint8_t>(value >> 24);
}

// ---- The block function
//
// The public functions are built from these internal ones and never call
// each other: a program or library that defines a function of a public name
// replaces it for its own callers, never inside the cipher.

// A left rotation within 32 bits: std::rotl's, inlined also where the
// compiler inlines little.
[[gnu::always_inline]] inline uint32_t rotate_left(uint32_t value, int bits) {
    return value << bits | value >> (32 - bits);
}

// One quarter round on four words of the working state. Called out of line
// (as gcc does at -O2 without the attribute), the words it reaches through
// references could not stay in registers.
[[gnu::always_inline]] inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c,
                                                 uint32_t& d) {
    a += b;
    d = rotate_left(d ^ a, 16);
    c += d;
    b = rotate_left(b ^ c, 12);
    a += b;
    d = rotate_left(d ^ a, 8);
    c += d;
    b = rotate_left(b ^ c, 7);
}

[[gnu::always_inline]] inline void init_state(uint32_t state[chacha20_state_words],
                                              const uint8_t key[chacha20_key_bytes],
                                              uint32_t counter,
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

// Adds the initial state to the working state and hands each sum to emit
// with its word's index, word 0 first. Word by word from the working state
// itself: gathered into an array first, the sums would be stored and loaded
// again, and gcc turns such a loop into vector loads that wait for the
// stores.
template <typename Emit>
[[gnu::always_inline]] inline void add_initial(const working_state& x,
                                               const uint32_t initial[chacha20_state_words],
                                               Emit emit) {
    emit(0, x.w0 + initial[0]);
    emit(1, x.w1 + initial[1]);
    emit(2, x.w2 + initial[2]);
    emit(3, x.w3 + initial[3]);
    emit(4, x.w4 + initial[4]);
    emit(5, x.w5 + initial[5]);
    emit(6, x.w6 + initial[6]);
    emit(7, x.w7 + initial[7]);
    emit(8, x.w8 + initial[8]);
    emit(9, x.w9 + initial[9]);
    emit(10, x.w10 + initial[10]);
    emit(11, x.w11 + initial[11]);
    emit(12, x.w12 + initial[12]);
    emit(13, x.w13 + initial[13]);
    emit(14, x.w14 + initial[14]);
    emit(15, x.w15 + initial[15]);
}

// The block for (key, counter, nonce): its sixteen keystream words, handed
// to emit as add_initial does. It holds the key and its working state in
// its frame, and whatever that frame is part of is cleared by
// clear_used_stack below.
template <typename Emit>
[[gnu::always_inline]] inline void keystream_words(const uint8_t key[chacha20_key_bytes],
                                                   uint32_t counter,
                                                   const uint8_t nonce[chacha20_nonce_bytes],
                                                   Emit emit) {
    uint32_t initial[chacha20_state_words];
    init_state(initial, key, counter, nonce);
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
    add_initial(x, initial, emit);
}

// What keystream_words hands its words to: a keystream buffer, each word
// little-endian, or the XOR of a whole block of input into the output, a
// word at a time, each word of the input read before the same word of the
// output is written (so the output may be the input).
struct store_words {
    uint8_t* keystream;
    [[gnu::always_inline]] void operator()(std::size_t i, uint32_t word) const {
        u32_to_bytes_le(word, keystream + word_bytes * i);
    }
};

struct xor_words {
    const uint8_t* input;
    uint8_t* output;
    [[gnu::always_inline]] void operator()(std::size_t i, uint32_t word) const {
        const std::size_t at = word_bytes * i;
        u32_to_bytes_le(bytes_to_u32_le(input + at) ^ word, output + at);
    }
};

// The 64-byte keystream block, each word little-endian.
[[gnu::always_inline]] inline void keystream_block(const uint8_t key[chacha20_key_bytes],
                                                   uint32_t counter,
                                                   const uint8_t nonce[chacha20_nonce_bytes],
                                                   uint8_t keystream[chacha20_block_bytes]) {
    keystream_words(key, counter, nonce, store_words{keystream});
}

// Out of line, so that its secrets stay in a frame of its own below
// chacha20_block's.
[[gnu::noinline]] void block_alone(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                                   const uint8_t nonce[chacha20_nonce_bytes],
                                   uint8_t keystream[chacha20_block_bytes]) {
    keystream_block(key, counter, nonce, keystream);
}

// ---- Clearing the stack
//
// Every public call does its work with secrets in out-of-line functions
// (block_alone, xor_keystream), and then clears the stack those used: the
// key, its working state, keystream and what a compiler spilled of them.
// Nothing in a public call leaves the module, not even for memcpy, so no
// dynamic linker's lazy-binding stub saves registers on that stack midway.

// Deeper than the frames of the work, with room to spare: the stream loop's
// is the deepest, on x86-64 at most about 440 bytes in an optimised build
// of gcc or clang, and 15 KiB where nothing is optimised, where each helper
// inlined has slots of its own (the tests measure the build's own). A
// multiple of the store size; unused in the copies built without the
// clearing.
#ifdef __OPTIMIZE__
[[maybe_unused]] constexpr std::size_t cleared_bytes = 512;
#else
[[maybe_unused]] constexpr std::size_t cleared_bytes = 32768;
#endif

// 16-byte stores: half the count of 8-byte ones, and their cost is the
// count.
using store_unit = uint64_t __attribute__((vector_size(16)));

// Overwrites the cleared_bytes below its caller's frame. The stores are
// volatile, so the compiler keeps them although nothing reads them again;
// the empty asm takes the array's address, so that it stays one block of
// memory instead of being split into slots with gaps between them. Copies
// built to measure or test what the clearing does define CHACHA20_NO_WIPE.
[[gnu::noinline]] void clear_stack() {
#ifndef CHACHA20_NO_WIPE
    volatile store_unit area[cleared_bytes / sizeof(store_unit)];
    asm volatile("" : : "r"(area) : "memory");
    for (volatile store_unit& unit : area) {
        // A plain loop of volatile stores: nothing a library might make a
        // memset call of.
        // cppcheck-suppress useStlAlgorithm
        unit = store_unit{};
    }
#endif
}

// Clears the stack that the calls made just before from the same frame
// used. Inlined, so that the clearing runs at their depth; the barrier after
// it keeps the call from becoming a jump made after this frame is gone, one
// frame higher.
[[gnu::always_inline]] inline void clear_used_stack() {
    clear_stack();
    asm volatile("" : : : "memory");
}

// ---- The stream loop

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

// The block counter and the 12-byte nonce of the block at a position. The
// standard form's nonce is the caller's; the extended form assembles one:
// counter_high (state word 13), then the caller's 8 bytes (words 14-15),
// with counter_low as the counter.
uint32_t counter_at(standard_position position) {
    return position.counter;
}

uint32_t counter_at(extended_position position) {
    return position.low;
}

const uint8_t* nonce_at(standard_position, const uint8_t nonce[chacha20_nonce_bytes],
                        uint8_t[chacha20_nonce_bytes]) {
    return nonce;
}

const uint8_t* nonce_at(extended_position position,
                        const uint8_t nonce[chacha20_extended_nonce_bytes],
                        uint8_t assembled[chacha20_nonce_bytes]) {
    // Written word by word, as the block function reads it back, so that
    // each load is served straight from the store before it.
    u32_to_bytes_le(position.high, assembled);
    u32_to_bytes_le(bytes_to_u32_le(nonce), assembled + word_bytes);
    u32_to_bytes_le(bytes_to_u32_le(nonce + word_bytes), assembled + 2 * word_bytes);
    return assembled;
}

// The one loop behind both stream forms, out of line so that its frame lies
// below the public function's and is cleared after it. A whole block is
// XORed a word at a time as the block function gives its words (xor_words);
// a final partial block goes through a keystream buffer, of which it uses
// the first bytes. The exhaustion check
// runs after each block is used, so a call that ends on the final block
// still reports -1, and one that needs more stops there.
template <typename Nonce, typename Position>
[[gnu::noinline]] int xor_keystream(const uint8_t key[chacha20_key_bytes], const Nonce& nonce,
                                    Position position, const uint8_t* input, uint8_t* output,
                                    size_t length) {
    uint8_t assembled[chacha20_nonce_bytes];
    while (length != 0) {
        const uint32_t counter = counter_at(position);
        const uint8_t* const block_nonce = nonce_at(position, nonce, assembled);
        const size_t n = std::min(length, block_bytes);
        if (n == block_bytes) {
            keystream_words(key, counter, block_nonce, xor_words{input, output});
        } else {
            uint8_t keystream[chacha20_block_bytes];
            keystream_block(key, counter, block_nonce, keystream);
            for (size_t i = 0; i < n; ++i) {
                output[i] = static_cast<uint8_t>(input[i] ^ keystream[i]);
            }
        }
        input += n;
        output += n;
        length -= n;
        if (!advance(position)) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// ---- The public functions

void chacha20_quarter_round(uint32_t state[chacha20_state_words], int a, int b, int c, int d) {
    quarter_round(state[a], state[b], state[c], state[d]);
}

void chacha20_init_state(uint32_t state[chacha20_state_words],
                         const uint8_t key[chacha20_key_bytes], uint32_t counter,
                         const uint8_t nonce[chacha20_nonce_bytes]) {
    init_state(state, key, counter, nonce);
}

void chacha20_serialize_state(const uint32_t state[chacha20_state_words],
                              uint8_t dest[chacha20_block_bytes]) {
    for (std::size_t i = 0; i < chacha20_state_words; ++i) {
        u32_to_bytes_le(state[i], dest + word_bytes * i);
    }
}

int chacha20_block(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                   const uint8_t nonce[chacha20_nonce_bytes],
                   uint8_t keystream[chacha20_block_bytes]) {
    block_alone(key, counter, nonce, keystream);
    clear_used_stack();
    return 0;
}

int chacha20_encrypt(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                     const uint8_t nonce[chacha20_nonce_bytes], const uint8_t* input,
                     uint8_t* output, size_t length) {
    const int status = xor_keystream(key, nonce, standard_position{counter}, input, output, length);
    clear_used_stack();
    return status;
}

int chacha20_encrypt_extended(const uint8_t key[chacha20_key_bytes], uint32_t counter_low,
                              uint32_t counter_high,
                              const uint8_t nonce[chacha20_extended_nonce_bytes],
                              const uint8_t* input, uint8_t* output, size_t length) {
    const int status = xor_keystream(key, nonce, extended_position{counter_low, counter_high},
                                     input, output, length);
    clear_used_stack();
    return status;
}
