// SPDX-License-Identifier: MIT
// Faulty stand-ins of the cipher's stream forms, linked into a copy of
// wrapcheck so that its failure reports can be seen. The fault is chosen at
// run time by WRAPCHECK_FAULT; with none set, the stand-ins pass every call
// through to the real module, compiled into this program under real_ names.
//
//   fail-extended LOW HIGH   the extended form fails when it starts there
//   fail-standard COUNTER    the standard form fails when it starts there
//   wrap-32                  the extended form fails once counter_low wraps
//   skew K                   the extended form uses block number
//                            (counter_high * 2^32 + counter_low - K * counter_high)
//   fixed-keystream          keystream byte i is i (standard) or 0xf0 ^ i
//                            (extended), whatever the counter
#include <chacha20.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "module_copy.h"

DECLARE_MODULE_COPY(real_);

namespace {

struct fault {
    std::string kind;
    unsigned long first = 0;
    unsigned long second = 0;
};

fault current_fault() {
    fault f;
    const char* text = std::getenv("WRAPCHECK_FAULT");
    if (text != nullptr) {
        std::istringstream words(text);
        words >> f.kind >> std::hex >> f.first >> f.second;
    }
    return f;
}

void fixed_keystream(uint8_t pattern, const uint8_t* input, uint8_t* output, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        output[i] = input[i] ^ static_cast<uint8_t>(pattern ^ i);
    }
}

}  // namespace

int chacha20_encrypt(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12],
                     const uint8_t* input, uint8_t* output, size_t length) {
    const fault f = current_fault();
    if (f.kind == "fail-standard" && counter == f.first) {
        return -1;
    }
    if (f.kind == "fixed-keystream") {
        fixed_keystream(0x00, input, output, length);
        return 0;
    }
    return real_chacha20_encrypt(key, counter, nonce, input, output, length);
}

int chacha20_encrypt_extended(const uint8_t key[32], uint32_t counter_low, uint32_t counter_high,
                              const uint8_t nonce[8], const uint8_t* input, uint8_t* output,
                              size_t length) {
    const fault f = current_fault();
    if (f.kind == "fail-extended" && counter_low == f.first && counter_high == f.second) {
        return -1;
    }
    if (f.kind == "wrap-32") {
        const uint64_t blocks = (length + 63) / 64;
        if (blocks > 0 && counter_low + (blocks - 1) >= 0xFFFFFFFF) {
            return -1;
        }
    }
    if (f.kind == "skew") {
        const uint64_t number =
            (uint64_t{counter_high} << 32 | counter_low) - f.first * uint64_t{counter_high};
        counter_low = static_cast<uint32_t>(number);
        counter_high = static_cast<uint32_t>(number >> 32);
    }
    if (f.kind == "fixed-keystream") {
        fixed_keystream(0xf0, input, output, length);
        return 0;
    }
    return real_chacha20_encrypt_extended(key, counter_low, counter_high, nonce, input, output,
                                          length);
}
