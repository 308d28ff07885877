// SPDX-License-Identifier: MIT
// pathpick's sort of a listing's names as the program makes it (by their
// comparison, name_less, up to few_names; by their windows of 16 bytes
// beyond), by the windows alone and by the comparison alone, per name, at
// the sizes of most directories and above: where the windows overtake the
// comparison says what few_names should be. The program's source is compiled in, under another
// name for its main, so that its own functions are what is measured.
//
//   taskset -c 2 build/sort_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The program's own functions, which a file of their own would not give to
// this one: they lie in its unnamed namespace.
#define main pathpick_main
#include "../programs/pathpick.cpp"  // NOLINT(bugprone-suspicious-include)
#undef main

namespace {

// Names as a home or a source directory has them: words in mixed case,
// some with a number, some hidden.
std::vector<std::string> directory_names(std::size_t count) {
    const char* const words[] = {"src",     "Documents", "Downloads", "music", "Pictures",
                                 ".config", ".cache",    "build",     "tests", "Projects",
                                 "notes",   "work",      "backup",    "bin",   "include",
                                 "Videos",  "Desktop",   "snap"};
    std::mt19937 random(60);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same names every run
    std::vector<std::string> names;
    while (names.size() < count) {
        names.push_back(std::string(words[random() % std::size(words)]) + "-" +
                        std::to_string(random() % 100000));
    }
    return names;
}

// Sorts the same names over and over, from the order readdir gave them.
template <typename Sort>
void sort_per_name(benchmark::State& state, Sort sort) {
    const std::vector<std::string> names =
        directory_names(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::string_view> listed(names.begin(), names.end());
    for (auto _ : state) {
        std::vector<std::string_view> sorted = listed;
        sort(sorted);
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void as_the_program_sorts(benchmark::State& state) {
    sort_per_name(state, [](std::vector<std::string_view>& names) { sort_names(names); });
}

// By the windows at every size, as the program sorts more than few_names.
void by_windows(benchmark::State& state) {
    sort_per_name(state, [](std::vector<std::string_view>& names) { sort_by_windows(names); });
}

void by_comparison(benchmark::State& state) {
    sort_per_name(state, [](std::vector<std::string_view>& names) {
        std::sort(names.begin(), names.end(), name_less);
    });
}

}  // namespace

BENCHMARK(as_the_program_sorts)->Arg(8)->Arg(30)->Arg(64)->Arg(65)->Arg(100)->Arg(200)->Arg(1000);
BENCHMARK(by_windows)->Arg(8)->Arg(30)->Arg(64)->Arg(65)->Arg(100)->Arg(200)->Arg(1000);
BENCHMARK(by_comparison)->Arg(8)->Arg(30)->Arg(64)->Arg(65)->Arg(100)->Arg(200)->Arg(1000);
BENCHMARK_MAIN();
