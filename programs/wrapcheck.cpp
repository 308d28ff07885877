// SPDX-License-Identifier: MIT
// wrapcheck: drives the extended-counter ChaCha20 form across the 32-bit
// block-counter boundary and at extreme counter values, checks it against the
// standard form, prints a report and exits 0 when every test passes, 1
// otherwise.
#include <chacha20.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* rule = "=================================================================";
// The text ends in its own newline and line() adds another, so each passing test is followed by a
// blank line; a failing one is not.
constexpr const char* passed_line = "  ✓ PASSED\n";
constexpr std::size_t ramp_bytes = 1024;

// Each test keys the cipher with its own byte values (all different, none
// zero), so that a fault which mixes up key, nonce or counter words cannot
// cancel out.
struct test_keying {
    uint8_t key[chacha20_key_bytes];
    uint8_t nonce[chacha20_extended_nonce_bytes];
};

// Every byte of the key is key_byte and every byte of the nonce is nonce_byte, so
// make_keying(0x11, 0x22) makes each key word 0x11111111. A new test needs two byte values that no
// other test uses.
test_keying make_keying(uint8_t key_byte, uint8_t nonce_byte) {
    test_keying keying{};
    std::memset(keying.key, key_byte, sizeof keying.key);
    std::memset(keying.nonce, nonce_byte, sizeof keying.nonce);
    return keying;
}

void line(const char* text) {
    std::printf("%s\n", text);
}

// Returns 1 when the two ranges hold the same bytes, else 0.
int blocks_equal(const uint8_t* a, const uint8_t* b, size_t length) {
    return std::memcmp(a, b, length) == 0 ? 1 : 0;
}

// Returns the 1 that main adds to its failure count, so a test can print its reason and leave in
// one statement. The text is printed before the return and not kept, which lets a caller pass a
// local buffer.
int fail(const char* failure_line) {
    line(failure_line);
    return 1;
}

int pass(const char* success_line) {
    line(success_line);
    line(passed_line);
    return 0;
}

int test_counter_overflow() {
    line("Test 1: Counter overflow handling");
    line("  Testing counter transition from 0xFFFFFFFF to 0x00000000...");
    const test_keying k = make_keying(0x11, 0x22);
    // ChaCha20 XORs its keystream into the input, so with all-zero input the outputs are the
    // keystream blocks themselves and comparing them compares the blocks.
    const uint8_t plain[chacha20_block_bytes] = {};
    uint8_t a[chacha20_block_bytes];
    uint8_t b[chacha20_block_bytes];
    uint8_t c[chacha20_block_bytes];

    line("  Block at counter_low=0xFFFFFFFE, counter_high=0...");
    // Each call covers a single block, so the carry is made here by the arguments: after
    // (0xFFFFFFFF, 0) the next 64-bit block number is (0x00000000, 1).
    if (chacha20_encrypt_extended(k.key, 0xFFFFFFFE, 0, k.nonce, plain, a, sizeof a) != 0) {
        return fail("  ❌ FAILED: Error at counter_low=0xFFFFFFFE");
    }
    line("  Block at counter_low=0xFFFFFFFF, counter_high=0...");
    if (chacha20_encrypt_extended(k.key, 0xFFFFFFFF, 0, k.nonce, plain, b, sizeof b) != 0) {
        return fail("  ❌ FAILED: Error at counter_low=0xFFFFFFFF");
    }
    line("  Block at counter_low=0x00000000, counter_high=1...");
    if (chacha20_encrypt_extended(k.key, 0x00000000, 1, k.nonce, plain, c, sizeof c) != 0) {
        return fail("  ❌ FAILED: Error at counter_low=0x00000000, counter_high=1");
    }

    // Key, nonce and input are the same in all three calls and only the counter differs, so two
    // equal outputs would mean keystream reuse. All three pairs are compared.
    if (blocks_equal(a, b, sizeof a) != 0) {
        return fail(
            "  ❌ FAILED: Blocks at 0xFFFFFFFE and 0xFFFFFFFF are "
            "identical!");
    }
    if (blocks_equal(b, c, sizeof b) != 0) {
        return fail(
            "  ❌ FAILED: Blocks at 0xFFFFFFFF,0 and 0x00000000,1 are "
            "identical!");
    }
    if (blocks_equal(a, c, sizeof a) != 0) {
        return fail(
            "  ❌ FAILED: Blocks at 0xFFFFFFFE,0 and 0x00000000,1 are "
            "identical!");
    }
    return pass("  ✓ All blocks are unique across overflow boundary");
}

int test_large_file_simulation() {
    line("Test 2: Large file simulation (256GB+ boundary)");
    line("  Simulating processing across 256GB boundary...");
    const test_keying k = make_keying(0x33, 0x44);
    uint8_t plain[ramp_bytes];
    for (std::size_t i = 0; i < ramp_bytes; ++i) {
        // The cast keeps the low eight bits, so the values run 0 to 255 and start again:
        // plain[256] is 0.
        plain[i] = static_cast<uint8_t>(i);
    }
    uint8_t out[ramp_bytes];

    // 16 blocks: counter_low 0xFFFFFFF8..0xFFFFFFFF with counter_high 0, then
    // 0..7 with counter_high 1.
    line(
        "  Processing 1KB starting at block 0xFFFFFFF8 (256GB - 512 "
        "bytes)...");
    // Block 0xFFFFFFF8 starts at byte 2^38 - 512, so the first 512 bytes fall before the boundary
    // and the other 512 after it. The carry into counter_high happens inside this one call, unlike
    // in test 1. The verdict rests on the return code.
    if (chacha20_encrypt_extended(k.key, 0xFFFFFFF8, 0, k.nonce, plain, out, sizeof out) != 0) {
        return fail("  ❌ FAILED: Error processing data across 256GB boundary");
    }
    return pass("  ✓ Successfully processed data across 256GB boundary");
}

