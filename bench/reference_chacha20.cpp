// SPDX-License-Identifier: MIT
#include "reference_chacha20.h"

namespace reference {

namespace {

// n must stay between 1 and 31, because shifting a 32-bit value by 32 is undefined; the callers
// pass 16, 12, 8 and 7.
uint32_t rotl(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

uint32_t load(const uint8_t* p) {
    // Bytes are widened before shifting so that a high p[3] cannot overflow a signed int.
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void store(uint32_t v, uint8_t* p) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// Updates four distinct words of s in place; each step uses the result of the one before, so the
// order is fixed.
void quarter(uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 7);
}

int block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]) {
    uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (size_t i = 0; i < 8; i++) {
        s[4 + i] = load(key + 4 * i);
    }
    s[12] = counter;
    for (size_t i = 0; i < 3; i++) {
        s[13 + i] = load(nonce + 4 * i);
    }
    // The rounds run on a copy because the starting state is added back at the end.
    uint32_t x[16];
    for (size_t i = 0; i < 16; i++) {
        x[i] = s[i];
    }
    // Each pass mixes the four columns, then the four diagonals: ten passes make twenty rounds.
    for (int i = 0; i < 10; i++) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (size_t i = 0; i < 16; i++) {
        store(x[i] + s[i], out + 4 * i);
    }
    return 0;
}

int encrypt(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], const uint8_t* input,
            uint8_t* output, size_t length) {
    uint8_t ks[64];
    size_t pos = 0;
    while (length > 0) {
        const int r = block(key, counter, nonce, ks);
        if (r != 0) {
            return r;
        }
        size_t n = 64;
        // A length of 100 takes 64 bytes, then 36, dropping the rest of that keystream block.
        if (length < n) {
            n = length;
        }
        for (size_t i = 0; i < n; i++) {
            output[pos + i] = input[pos + i] ^ ks[i];
        }
        pos += n;
        length -= n;
        counter++;
        // Checked after the block is written, so 64 bytes at counter 0xFFFFFFFF are fully output
        // and still return -1.
        if (counter == 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace reference
