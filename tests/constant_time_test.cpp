// SPDX-License-Identifier: MIT
// Run under valgrind's memcheck: the key, the nonces and the plaintext are
// marked undefined, so that any branch or memory address that depends on
// them is reported as a use of an undefined value. Counters and lengths are
// public and stay defined. The calls cover the block function, both stream
// forms in place and apart, partial blocks, the carry and the exhaustion of
// the counter space. Exits 0; memcheck's error exit code marks a report.
#include <chacha20.h>
#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t max_length = 300;

struct stream_case {
    uint32_t counter;       // the standard counter, or counter_low
    uint32_t counter_high;  // the extended form's
    std::size_t length;
    int standard_status;
    int extended_status;
};

const stream_case stream_cases[] = {
    {0, 0, 1, 0, 0},
    {1, 0, 64, 0, 0},
    {7, 3, 65, 0, 0},
    {0xFFFFFFFE, 0, 200, -1, 0},
    {0xFFFFFFFF, 0xFFFFFFFF, 100, -1, -1},
    {5, 0, max_length, 0, 0},
};

}  // namespace

int main() {
    uint8_t key[chacha20_key_bytes];
    uint8_t nonce12[chacha20_nonce_bytes];
    uint8_t nonce8[chacha20_extended_nonce_bytes];
    uint8_t plain[max_length];
    uint8_t out[max_length];
    std::memset(key, 0x42, sizeof key);
    std::memset(nonce12, 0x17, sizeof nonce12);
    std::memset(nonce8, 0x29, sizeof nonce8);
    std::memset(plain, 0x5a, sizeof plain);
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    VALGRIND_MAKE_MEM_UNDEFINED(nonce12, sizeof nonce12);
    VALGRIND_MAKE_MEM_UNDEFINED(nonce8, sizeof nonce8);
    VALGRIND_MAKE_MEM_UNDEFINED(plain, sizeof plain);

    // Statuses depend on counters and lengths alone, so they may be read.
    int unexpected = chacha20_block(key, 9, nonce12, out) == 0 ? 0 : 1;
    for (const stream_case& c : stream_cases) {
        const int standard = chacha20_encrypt(key, c.counter, nonce12, plain, out, c.length);
        const int extended =
            chacha20_encrypt_extended(key, c.counter, c.counter_high, nonce8, plain, out, c.length);
        const int standard_in_place =
            chacha20_encrypt(key, c.counter, nonce12, plain, plain, c.length);
        const int extended_in_place = chacha20_encrypt_extended(key, c.counter, c.counter_high,
                                                                nonce8, plain, plain, c.length);
        unexpected +=
            standard == c.standard_status && standard_in_place == c.standard_status ? 0 : 1;
        unexpected +=
            extended == c.extended_status && extended_in_place == c.extended_status ? 0 : 1;
    }
    if (unexpected != 0) {
        std::printf("%d calls returned what they should not\n", unexpected);
        return 1;
    }
    return 0;
}
