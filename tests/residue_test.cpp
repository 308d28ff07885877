// SPDX-License-Identifier: MIT
// Once a call returns, the stack memory it used must hold no word of the key
// and no keystream byte the call did not use. Each case scrubs the stack, makes
// the call from a function of its own, then copies the uninitialised stack of
// another function that reaches as deep and looks there for what must be gone.
// A copy of the module built without its wipes must fail the same look, or the
// look proves nothing. Run with LD_BIND_NOW=1: the dynamic linker's lazy-binding
// stub would otherwise leave registers of its own in that memory.
#include <chacha20.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "module_copy.h"

DECLARE_MODULE_COPY(nowipe_);

namespace {

using bytes = std::vector<uint8_t>;

// Far deeper than the cipher's frames; the stack is 8 MiB.
constexpr std::size_t probe_bytes = 32768;

// Bytes that cannot turn up on the stack by chance.
const uint8_t key[chacha20_key_bytes] = {
    0xd1, 0x3a, 0x5e, 0x97, 0x2c, 0xb4, 0x68, 0xf0, 0x1d, 0x85, 0xe3, 0x4b, 0x79, 0xa6, 0x0f, 0xc2,
    0x53, 0x9e, 0x27, 0xbd, 0x6a, 0xf8, 0x31, 0x8c, 0xe5, 0x47, 0x9b, 0x12, 0xce, 0x7d, 0xa0, 0x36};
const uint8_t nonce12[chacha20_nonce_bytes] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t nonce8[chacha20_extended_nonce_bytes] = {1, 2, 3, 4, 5, 6, 7, 8};

struct module_functions {
    decltype(&chacha20_block) block;
    decltype(&chacha20_encrypt) standard;
    decltype(&chacha20_encrypt_extended) extended;
};
const module_functions wiping{chacha20_block, chacha20_encrypt, chacha20_encrypt_extended};
const module_functions unwiped{nowipe_chacha20_block, nowipe_chacha20_encrypt,
                               nowipe_chacha20_encrypt_extended};

enum class call_kind { block, standard, extended };

struct residue_case {
    const char* name;
    call_kind kind;
    uint32_t counter;  // the standard counter, or the extended form's counter_low
    std::size_t length;
};

const residue_case residue_cases[] = {
    {"block function", call_kind::block, 7, chacha20_block_bytes},
    {"standard form, partial final block", call_kind::standard, 7, 100},
    {"standard form, partial block at the end of the counter space", call_kind::standard,
     0xFFFFFFFF, 10},
    {"extended form, partial final block after a carry", call_kind::extended, 0xFFFFFFFF, 90},
};

[[gnu::noinline]] void scrub_stack() {
    [[maybe_unused]] volatile uint8_t area[probe_bytes];
    for (std::size_t i = 0; i < probe_bytes; ++i) {
        area[i] = 0;
    }
}

[[gnu::noinline]] int make_call(const module_functions& m, const residue_case& c, const uint8_t* in,
                                uint8_t* out) {
    switch (c.kind) {
        case call_kind::block: return m.block(key, c.counter, nonce12, out);
        case call_kind::standard: return m.standard(key, c.counter, nonce12, in, out, c.length);
        case call_kind::extended: return m.extended(key, c.counter, 0, nonce8, in, out, c.length);
    }
    return 0;
}

// What the stack below the caller holds, as the last call left it.
[[gnu::noinline]] bytes copy_stack() {
    // Deliberately uninitialised: what it holds is the point.
    // cppcheck-suppress constVariable
    // cppcheck-suppress unassignedVariable
    volatile uint8_t area[probe_bytes];
    bytes copy(probe_bytes);
    for (std::size_t i = 0; i < probe_bytes; ++i) {
        // cppcheck-suppress uninitvar
        // cppcheck-suppress legacyUninitvar
        copy[i] = area[i];
    }
    return copy;
}

// The keystream bytes a call with this length leaves unused: the rest of its
// final block.
bytes unused_keystream(const residue_case& c) {
    const std::size_t blocks = (c.length + chacha20_block_bytes - 1) / chacha20_block_bytes;
    const std::size_t used = c.length - (blocks - 1) * chacha20_block_bytes;
    const uint64_t last = uint64_t{c.counter} + blocks - 1;
    uint8_t nonce[chacha20_nonce_bytes];
    std::copy(nonce12, nonce12 + chacha20_nonce_bytes, nonce);
    if (c.kind == call_kind::extended) {
        for (int b = 0; b < 4; ++b) {
            nonce[b] = static_cast<uint8_t>(last >> (32 + 8 * b));
        }
        std::copy(nonce8, nonce8 + chacha20_extended_nonce_bytes, nonce + 4);
    }
    uint8_t block[chacha20_block_bytes];
    EXPECT_EQ(chacha20_block(key, static_cast<uint32_t>(last), nonce, block), 0);
    return {block + used, block + chacha20_block_bytes};
}

bool contains(const bytes& haystack, const uint8_t* needle, std::size_t n) {
    return std::search(haystack.begin(), haystack.end(), needle, needle + n) != haystack.end();
}

// What the call left behind: each key word found in the stack, and how many
// 4-byte runs of unused keystream; empty when nothing is there.
std::string left_behind(const module_functions& m, const residue_case& c) {
    const bytes tail = c.kind == call_kind::block ? bytes{} : unused_keystream(c);
    const bytes in(c.length, 0x5a);
    bytes out(c.length);
    scrub_stack();
    const int status = make_call(m, c, in.data(), out.data());
    const bytes stack = copy_stack();
    EXPECT_LE(status, 0);

    std::ostringstream found;
    for (std::size_t word = 0; word < chacha20_key_bytes / 4; ++word) {
        if (contains(stack, key + 4 * word, 4)) {
            found << " key word " << word << ";";
        }
    }
    std::size_t runs = 0;
    for (std::size_t at = 0; at + 4 <= tail.size(); ++at) {
        runs += contains(stack, tail.data() + at, 4) ? 1 : 0;
    }
    if (runs > 0) {
        found << " " << runs << " runs of 4 unused keystream bytes;";
    }
    return found.str();
}

TEST(ChaCha20Residue, NoKeyWordOrUnusedKeystreamOnTheStack) {
    for (const residue_case& c : residue_cases) {
        EXPECT_EQ(left_behind(wiping, c), "") << c.name;
        EXPECT_NE(left_behind(unwiped, c), "")
            << c.name << ": the copy without wipes left nothing the probe could find";
    }
}

}  // namespace
