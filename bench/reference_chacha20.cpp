#include "reference_chacha20.h"

namespace reference {

static uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

static uint32_t load(const uint8_t* p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void store(uint32_t v, uint8_t* p) {
    p[0] = v;
    p[1] = v >> 8;
    p[2] = v >> 16;
    p[3] = v >> 24;
}

void quarter(uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

int block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]) {
    uint32_t s[16];
    s[0] = 0x61707865; s[1] = 0x3320646e; s[2] = 0x79622d32; s[3] = 0x6b206574;
    for (int i = 0; i < 8; i++) s[4 + i] = load(key + 4 * i);
    s[12] = counter;
    for (int i = 0; i < 3; i++) s[13 + i] = load(nonce + 4 * i);
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = s[i];
    for (int i = 0; i < 10; i++) {
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; i++) store(x[i] + s[i], out + 4 * i);
    return 0;
}

int encrypt(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12],
            const uint8_t* input, uint8_t* output, size_t length) {
    uint8_t ks[64];
    size_t pos = 0;
    while (length > 0) {
        int r = block(key, counter, nonce, ks);
        if (r != 0) return r;
        size_t n = length < 64 ? length : 64;
        for (size_t i = 0; i < n; i++) output[pos + i] = input[pos + i] ^ ks[i];
        pos += n;
        length -= n;
        counter++;
        if (counter == 0) return -1;
    }
    return 0;
}

}  // namespace reference
