// SPDX-License-Identifier: MIT
// Runs wrapcheck as a user would and compares every byte of its report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "process.h"

namespace {

// Compared byte for byte with the program's output, so the first rule has to follow the opening
// parenthesis directly and the last sentence needs its line break before the closing one. The
// normal build and the faulty build with no fault chosen are both held to it.
const std::string transcript =
    R"(=================================================================
ChaCha20 Extended Counter Test Suite
=================================================================

Test 1: Counter overflow handling
  Testing counter transition from 0xFFFFFFFF to 0x00000000...
  Block at counter_low=0xFFFFFFFE, counter_high=0...
  Block at counter_low=0xFFFFFFFF, counter_high=0...
  Block at counter_low=0x00000000, counter_high=1...
  ✓ All blocks are unique across overflow boundary
  ✓ PASSED

Test 2: Large file simulation (256GB+ boundary)
  Simulating processing across 256GB boundary...
  Processing 1KB starting at block 0xFFFFFFF8 (256GB - 512 bytes)...
  ✓ Successfully processed data across 256GB boundary
  ✓ PASSED

Test 3: Compatibility with standard ChaCha20
  Verifying extended mode matches standard mode when counter_high=0...
  ✓ Extended mode matches standard mode when counter_high=0
  ✓ PASSED

Test 4: Extreme counter values
  Testing at various extreme counter positions...
  Testing: Start of first 256GB segment (0x00000000, 0x00000000)...
  Testing: End of first 256GB segment (0xFFFFFFFF, 0x00000000)...
  Testing: Start of second 256GB segment (0x00000000, 0x00000001)...
  Testing: End of second 256GB segment (0xFFFFFFFF, 0x00000001)...
  Testing: Start of segment 65535 (0x00000000, 0x0000FFFF)...
  Testing: End of segment 65535 (0xFFFFFFFF, 0x0000FFFF)...
  ✓ All extreme values handled correctly
  ✓ PASSED

=================================================================
✓ ALL TESTS PASSED
=================================================================

The extended counter implementation is working correctly.
It can now handle pads larger than 256GB without overflow errors.
)";

TEST(Wrapcheck, CorrectCipherGivesTheFullReport) {
    const run_result r = run_program(WRAPCHECK_PATH);
    EXPECT_EQ(r.out, transcript);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
}

// A report that cannot be written is a failure, said on standard error.
TEST(Wrapcheck, UnwritableReportFails) {
    struct unwritable_case {
        const char* name;
        run_options options;
        const char* message;
    };
    // Not const, because each entry's options start out empty and are filled in below by index.
    // Reordering the entries means changing those indexes too, or a case would run under the other
    // one's name and message.
    unwritable_case cases[] = {
        {"a full device",
         {},
         "wrapcheck: the report could not be written: No space left on device\n"},
        {"a closed standard output",
         {},
         "wrapcheck: the report could not be written: Bad file descriptor\n"},
    };
    // Linux's /dev/full opens normally but fails each write with ENOSPC, whose text is "No space
    // left on device".
    cases[0].options.output_file = "/dev/full";
    // Writing to a descriptor that isn't open fails with EBADF, hence the different ending of this
    // message.
    cases[1].options.output_closed = true;
    for (const unwritable_case& c : cases) {
        // Both cases share the checks below, so the trace is what tells them apart when one fails.
        SCOPED_TRACE(c.name);
        const run_result r = run_program(WRAPCHECK_PATH, c.options);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.exit_code, 1);
    }
}

// Line-buffered (stdbuf -oL), each line's write fails as it is made and
// nothing is left to flush at the end: still a failure. stdbuf preloads a
// library, which AddressSanitizer is told to allow.
TEST(Wrapcheck, UnwritableLineBufferedReportFails) {
    run_options options;
    // stdbuf sets up line buffering and then becomes the program named here, so the exit code
    // checked below is wrapcheck's own.
    options.args = {"-oL", WRAPCHECK_PATH};
    options.output_file = "/dev/full";
    // getenv gives null when the variable is unset, and adding a null pointer to a std::string is
    // undefined, so an empty text takes its place below.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already in force are kept and the extra one is put after them, since the list is
    // separated by colons and a later setting wins. For example, "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    options.extra_env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                         ":verify_asan_link_order=0"};
    const run_result r = run_program("/usr/bin/stdbuf", options);
    EXPECT_EQ(r.err, "wrapcheck: the report could not be written: No space left on device\n");
    EXPECT_EQ(r.exit_code, 1);
}

