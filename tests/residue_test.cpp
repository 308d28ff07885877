// SPDX-License-Identifier: MIT
// Once a call returns, the stack memory it used must hold no word of the key,
// no keystream byte the call did not use, and no word of a block's final
// working state that gives a key word back (words 4-11: each is a keystream
// word less its key word). Each case runs in a fresh process of this program
// (`residue_test --probe MODULE CASE`), as an adopter's first call would: it
// scrubs the stack, makes the call from a function of its own, copies the
// uninitialised stack of another function that reaches as deep, and only then
// looks there for what must be gone. The program is linked for lazy binding,
// so any call that left the module during a public call would run the
// dynamic linker's resolver, which saves registers on that stack. A copy of
// the module built without its wipes must fail the same look in some case,
// or the look proves nothing; how deep that copy's calls reach is how deep
// this build's work goes, which the clear must pass with room to spare.
#include <chacha20.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "module_copy.h"
#include "process.h"

DECLARE_MODULE_COPY(nowipe_);

namespace {

using bytes = std::vector<uint8_t>;

// Far deeper than the cipher's frames and its clear, which reach 32 KiB
// where nothing is optimised; the stack is 8 MiB.
constexpr std::size_t probe_bytes = 65536;

// Bytes that cannot turn up on the stack by chance.
const uint8_t key[chacha20_key_bytes] = {
    0xd1, 0x3a, 0x5e, 0x97, 0x2c, 0xb4, 0x68, 0xf0, 0x1d, 0x85, 0xe3, 0x4b, 0x79, 0xa6, 0x0f, 0xc2,
    0x53, 0x9e, 0x27, 0xbd, 0x6a, 0xf8, 0x31, 0x8c, 0xe5, 0x47, 0x9b, 0x12, 0xce, 0x7d, 0xa0, 0x36};
const uint8_t nonce12[chacha20_nonce_bytes] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t nonce8[chacha20_extended_nonce_bytes] = {1, 2, 3, 4, 5, 6, 7, 8};

// The module, and its copy built without the wipes.
enum class module { wiping, unwiped };
const char* const module_names[] = {"module", "nowipe"};

enum class call_kind { block, standard, extended };

struct residue_case {
    const char* name;
    call_kind kind;
    uint32_t counter;  // the standard counter, or the extended form's counter_low
    std::size_t length;
};

const residue_case residue_cases[] = {
    {"block function", call_kind::block, 7, chacha20_block_bytes},
    {"standard form, one whole block", call_kind::standard, 7, 64},
    {"standard form, partial final block", call_kind::standard, 7, 100},
    {"standard form, partial block at the end of the counter space", call_kind::standard,
     0xFFFFFFFF, 10},
    {"extended form, whole blocks across a carry", call_kind::extended, 0xFFFFFFFF, 128},
    {"extended form, partial final block after a carry", call_kind::extended, 0xFFFFFFFF, 90},
};

// Sets the stack below the caller to value, a little deeper than the copy
// taken after the call reaches.
[[gnu::noinline]] void scrub_stack(uint8_t value) {
    [[maybe_unused]] volatile uint8_t area[probe_bytes + 4096];
    for (volatile uint8_t& byte : area) {
        // Volatile stores, one by one: the compiler keeps them.
        // cppcheck-suppress useStlAlgorithm
        byte = value;
    }
}

// The calls are direct, as a program's are, so that a link-time optimiser
// may inline the public functions into this one.
template <module m>
[[gnu::noinline]] int make_call(const residue_case& c, const uint8_t* in, uint8_t* out) {
    switch (c.kind) {
        case call_kind::block:
            switch (m) {
                case module::wiping: return chacha20_block(key, c.counter, nonce12, out);
                case module::unwiped: return nowipe_chacha20_block(key, c.counter, nonce12, out);
            }
            break;
        case call_kind::standard:
            switch (m) {
                case module::wiping:
                    return chacha20_encrypt(key, c.counter, nonce12, in, out, c.length);
                case module::unwiped:
                    return nowipe_chacha20_encrypt(key, c.counter, nonce12, in, out, c.length);
            }
            break;
        case call_kind::extended:
            switch (m) {
                case module::wiping:
                    return chacha20_encrypt_extended(key, c.counter, 0, nonce8, in, out, c.length);
                case module::unwiped:
                    return nowipe_chacha20_encrypt_extended(key, c.counter, 0, nonce8, in, out,
                                                            c.length);
            }
            break;
    }
    return 0;
}

// What the stack below the caller holds, as the last call left it, copied
// into memory allocated before that call, so that nothing is called here.
[[gnu::noinline]] void copy_stack(uint8_t* copy) {
    // Deliberately uninitialised: what it holds is the point. The empty asm
    // tells the compiler that something may have written it.
    // cppcheck-suppress constVariable
    // cppcheck-suppress unassignedVariable
    volatile uint8_t area[probe_bytes];
    asm volatile("" : : "r"(area) : "memory");
    for (std::size_t i = 0; i < probe_bytes; ++i) {
        // cppcheck-suppress uninitvar
        // cppcheck-suppress legacyUninitvar
        copy[i] = area[i];
    }
}

// The 12-byte nonce and the counter of the block that comes `index` blocks
// after the case's first.
uint32_t block_nonce(const residue_case& c, std::size_t index, uint8_t nonce[]) {
    const uint64_t number = uint64_t{c.counter} + index;
    std::copy(nonce12, nonce12 + chacha20_nonce_bytes, nonce);
    if (c.kind == call_kind::extended) {
        for (int b = 0; b < 4; ++b) {
            nonce[b] = static_cast<uint8_t>(number >> (32 + 8 * b));
        }
        std::copy(nonce8, nonce8 + chacha20_extended_nonce_bytes, nonce + 4);
    }
    return static_cast<uint32_t>(number);
}

uint32_t word_at(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool contains(const bytes& haystack, const uint8_t* needle, std::size_t n) {
    return std::search(haystack.begin(), haystack.end(), needle, needle + n) != haystack.end();
}

bool contains_word(const bytes& haystack, uint32_t word) {
    const uint8_t le[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                           static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    return contains(haystack, le, 4);
}

// What the call left in the stack: each key word found, each block's
// working-state words, and how many 4-byte runs of unused keystream; empty
// when nothing is there.
std::string findings(const residue_case& c, const bytes& stack) {
    std::ostringstream found;
    for (std::size_t word = 0; word < chacha20_key_bytes / 4; ++word) {
        if (contains(stack, key + 4 * word, 4)) {
            found << " key word " << word << ";";
        }
    }
    const std::size_t blocks = (c.length + chacha20_block_bytes - 1) / chacha20_block_bytes;
    uint8_t block[chacha20_block_bytes];
    for (std::size_t index = 0; index < blocks; ++index) {
        uint8_t nonce[chacha20_nonce_bytes];
        const uint32_t counter = block_nonce(c, index, nonce);
        EXPECT_EQ(chacha20_block(key, counter, nonce, block), 0);
        for (std::size_t word = 4; word < 12; ++word) {
            const uint32_t working = word_at(block + 4 * word) - word_at(key + 4 * (word - 4));
            if (contains_word(stack, working)) {
                found << " block " << index << " working-state word " << word << ";";
            }
        }
    }
    // The last block computed above is the final one; its tail went unused.
    const std::size_t used = c.length - (blocks - 1) * chacha20_block_bytes;
    std::size_t runs = 0;
    for (std::size_t at = used; at + 4 <= chacha20_block_bytes; ++at) {
        runs += contains(stack, block + at, 4) ? 1 : 0;
    }
    if (runs > 0) {
        found << " " << runs << " runs of 4 unused keystream bytes;";
    }
    return found.str();
}

// One call on a stack set to `value` below this frame, and into `stack` a
// copy of what the call left there: the three from the same frame, so that
// they reach the same memory.
template <module m>
[[gnu::noinline]] int call_on_scrubbed_stack(const residue_case& c, uint8_t value, bytes& stack) {
    const bytes in(c.length, 0x5a);
    bytes out(c.length);
    scrub_stack(value);
    const int status = make_call<m>(c, in.data(), out.data());
    copy_stack(stack.data());
    return status;
}

// The probe's process: one call, then the look.
template <module m>
int probe(const residue_case& c) {
    bytes stack(probe_bytes);
    const int status = call_on_scrubbed_stack<m>(c, 0, stack);
    if (status > 0) {
        std::printf(" status %d;", status);
    }
    std::printf("%s", findings(c, stack).c_str());
    return 0;
}

// A byte the cipher's stores cannot all give: what the stack is set to
// before a call whose depth is measured.
constexpr uint8_t scrubbed = 0xa5;
// The bytes looked at where the work's deepest frame ends.
constexpr std::size_t deepest_run = 16;

// The depth probe's process: one call on a stack set to `scrubbed`, then
// how deep below the probe's frame it wrote, and whether the bytes `at`
// bytes down (where the work's deepest frame ends) are zero, as the clear
// writes them.
template <module m>
int depth_probe(const residue_case& c, std::size_t at) {
    bytes stack(probe_bytes);
    const int status = call_on_scrubbed_stack<m>(c, scrubbed, stack);
    const auto deepest =
        std::find_if(stack.begin(), stack.end(), [](uint8_t byte) { return byte != scrubbed; });
    const auto there = stack.end() - static_cast<std::ptrdiff_t>(std::min(at, probe_bytes));
    const bool zeros =
        stack.end() - there >= static_cast<std::ptrdiff_t>(deepest_run) &&
        std::all_of(there, there + deepest_run, [](uint8_t byte) { return byte == 0; });
    std::printf("%d %zu %d", status, static_cast<std::size_t>(stack.end() - deepest),
                zeros ? 1 : 0);
    return 0;
}

// Runs a probe of this program in a fresh process: --probe, or --depth with
// the depth to look at.
std::string probed(const char* kind, module m, std::size_t case_index, std::size_t at = 0) {
    run_options probe_call;
    probe_call.args = {kind, module_names[static_cast<int>(m)], std::to_string(case_index),
                       std::to_string(at)};
    const run_result result = run_program("/proc/self/exe", probe_call);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

std::string left_behind(module m, std::size_t case_index) {
    return probed("--probe", m, case_index);
}

struct stack_depth {
    std::size_t bytes = 0;  // below the probe's frame
    bool zeros_at = false;  // the bytes looked at are zero
};

stack_depth depth_written(module m, std::size_t case_index, std::size_t at = 0) {
    std::istringstream said(probed("--depth", m, case_index, at));
    int status = -1;
    int zero = 0;
    stack_depth depth;
    said >> status >> depth.bytes >> zero;
    EXPECT_LE(status, 0);  // -1 at the end of the counter space
    depth.zeros_at = zero == 1;
    return depth;
}

// Without the wipes, some case must leave something: not each one, since a
// compiler may keep a whole block's words in registers.
TEST(ChaCha20Residue, NoKeyWordWorkingStateOrUnusedKeystreamOnTheStack) {
    std::string unwiped_found;
    for (std::size_t i = 0; i < std::size(residue_cases); ++i) {
        EXPECT_EQ(left_behind(module::wiping, i), "") << residue_cases[i].name;
        unwiped_found += left_behind(module::unwiped, i);
    }
    EXPECT_NE(unwiped_found, "") << "the copy without wipes left nothing the probe could find";
}

// How much deeper than the work the clear must reach: a frame that another
// compiler version, a flag or a small change of the code makes deeper still
// is then cleared too, and the test fails before such a change can leave a
// secret (64 bytes are eight spilled registers).
constexpr std::size_t room_to_spare = 64;

// Every public call's clear reaches deeper than the deepest frame of its
// work in this very build, as the copy without the clear measures it, with
// room to spare; and where that frame ends, the call leaves the clear's
// zeros: a clear cut short, or one that skips part of its area, leaves the
// deepest frame as the work left it.
TEST(ChaCha20Residue, StackClearReachesTheDeepestFrame) {
    for (std::size_t i = 0; i < std::size(residue_cases); ++i) {
        SCOPED_TRACE(residue_cases[i].name);
        const stack_depth work = depth_written(module::unwiped, i);
        const stack_depth cleared = depth_written(module::wiping, i, work.bytes);
        EXPECT_GE(cleared.bytes, work.bytes + room_to_spare)
            << "the clear reaches " << cleared.bytes << " bytes down, the work " << work.bytes;
        EXPECT_TRUE(cleared.zeros_at) << "where the work's deepest frame ends, " << work.bytes
                                      << " bytes down, the clear left no zeros";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 &&
        (std::strcmp(argv[1], "--probe") == 0 || std::strcmp(argv[1], "--depth") == 0)) {
        const std::size_t index = std::stoul(argv[3]);
        if (index >= std::size(residue_cases)) {
            return 2;
        }
        const residue_case& c = residue_cases[index];
        const std::string name = argv[2];
        const bool depth = std::strcmp(argv[1], "--depth") == 0;
        const std::size_t at = std::stoul(argv[4]);
        if (name == module_names[0]) {
            return depth ? depth_probe<module::wiping>(c, at) : probe<module::wiping>(c);
        }
        if (name == module_names[1]) {
            return depth ? depth_probe<module::unwiped>(c, at) : probe<module::unwiped>(c);
        }
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