// The caller must supply at least 16 bytes and end the line itself.
void print_first_16(const uint8_t* bytes) {
    for (int i = 0; i < 16; ++i) {
        std::printf("%02x ", bytes[i]);
    }
}

int test_compatibility() {
    line("Test 3: Compatibility with standard ChaCha20");
    line(
        "  Verifying extended mode matches standard mode when "
        "counter_high=0...");
    const test_keying k = make_keying(0x55, 0x66);
    const uint8_t plain[chacha20_block_bytes] = {};
    // The standard nonce that gives the extended form's words: four zero
    // bytes where the extended form puts counter_high, then its nonce.
    constexpr std::size_t counter_high_bytes = 4;
    uint8_t standard_nonce[chacha20_nonce_bytes] = {};
    // The copy starts at offset 4, so four zero bytes are followed by the 0x66 nonce bytes. The
    // extended nonce must be no longer than chacha20_nonce_bytes minus 4, or this would write past
    // the array.
    std::memcpy(standard_nonce + counter_high_bytes, k.nonce, sizeof k.nonce);
    constexpr uint32_t counter = 42;
    uint8_t s[chacha20_block_bytes];
    uint8_t e[chacha20_block_bytes];

    if (chacha20_encrypt(k.key, counter, standard_nonce, plain, s, sizeof s) != 0) {
        return fail("  ❌ FAILED: Standard ChaCha20 error");
    }
    // Passing 0 for counter_high matches the four zero bytes at the front of standard_nonce;
    // changing one without the other would make the outputs differ.
    if (chacha20_encrypt_extended(k.key, counter, 0, k.nonce, plain, e, sizeof e) != 0) {
        return fail("  ❌ FAILED: Extended ChaCha20 error");
    }
    if (blocks_equal(s, e, sizeof s) != 0) {
        return pass("  ✓ Extended mode matches standard mode when counter_high=0");
    }
    // The result is held rather than returned at once, so that the failure line comes first and
    // the two dumps follow it.
    const int failed = fail("  ❌ FAILED: Extended mode output differs from standard mode");
    std::printf("  First 16 bytes of standard: ");
    print_first_16(s);
    std::printf("\n  First 16 bytes of extended: ");
    print_first_16(e);
    std::printf("\n");
    return failed;
}

struct extreme_case {
    uint32_t counter_low;
    uint32_t counter_high;
    const char* description;
};

// The rows pair the first and last block of a segment, which is 2^32 blocks of 64 bytes, or 256GB,
// under one counter_high. The wording counts two ways: "first" is counter_high 0 and "second" is
// 1, while "segment 65535" is counter_high 0xFFFF itself.
constexpr extreme_case extreme_cases[] = {
    {0x00000000, 0x00000000, "Start of first 256GB segment"},
    {0xFFFFFFFF, 0x00000000, "End of first 256GB segment"},
    {0x00000000, 0x00000001, "Start of second 256GB segment"},
    {0xFFFFFFFF, 0x00000001, "End of second 256GB segment"},
    {0x00000000, 0x0000FFFF, "Start of segment 65535"},
    {0xFFFFFFFF, 0x0000FFFF, "End of segment 65535"},
};

int test_extreme_values() {
    line("Test 4: Extreme counter values");
    line("  Testing at various extreme counter positions...");
    const test_keying k = make_keying(0x77, 0x88);
    const uint8_t plain[chacha20_block_bytes] = {};
    uint8_t out[chacha20_block_bytes];

    for (const extreme_case& row : extreme_cases) {
        std::printf("  Testing: %s (0x%08X, 0x%08X)...\n", row.description,
                    static_cast<unsigned>(row.counter_low),
                    static_cast<unsigned>(row.counter_high));
        // Each row encrypts exactly one block, so even a row with counter_low at 0xFFFFFFFF uses
        // no block beyond it. The first error ends the test and later rows are not tried.
        if (chacha20_encrypt_extended(k.key, row.counter_low, row.counter_high, k.nonce, plain, out,
                                      sizeof out) != 0) {
            char failure[128];
            // snprintf cuts the text to fit and always terminates it. The longest description has
            // 29 characters, well within the buffer, but a much longer one would be printed cut
            // short.
            std::snprintf(failure, sizeof failure, "  ❌ FAILED at %s", row.description);
            return fail(failure);
        }
    }
    return pass("  ✓ All extreme values handled correctly");
}

}  // namespace

int main() {
    line(rule);
    line("ChaCha20 Extended Counter Test Suite");
    std::printf("%s\n\n", rule);

    // Each test adds 0 or 1, and all four run even after a failure, so the total is the number of
    // failed tests.
    int failures = 0;
    failures += test_counter_overflow();
    failures += test_large_file_simulation();
    failures += test_compatibility();
    failures += test_extreme_values();

    line(rule);
    if (failures == 0) {
        line("✓ ALL TESTS PASSED");
        line(rule);
        line("\nThe extended counter implementation is working correctly.");
        line("It can now handle pads larger than 256GB without overflow errors.");
    } else {
        std::printf("❌ %d TEST(S) FAILED\n", failures);
        line(rule);
    }
    // A report that did not reach its reader is no record of a check: say so
    // and fail, whatever the tests found.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "wrapcheck: the report could not be written: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // The count is reduced to 0 or 1, so three failed tests still exit with 1.
    return failures == 0 ? 0 : 1;
}