// Pieces of the report, to assemble the expected text of each failure.
const std::string rule = "=================================================================\n";
// These strings are built at start-up in the order they are defined, so each piece has to stand
// below the ones it uses.
const std::string header = rule + "ChaCha20 Extended Counter Test Suite\n" + rule + "\n";
// The blank line between two tests belongs to this piece. A failed test lacks it, so the next
// title or the summary follows its failure line directly.
const std::string passed = "  ✓ PASSED\n\n";

// Kept apart from the block lines because the report names a block before its result is known: an
// error at the second block still shows that block's line, and the third one's is absent.
const std::string t1_head =
    "Test 1: Counter overflow handling\n"
    "  Testing counter transition from 0xFFFFFFFF to 0x00000000...\n";
const std::string t1_fe = "  Block at counter_low=0xFFFFFFFE, counter_high=0...\n";
const std::string t1_ff = "  Block at counter_low=0xFFFFFFFF, counter_high=0...\n";
const std::string t1_01 = "  Block at counter_low=0x00000000, counter_high=1...\n";
const std::string t1_pass = t1_head + t1_fe + t1_ff + t1_01 +
                            "  ✓ All blocks are unique across overflow boundary\n" + passed;

// 1KB is 16 blocks of 64 bytes. From 0xFFFFFFF8, 8 blocks (512 bytes) come before the low counter
// wraps and 8 after it.
const std::string t2_head =
    "Test 2: Large file simulation (256GB+ boundary)\n"
    "  Simulating processing across 256GB boundary...\n"
    "  Processing 1KB starting at block 0xFFFFFFF8 (256GB - 512 bytes)...\n";
const std::string t2_pass =
    t2_head + "  ✓ Successfully processed data across 256GB boundary\n" + passed;
const std::string t2_fail = t2_head + "  ❌ FAILED: Error processing data across 256GB boundary\n";

// Test 3 can fail in three ways, each written out in the one table row that needs it.
const std::string t3_head =
    "Test 3: Compatibility with standard ChaCha20\n"
    "  Verifying extended mode matches standard mode when counter_high=0...\n";
const std::string t3_pass =
    t3_head + "  ✓ Extended mode matches standard mode when counter_high=0\n" + passed;

const std::string t4_head =
    "Test 4: Extreme counter values\n"
    "  Testing at various extreme counter positions...\n";
// Rows run in this order, and t4_fail uses the same index for t4_names, so the two arrays must
// stay in step.
const std::string t4_rows[] = {
    "  Testing: Start of first 256GB segment (0x00000000, 0x00000000)...\n",
    "  Testing: End of first 256GB segment (0xFFFFFFFF, 0x00000000)...\n",
    "  Testing: Start of second 256GB segment (0x00000000, 0x00000001)...\n",
    "  Testing: End of second 256GB segment (0xFFFFFFFF, 0x00000001)...\n",
    "  Testing: Start of segment 65535 (0x00000000, 0x0000FFFF)...\n",
    "  Testing: End of segment 65535 (0xFFFFFFFF, 0x0000FFFF)...\n",
};
const char* const t4_names[] = {
    "Start of first 256GB segment", "End of first 256GB segment", "Start of second 256GB segment",
    "End of second 256GB segment",  "Start of segment 65535",     "End of segment 65535",
};

// Test 4 up to and including the failure at row `failing`.
std::string t4_fail(int failing) {
    // The test stops at its first failure, so later rows are left out. t4_fail(1) gives the
    // heading, rows 0 and 1, then "FAILED at End of first 256GB segment". The index isn't checked
    // and must be 0 to 5.
    std::string text = t4_head;
    for (int i = 0; i <= failing; ++i) {
        text += t4_rows[i];
    }
    return text + "  ❌ FAILED at " + t4_names[failing] + "\n";
}

// t4_fail(5) holds all six rows, so cutting it at its failure line leaves the full list, to which
// the success lines are added. The two calls return equal strings, so a position found in one is
// valid in the other.
const std::string t4_pass = t4_fail(5).substr(0, t4_fail(5).rfind("  ❌")) +
                            "  ✓ All extreme values handled correctly\n" + passed;

// Takes the number of failed tests, not of failed checks, and stands in place of both the success
// banner and the two closing sentences.
std::string summary(int failed) {
    return rule + "❌ " + std::to_string(failed) + " TEST(S) FAILED\n" + rule;
}

struct failure_case {
    const char* name;
    const char* fault;  // WRAPCHECK_FAULT for the faulty build
    std::string expected;
};

const std::string fail_fe = "  ❌ FAILED: Error at counter_low=0xFFFFFFFE\n";
const std::string fail_ff = "  ❌ FAILED: Error at counter_low=0xFFFFFFFF\n";
const std::string fail_01 = "  ❌ FAILED: Error at counter_low=0x00000000, counter_high=1\n";

