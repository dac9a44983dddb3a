// The benchmarks' quick mode: `bench_<name> --quick` runs every benchmark of the program
// once at a small size (a few bridges, thousands of records instead of a million), so
// that CI sees each one run to its end in little time (scripts/bench.sh --quick). Its
// figures mean nothing; the full sizes are the ones the README quotes.
//
// Each program registers its benchmarks in main() after take_quick_flag(), with sizes
// chosen by quick_or().
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

namespace bench {

inline bool& quick_mode()
{
    static bool quick = false;
    return quick;
}

// Takes "--quick" out of the arguments (Google Benchmark refuses what it does not know)
// and remembers it.
inline void take_quick_flag(int* argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick_mode() = true;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    argv[kept] = nullptr;
}

// The full size, or the small one in quick mode.
template <typename T>
T quick_or(T full, T quick)
{
    return quick_mode() ? quick : full;
}

// Runs the benchmarks registered so far with the arguments left (an unknown one is an
// error), as BENCHMARK_MAIN would; the program's exit status.
inline int run(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
