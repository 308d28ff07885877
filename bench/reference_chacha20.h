// SPDX-License-Identifier: MIT
// A straightforward scalar ChaCha20 of the same design as the module (one
// quarter-round call each, one block call per 64 bytes, a byte-wise XOR),
// written the plain way: the yardstick the module must not fall behind.
#ifndef BENCH_REFERENCE_CHACHA20_H
#define BENCH_REFERENCE_CHACHA20_H

#include <cstddef>
#include <cstdint>

namespace reference {

int block(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]);
int encrypt(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], const uint8_t* input,
            uint8_t* output, size_t length);

}  // namespace reference

#endif