// A failed test doesn't stop the later ones, so each row joins the header, one piece for each of
// the four tests and the summary. A fail-extended fault gives the low and high counter in hex (2a
// is 42) and matches where a call starts, not the blocks it passes through: "ffffffff 0" fails
// tests 1 and 4, hence summary(2), yet test 2 passes although its 1KB runs over that block.
const failure_case failure_cases[] = {
    {"error at 0xFFFFFFFE", "fail-extended fffffffe 0",
     header + t1_head + t1_fe + fail_fe + t2_pass + t3_pass + t4_pass + summary(1)},
    {"error at 0xFFFFFFFF (and the end of the first segment)", "fail-extended ffffffff 0",
     header + t1_head + t1_fe + t1_ff + fail_ff + t2_pass + t3_pass + t4_fail(1) + summary(2)},
    {"error at 0x00000000,1 (and the start of the second segment)", "fail-extended 0 1",
     header + t1_head + t1_fe + t1_ff + t1_01 + fail_01 + t2_pass + t3_pass + t4_fail(2) +
         summary(2)},
    {"extended form that wraps like the standard one", "wrap-32",
     header + t1_head + t1_fe + t1_ff + fail_ff + t2_fail + t3_pass + t4_fail(1) + summary(3)},
    {"error across the boundary in one call", "fail-extended fffffff8 0",
     header + t1_pass + t2_fail + t3_pass + t4_pass + summary(1)},
    {"blocks at 0xFFFFFFFF,0 and 0x00000000,1 alike", "skew 1",
     header + t1_head + t1_fe + t1_ff + t1_01 +
         "  ❌ FAILED: Blocks at 0xFFFFFFFF,0 and 0x00000000,1 are identical!\n" + t2_pass +
         t3_pass + t4_pass + summary(1)},
    {"blocks at 0xFFFFFFFE,0 and 0x00000000,1 alike", "skew 2",
     header + t1_head + t1_fe + t1_ff + t1_01 +
         "  ❌ FAILED: Blocks at 0xFFFFFFFE,0 and 0x00000000,1 are identical!\n" + t2_pass +
         t3_pass + t4_pass + summary(1)},
    {"keystream ignores the counter, and the forms differ", "fixed-keystream",
     header + t1_head + t1_fe + t1_ff + t1_01 +
         "  ❌ FAILED: Blocks at 0xFFFFFFFE and 0xFFFFFFFF are identical!\n" + t2_pass + t3_head +
         "  ❌ FAILED: Extended mode output differs from standard mode\n"
         "  First 16 bytes of standard: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
         "  First 16 bytes of extended: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \n" +
         t4_pass + summary(2)},
    {"standard form error", "fail-standard 2a",
     header + t1_pass + t2_pass + t3_head + "  ❌ FAILED: Standard ChaCha20 error\n" + t4_pass +
         summary(1)},
    {"extended form error at counter 42", "fail-extended 2a 0",
     header + t1_pass + t2_pass + t3_head + "  ❌ FAILED: Extended ChaCha20 error\n" + t4_pass +
         summary(1)},
    {"start of the first segment", "fail-extended 0 0",
     header + t1_pass + t2_pass + t3_pass + t4_fail(0) + summary(1)},
    {"end of the second segment", "fail-extended ffffffff 1",
     header + t1_pass + t2_pass + t3_pass + t4_fail(3) + summary(1)},
    {"start of segment 65535", "fail-extended 0 ffff",
     header + t1_pass + t2_pass + t3_pass + t4_fail(4) + summary(1)},
    {"end of segment 65535", "fail-extended ffffffff ffff",
     header + t1_pass + t2_pass + t3_pass + t4_fail(5) + summary(1)},
};

// The baseline for the table: with no fault requested this build gives the normal report, so a
// difference seen in a row comes from its fault.
TEST(Wrapcheck, FaultyStandInWithoutAFaultPasses) {
    const run_result r = run_program(WRAPCHECK_FAULTY_PATH);
    EXPECT_EQ(r.out, transcript);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(Wrapcheck, EachFailureIsReportedExactly) {
    for (const failure_case& c : failure_cases) {
        SCOPED_TRACE(c.name);
        // Made afresh for each row, so one row's fault can't carry over to the next.
        run_options options;
        options.extra_env = {std::string("WRAPCHECK_FAULT=") + c.fault};
        const run_result r = run_program(WRAPCHECK_FAULTY_PATH, options);
        EXPECT_EQ(r.out, c.expected);
        // Failed checks are part of the report on standard output; standard error is for a report
        // that can't be written.
        EXPECT_EQ(r.err, "");
        // The code is 1 however many tests failed, even for the row that ends in summary(3).
        EXPECT_EQ(r.exit_code, 1);
    }
}

}  // namespace
