// SPDX-License-Identifier: MIT
// The stream functions and the block function of a copy of the cipher module
// compiled under names with a prefix (CMake's chacha20_module_copy), for a
// program that holds such a copy beside the module or a stand-in for it.
#ifndef TESTS_MODULE_COPY_H
#define TESTS_MODULE_COPY_H

#include <chacha20.h>

#define DECLARE_MODULE_COPY(prefix)                                                                \
    extern "C" int prefix##chacha20_block(const uint8_t key[chacha20_key_bytes], uint32_t counter, \
                                          const uint8_t nonce[chacha20_nonce_bytes],               \
                                          uint8_t keystream[chacha20_block_bytes]);                \
    extern "C" int prefix##chacha20_encrypt(const uint8_t key[chacha20_key_bytes],                 \
                                            uint32_t counter,                                      \
                                            const uint8_t nonce[chacha20_nonce_bytes],             \
                                            const uint8_t* input, uint8_t* output, size_t length); \
    extern "C" int prefix##chacha20_encrypt_extended(                                              \
        const uint8_t key[chacha20_key_bytes], uint32_t counter_low, uint32_t counter_high,        \
        const uint8_t nonce[chacha20_extended_nonce_bytes], const uint8_t* input, uint8_t* output, \
        size_t length)

#endif
