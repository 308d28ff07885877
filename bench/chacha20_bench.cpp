// SPDX-License-Identifier: MIT
// Throughput of the cipher, and the ratios that say how good it is, all
// measured in one run with the cases interleaved:
//  - the block function alone, and both stream forms in place and out of
//    place at 64-byte, 1 KiB and 16 KiB calls;
//  - the same for the module's source built at -O2, built without its wipes,
//    and built by the other compiler (see CMakeLists.txt);
//  - a plain reference implementation of the same design;
//  - the dependency chain of one block: 240 operations, each waiting for the
//    one before, the time below which no one-block-at-a-time code can go.
// After Google Benchmark's table it prints the ratios of the best
// repetitions.
//
//   taskset -c 2 build/chacha20_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <chacha20.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "module_copy.h"
#include "reference_chacha20.h"

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

// The copies of the module built another way, under prefixed names.
#ifdef HAVE_O2_COPY
DECLARE_MODULE_COPY(o2_);
#endif
DECLARE_MODULE_COPY(nowipe_);
#ifdef OTHER_COMPILER
DECLARE_MODULE_COPY(other_);
#endif

namespace {

using block_function = int (*)(const uint8_t*, uint32_t, const uint8_t*, uint8_t*);
using encrypt_function = int (*)(const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint8_t*,
                                 size_t);
using extended_function = int (*)(const uint8_t*, uint32_t, uint32_t, const uint8_t*,
                                  const uint8_t*, uint8_t*, size_t);

struct variant {
    std::string name;
    block_function block;
    encrypt_function standard;
    extended_function extended;  // none for the reference
};

int reference_block(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out) {
    return reference::block(key, counter, nonce, out);
}

int reference_encrypt(const uint8_t* key, uint32_t counter, const uint8_t* nonce,
                      const uint8_t* input, uint8_t* output, size_t length) {
    return reference::encrypt(key, counter, nonce, input, output, length);
}

#ifdef HAVE_OPENSSL
// OpenSSL's ChaCha20, the best scalar peer when its SIMD paths are turned
// off (OPENSSL_ia32cap="~0x20000000000" on x86-64). One context serves every
// call; a call sets the key and the 16-byte IV: the counter, little-endian,
// then the nonce.
int openssl_encrypt(const uint8_t* key, uint32_t counter, const uint8_t* nonce,
                    const uint8_t* input, uint8_t* output, size_t length) {
    static EVP_CIPHER_CTX* const context = EVP_CIPHER_CTX_new();
    uint8_t iv[16] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                      static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
    std::copy(nonce, nonce + chacha20_nonce_bytes, iv + 4);
    int written = 0;
    const bool ok =
        context != nullptr && EVP_EncryptInit_ex(context, EVP_chacha20(), nullptr, key, iv) == 1 &&
        EVP_EncryptUpdate(context, output, &written, input, static_cast<int>(length)) == 1;
    return ok ? 0 : 1;
}
#endif

const std::string module_name = MODULE_LABEL;
const std::string o2_name = std::string(MODULE_COMPILER) + " -O2";
const std::string nowipe_name = module_name + ", without wipes";
#ifdef OTHER_COMPILER
const std::string other_name = std::string(OTHER_COMPILER) + " -O3";
#endif

const std::vector<variant> variants = {
    {module_name, chacha20_block, chacha20_encrypt, chacha20_encrypt_extended},
#ifdef HAVE_O2_COPY
    {o2_name, o2_chacha20_block, o2_chacha20_encrypt, o2_chacha20_encrypt_extended},
#endif
    {nowipe_name, nowipe_chacha20_block, nowipe_chacha20_encrypt, nowipe_chacha20_encrypt_extended},
#ifdef OTHER_COMPILER
    {other_name, other_chacha20_block, other_chacha20_encrypt, other_chacha20_encrypt_extended},
#endif
    {"reference", reference_block, reference_encrypt, nullptr},
#ifdef HAVE_OPENSSL
    {"openssl", nullptr, openssl_encrypt, nullptr},
#endif
};

const uint8_t key[chacha20_key_bytes] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t nonce12[chacha20_nonce_bytes] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
const uint8_t nonce8[chacha20_extended_nonce_bytes] = {0, 0, 0, 0x4a, 0, 0, 0, 0};
const std::size_t lengths[] = {64, 1024, 16384};

void per_block(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void run_block(benchmark::State& state, block_function block) {
    uint8_t out[chacha20_block_bytes];
    uint32_t counter = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(block(key, counter++, nonce12, out));
        benchmark::ClobberMemory();
    }
    per_block(state, chacha20_block_bytes);
}

// call(input, output, length) for one stream form.
using stream_call = std::function<int(const uint8_t*, uint8_t*, std::size_t)>;

void run_stream(benchmark::State& state, const stream_call& call, std::size_t length,
                bool in_place) {
    std::vector<uint8_t> input(length, 0x5a);
    std::vector<uint8_t> output(length);
    uint8_t* out = in_place ? input.data() : output.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(input.data(), out, length));
        benchmark::ClobberMemory();
    }
    per_block(state, length);
}

