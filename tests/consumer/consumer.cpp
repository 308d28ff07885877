// SPDX-License-Identifier: MIT
// Encrypts the plaintext of RFC 8439 section 2.4.2 and checks the published
// ciphertext: prints "ok" and exits 0, or says which byte differs.
#include <chacha20.h>

#include <cstdio>

#include "rfc8439_vector.h"

int main() {
    uint8_t key[chacha20_key_bytes];
    for (std::size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<uint8_t>(i);
    }
    static_assert(sizeof ciphertext == sizeof plaintext - 1);

    uint8_t out[sizeof ciphertext];
    if (chacha20_encrypt(key, 1, nonce, reinterpret_cast<const uint8_t*>(plaintext), out,
                         sizeof out) != 0) {
        std::puts("chacha20_encrypt failed");
        return 1;
    }
    for (std::size_t i = 0; i < sizeof out; ++i) {
        if (out[i] != ciphertext[i]) {
            std::printf("byte %zu: expected %02x, got %02x\n", i, ciphertext[i], out[i]);
            return 1;
        }
    }
    std::puts("ok");
    return 0;
}
