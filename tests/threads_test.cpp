// SPDX-License-Identifier: MIT
// Eight threads call both stream forms at once on buffers of their own; each
// must get exactly what one thread alone gets. Built with -fsanitize=thread
// too, where any data race the calls had would be reported.
#include <chacha20.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr std::size_t thread_count = 8;
constexpr int rounds = 50;
constexpr std::size_t length = 1000;  // 15 whole blocks and a partial one

struct job {
    uint8_t key[chacha20_key_bytes];
    uint8_t nonce12[chacha20_nonce_bytes];
    uint8_t nonce8[chacha20_extended_nonce_bytes];
    uint32_t counter;      // the standard form's
    uint32_t counter_low;  // near the carry, so that the extended form crosses it
    bytes input;
};

job make_job(std::size_t t) {
    job j{};
    for (std::size_t i = 0; i < chacha20_key_bytes; ++i) {
        j.key[i] = static_cast<uint8_t>(t * 31 + i);
    }
    for (std::size_t i = 0; i < chacha20_nonce_bytes; ++i) {
        j.nonce12[i] = static_cast<uint8_t>(t + i);
    }
    for (std::size_t i = 0; i < chacha20_extended_nonce_bytes; ++i) {
        j.nonce8[i] = static_cast<uint8_t>(t * 3 + i);
    }
    j.counter = static_cast<uint32_t>(t * 1000);
    j.counter_low = 0xFFFFFFF8U - static_cast<uint32_t>(t);
    j.input.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        j.input[i] = static_cast<uint8_t>(i * t);
    }
    return j;
}

// Both forms' outputs, one after the other; empty when a call failed.
bytes run(const job& j) {
    bytes out(2 * length);
    if (chacha20_encrypt(j.key, j.counter, j.nonce12, j.input.data(), out.data(), length) != 0 ||
        chacha20_encrypt_extended(j.key, j.counter_low, 1, j.nonce8, j.input.data(),
                                  out.data() + length, length) != 0) {
        return {};
    }
    return out;
}

TEST(ChaCha20Threads, EightThreadsGetWhatOneGets) {
    std::vector<job> jobs;
    std::vector<bytes> alone;
    for (std::size_t t = 0; t < thread_count; ++t) {
        jobs.push_back(make_job(t));
        alone.push_back(run(jobs.back()));
        ASSERT_FALSE(alone.back().empty()) << "thread " << t << "'s calls failed";
    }
    std::vector<int> mismatches(thread_count, 0);
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                mismatches[t] += run(jobs[t]) == alone[t] ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < thread_count; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t << ": rounds that differed from one thread";
    }
}

}  // namespace
