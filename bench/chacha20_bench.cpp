// Throughput of the block function alone and of both stream forms, in bytes
// per second, beside a straightforward implementation of the same design.
#include <benchmark/benchmark.h>
#include <chacha20.h>

#include <vector>

#include "reference_chacha20.h"

namespace {

const uint8_t key[chacha20_key_bytes] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t nonce12[chacha20_nonce_bytes] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
const uint8_t nonce8[chacha20_extended_nonce_bytes] = {0, 0, 0, 0x4a, 0, 0, 0, 0};

void block_alone(benchmark::State& state) {
    uint8_t out[chacha20_block_bytes];
    uint32_t counter = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chacha20_block(key, counter++, nonce12, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chacha20_block_bytes));
}

template <typename Encrypt>
void run_encrypt(benchmark::State& state, Encrypt encrypt) {
    const auto length = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> buffer(length, 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encrypt(buffer.data(), length));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

void encrypt_standard(benchmark::State& state) {
    run_encrypt(state, [](uint8_t* data, std::size_t length) {
        return chacha20_encrypt(key, 1, nonce12, data, data, length);
    });
}

void encrypt_extended(benchmark::State& state) {
    // Starts just below the 32-bit boundary, so the longer runs carry.
    run_encrypt(state, [](uint8_t* data, std::size_t length) {
        return chacha20_encrypt_extended(key, 0xFFFFFFF0, 0, nonce8, data, data, length);
    });
}

void reference_block(benchmark::State& state) {
    uint8_t out[64];
    uint32_t counter = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference::block(key, counter++, nonce12, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}

void reference_encrypt(benchmark::State& state) {
    run_encrypt(state, [](uint8_t* data, std::size_t length) {
        return reference::encrypt(key, 1, nonce12, data, data, length);
    });
}

}  // namespace

BENCHMARK(block_alone);
BENCHMARK(encrypt_standard)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(encrypt_extended)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(reference_block);
BENCHMARK(reference_encrypt)->Arg(64)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();
