// The fuzz targets' one check: a failed property aborts, so libFuzzer keeps the input.
#ifndef KELVORA_FUZZ_FUZZ_CHECK_H
#define KELVORA_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// A failed property is a finding: abort so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

#endif  // KELVORA_FUZZ_FUZZ_CHECK_H