// One quarter round's dependency chain, twenty times: the critical path of a
// block (each of its double rounds is two quarter rounds deep).
void run_chain(benchmark::State& state) {
    uint32_t a = 1;
    uint32_t b = 2;
    uint32_t c = 3;
    uint32_t d = 4;
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            a += b;
            d = std::rotl(d ^ a, 16);
            c += d;
            b = std::rotl(b ^ c, 12);
            a += b;
            d = std::rotl(d ^ a, 8);
            c += d;
            b = std::rotl(b ^ c, 7);
        }
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(d);
    }
    per_block(state, chacha20_block_bytes);
}

std::string case_name(const std::string& form, std::size_t length, bool in_place) {
    return form + (in_place ? "/in_place/" : "/out_of_place/") + std::to_string(length);
}

void register_variant(const variant& v) {
    if (v.block != nullptr) {
        benchmark::RegisterBenchmark((v.name + "/block").c_str(), run_block, v.block);
    }
    for (const std::size_t length : lengths) {
        for (const bool in_place : {true, false}) {
            const encrypt_function standard = v.standard;
            benchmark::RegisterBenchmark(
                (v.name + "/" + case_name("standard", length, in_place)).c_str(), run_stream,
                stream_call([standard](const uint8_t* in, uint8_t* out, std::size_t n) {
                    return standard(key, 1, nonce12, in, out, n);
                }),
                length, in_place);
            if (v.extended == nullptr) {
                continue;
            }
            const extended_function extended = v.extended;
            // Starts just below the 32-bit boundary, so the longer calls carry.
            benchmark::RegisterBenchmark(
                (v.name + "/" + case_name("extended", length, in_place)).c_str(), run_stream,
                stream_call([extended](const uint8_t* in, uint8_t* out, std::size_t n) {
                    return extended(key, 0xFFFFFFF0, 0, nonce8, in, out, n);
                }),
                length, in_place);
        }
    }
}

// Google Benchmark's console table of the aggregates, with the best rate of
// every case's repetitions kept for the ratios. On a shared machine other
// work only slows a repetition down, so the best is the steadiest reading
// of what the code itself costs.
class best_keeper : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;  // by case name, in bytes per second

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> aggregates;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                aggregates.push_back(run);
                continue;
            }
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) {
                double& kept = best[run.run_name.str()];
                kept = std::max(kept, rate->second.value);
            }
        }
        ConsoleReporter::ReportRuns(aggregates);
    }
};

// How many times faster `faster` ran than `slower`; 0 when either is missing.
double speedup(const best_keeper& kept, const std::string& faster, const std::string& slower) {
    const auto f = kept.best.find(faster);
    const auto s = kept.best.find(slower);
    return f == kept.best.end() || s == kept.best.end() ? 0 : f->second / s->second;
}

// A case of a variant at a call length.
using case_at = std::function<std::string(std::size_t length)>;

case_at stream(const std::string& variant, const std::string& form, bool in_place) {
    return [=](std::size_t length) { return variant + "/" + case_name(form, length, in_place); };
}

case_at block_of(const std::string& variant) {
    return [=](std::size_t) { return variant + "/block"; };
}

