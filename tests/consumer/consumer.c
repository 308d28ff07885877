/* SPDX-License-Identifier: MIT */
/* The C user's view of the cipher: encrypts the plaintext of RFC 8439
 * section 2.4.2 and checks the published ciphertext; prints "ok" and exits 0,
 * or says what differs. */
#include <chacha20.h>
#include <stdio.h>

#include "rfc8439_vector.h"

#if CHACHA20_VERSION_MAJOR != 2
#error "built against a cipher of another major version"
#endif

int main(void) {
    uint8_t key[chacha20_key_bytes];
    uint8_t out[sizeof ciphertext];
    size_t i;
    _Static_assert(sizeof ciphertext == sizeof plaintext - 1, "the vector's two texts differ");

    for (i = 0; i < sizeof key; ++i) {
        key[i] = (uint8_t)i;
    }
    if (chacha20_encrypt(key, 1, nonce, (const uint8_t*)plaintext, out, sizeof out) != 0) {
        puts("chacha20_encrypt failed");
        return 1;
    }
    for (i = 0; i < sizeof out; ++i) {
        if (out[i] != ciphertext[i]) {
            printf("byte %zu: expected %02x, got %02x\n", i, ciphertext[i], out[i]);
            return 1;
        }
    }
    puts("ok");
    return 0;
}
