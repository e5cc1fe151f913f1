// The benchmarks' command-line options: a whole number after its name.
#ifndef KELVORA_BENCH_BENCH_ARGUMENTS_H
#define KELVORA_BENCH_BENCH_ARGUMENTS_H

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The value after the option `name` (at least 1), or `fallback` when it is not given.
inline int argument(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return std::max(1, std::atoi(argv[i + 1]));
        }
    }
    return fallback;
}

#endif  // KELVORA_BENCH_BENCH_ARGUMENTS_H
