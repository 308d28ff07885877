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
constexpr int double_rounds = 10;
constexpr uint32_t final_standard_block = 0xFFFFFFFF;
constexpr uint64_t final_extended_block = 0xFFFFFFFFFFFFFFFF;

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

// The one loop behind both stream forms. block_at(block_number, keystream)
// produces the block for a position in the counter space; the exhaustion
// check runs after each block is used, so a call that ends on the final block
// still reports -1, and one that needs more stops there.
template <typename BlockAt>
int xor_keystream(const BlockAt& block_at, uint64_t block_number, uint64_t final_block,
                  const uint8_t* input, uint8_t* output, size_t length) {
    uint8_t keystream[chacha20_block_bytes];
    while (length != 0) {
        const int status = block_at(block_number, keystream);
        if (status != 0) {
            return status;
        }
        const size_t n = std::min(length, chacha20_block_bytes);
        for (size_t i = 0; i < n; ++i) {
            output[i] = input[i] ^ keystream[i];
        }
        input += n;
        output += n;
        length -= n;
        if (block_number == final_block) {
            return -1;
        }
        ++block_number;
    }
    return 0;
}

// The only place the 64-bit block number is split into its halves: the high
// half leads the assembled 12-byte nonce (state word 13), the low half is
// returned as the block counter (state word 12).
uint32_t assemble_extended_nonce(uint64_t block_number,
                                 const uint8_t nonce[chacha20_extended_nonce_bytes],
                                 uint8_t assembled[chacha20_nonce_bytes]) {
    // Written word by word, as the block function reads it back, so that
    // each load is served straight from the store before it.
    u32_to_bytes_le(static_cast<uint32_t>(block_number >> 32), assembled);
    u32_to_bytes_le(bytes_to_u32_le(nonce), assembled + word_bytes);
    u32_to_bytes_le(bytes_to_u32_le(nonce + word_bytes), assembled + 2 * word_bytes);
    return static_cast<uint32_t>(block_number);
}

}  // namespace

void chacha20_quarter_round(uint32_t state[chacha20_state_words], int a, int b, int c, int d) {
    state[a] += state[b];
    state[d] = std::rotl(state[d] ^ state[a], 16);
    state[c] += state[d];
    state[b] = std::rotl(state[b] ^ state[c], 12);
    state[a] += state[b];
    state[d] = std::rotl(state[d] ^ state[a], 8);
    state[c] += state[d];
    state[b] = std::rotl(state[b] ^ state[c], 7);
}

void chacha20_init_state(uint32_t state[chacha20_state_words],
                         const uint8_t key[chacha20_key_bytes], uint32_t counter,
                         const uint8_t nonce[chacha20_nonce_bytes]) {
    state[0] = 0x61707865;
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
    for (std::size_t i = 0; i < chacha20_key_bytes / word_bytes; ++i) {
        state[4 + i] = bytes_to_u32_le(key + word_bytes * i);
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

int chacha20_block(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                   const uint8_t nonce[chacha20_nonce_bytes],
                   uint8_t keystream[chacha20_block_bytes]) {
    uint32_t state[chacha20_state_words];
    chacha20_init_state(state, key, counter, nonce);
    uint32_t initial[chacha20_state_words];
    std::memcpy(initial, state, sizeof state);

    for (int round = 0; round < double_rounds; ++round) {
        chacha20_quarter_round(state, 0, 4, 8, 12);   // column
        chacha20_quarter_round(state, 1, 5, 9, 13);   // column
        chacha20_quarter_round(state, 2, 6, 10, 14);  // column
        chacha20_quarter_round(state, 3, 7, 11, 15);  // column
        chacha20_quarter_round(state, 0, 5, 10, 15);  // diagonal
        chacha20_quarter_round(state, 1, 6, 11, 12);  // diagonal
        chacha20_quarter_round(state, 2, 7, 8, 13);   // diagonal
        chacha20_quarter_round(state, 3, 4, 9, 14);   // diagonal
    }
    for (std::size_t i = 0; i < chacha20_state_words; ++i) {
        state[i] += initial[i];
    }
    chacha20_serialize_state(state, keystream);
    return 0;
}

int chacha20_encrypt(const uint8_t key[chacha20_key_bytes], uint32_t counter,
                     const uint8_t nonce[chacha20_nonce_bytes], const uint8_t* input,
                     uint8_t* output, size_t length) {
    const auto block_at = [key, nonce](uint64_t block_number, uint8_t* keystream) {
        return chacha20_block(key, static_cast<uint32_t>(block_number), nonce, keystream);
    };
    return xor_keystream(block_at, counter, final_standard_block, input, output, length);
}

int chacha20_encrypt_extended(const uint8_t key[chacha20_key_bytes], uint32_t counter_low,
                              uint32_t counter_high,
                              const uint8_t nonce[chacha20_extended_nonce_bytes],
                              const uint8_t* input, uint8_t* output, size_t length) {
    const auto block_at = [key, nonce](uint64_t block_number, uint8_t* keystream) {
        uint8_t assembled[chacha20_nonce_bytes];
        const uint32_t low = assemble_extended_nonce(block_number, nonce, assembled);
        return chacha20_block(key, low, assembled, keystream);
    };
    const uint64_t first_block = static_cast<uint64_t>(counter_high) << 32 | counter_low;
    return xor_keystream(block_at, first_block, final_extended_block, input, output, length);
}