// One line with a single ratio, for cases that have no call length.
void print_single(const best_keeper& kept, const std::string& label, const std::string& faster,
                  const std::string& slower) {
    std::printf("  %-44s  %6.2f\n", label.c_str(), speedup(kept, faster, slower));
}

// One line of ratios, one per call length.
void print_row(const best_keeper& kept, const std::string& label, const case_at& faster,
               const case_at& slower) {
    std::printf("  %-44s", label.c_str());
    for (const std::size_t length : lengths) {
        std::printf("  %6.2f", speedup(kept, faster(length), slower(length)));
    }
    std::printf("\n");
}

std::string form_label(const char* form, bool in_place) {
    return std::string(form) + (in_place ? ", in place" : ", out of place");
}

void print_ratios(const best_keeper& kept) {
    const std::string& module = module_name;
    std::printf("\nRatios of the best repetitions: how many times faster the first runs\n");
    std::printf("  %-44s  %6s  %6s  %6s\n", "", "64 B", "1 KiB", "16 KiB");
    std::printf("%s against the plain reference's standard form (goal: 1.30 or more)\n",
                module.c_str());
    for (const char* form : {"standard", "extended"}) {
        for (const bool in_place : {true, false}) {
            print_row(kept, form_label(form, in_place), stream(module, form, in_place),
                      stream("reference", "standard", in_place));
        }
    }
    std::printf("%s stream forms against its block alone (1.00: the loop costs nothing)\n",
                module.c_str());
    for (const char* form : {"standard", "extended"}) {
        print_row(kept, form_label(form, true), stream(module, form, true), block_of(module));
    }
    std::printf("%s against the same without its wipes (goal: 0.90 at 64 B, 0.95 beyond)\n",
                module.c_str());
    print_single(kept, "block", module + "/block", nowipe_name + "/block");
    for (const char* form : {"standard", "extended"}) {
        for (const bool in_place : {true, false}) {
            print_row(kept, form_label(form, in_place), stream(module, form, in_place),
                      stream(nowipe_name, form, in_place));
        }
    }
#ifdef HAVE_O2_COPY
    std::printf("%s against %s (goal: 0.90 or more)\n", o2_name.c_str(), module.c_str());
    print_single(kept, "block", o2_name + "/block", module + "/block");
    for (const char* form : {"standard", "extended"}) {
        print_row(kept, form_label(form, true), stream(o2_name, form, true),
                  stream(module, form, true));
    }
#endif
#ifdef OTHER_COMPILER
    const bool other_is_clang = std::string(OTHER_COMPILER) == "clang";
    const std::string& clang = other_is_clang ? other_name : module;
    const std::string& gcc = other_is_clang ? module : other_name;
    std::printf("%s against %s (goal: 0.90 or more)\n", clang.c_str(), gcc.c_str());
    print_single(kept, "block", clang + "/block", gcc + "/block");
    for (const char* form : {"standard", "extended"}) {
        for (const bool in_place : {true, false}) {
            print_row(kept, form_label(form, in_place), stream(clang, form, in_place),
                      stream(gcc, form, in_place));
        }
    }
#endif
#ifdef HAVE_OPENSSL
    std::printf("%s against OpenSSL (goal at 16 KiB: 0.90 or more, with OpenSSL's SIMD off)\n",
                module.c_str());
    for (const bool in_place : {true, false}) {
        print_row(kept, form_label("standard", in_place), stream(module, "standard", in_place),
                  stream("openssl", "standard", in_place));
    }
#endif
    std::printf("The block's dependency chain against each block (1.00: at the bound)\n");
    for (const variant& v : variants) {
        if (v.block != nullptr) {
            print_single(kept, v.name, "dependency_chain", v.name + "/block");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults for a steady reading on a shared machine; flags given on the
    // command line come later and win.
    std::vector<char*> args = {argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=15",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_min_time=0.05"};
    std::transform(std::begin(defaults), std::end(defaults), std::back_inserter(args),
                   [](std::string& flag) { return flag.data(); });
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    benchmark::RegisterBenchmark("dependency_chain", run_chain);
    for (const variant& v : variants) {
        register_variant(v);
    }
    best_keeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
