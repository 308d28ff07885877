// SPDX-License-Identifier: MIT
// libsodium computes the same primitive: the standard form is its
// crypto_stream_chacha20_ietf_xor_ic, and the extended form its original
// 64-bit-counter crypto_stream_chacha20_xor_ic with
// ic = counter_high * 2^32 + counter_low. Random keys, nonces, texts and
// lengths, with start counters drawn near the carry from the low half into
// the high one. libsodium carries the standard form's counter into the nonce
// where this module reports exhaustion, so standard calls stay below 2^32.
#include <chacha20.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "hex.h"

#ifdef HAVE_LIBSODIUM
#include <sodium.h>
#endif

namespace {

using bytes = std::vector<uint8_t>;

#ifdef HAVE_LIBSODIUM

constexpr int trials = 2000;
constexpr std::size_t max_length = 700;

bytes random_bytes(std::mt19937_64& random, std::size_t n) {
    bytes b(n);
    std::generate(b.begin(), b.end(), [&] { return static_cast<uint8_t>(random()); });
    return b;
}

TEST(ChaCha20Peer, EqualsLibsodium) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937_64 random(8439);  // NOLINT(cert-msc32-c,cert-msc51-cpp): replayable
    for (int trial = 0; trial < trials; ++trial) {
        const bytes key = random_bytes(random, chacha20_key_bytes);
        const bytes nonce12 = random_bytes(random, chacha20_nonce_bytes);
        const bytes nonce8 = random_bytes(random, chacha20_extended_nonce_bytes);
        // From 1: libsodium takes no null pointer, which an empty vector gives.
        const std::size_t length = 1 + random() % max_length;
        const bytes in = random_bytes(random, length);
        const uint64_t blocks = (length + 63) / 64;
        // Within a dozen blocks below the carry, or anywhere.
        const uint32_t low =
            random() % 2 == 0 ? 0xFFFFFFFFU - random() % 12 : static_cast<uint32_t>(random());
        const uint32_t high = static_cast<uint32_t>(random() % 2 == 0 ? random() % 3 : random());
        SCOPED_TRACE("trial " + std::to_string(trial) + ", length " + std::to_string(length));

        bytes ours(length);
        bytes theirs(length);
        const uint64_t ic = uint64_t{high} << 32 | low;
        if (ic + blocks >= ic) {  // no wrap past the end of the counter space
            ASSERT_EQ(chacha20_encrypt_extended(key.data(), low, high, nonce8.data(), in.data(),
                                                ours.data(), length),
                      ic + blocks == 0 ? -1 : 0);
            ASSERT_EQ(crypto_stream_chacha20_xor_ic(theirs.data(), in.data(), length, nonce8.data(),
                                                    ic, key.data()),
                      0);
            ASSERT_EQ(to_hex(ours), to_hex(theirs)) << "extended form at " << ic;
        }
        const uint32_t counter = uint64_t{low} + blocks <= 0xFFFFFFFFU ? low : 0;
        ASSERT_EQ(
            chacha20_encrypt(key.data(), counter, nonce12.data(), in.data(), ours.data(), length),
            0);
        ASSERT_EQ(crypto_stream_chacha20_ietf_xor_ic(theirs.data(), in.data(), length,
                                                     nonce12.data(), counter, key.data()),
                  0);
        ASSERT_EQ(to_hex(ours), to_hex(theirs)) << "standard form at " << counter;
    }
}

#else

TEST(ChaCha20Peer, EqualsLibsodium) {
    GTEST_SKIP() << "libsodium was not found when this was built (Debian: libsodium-dev)";
}

#endif

}  // namespace
