// The benchmarks' heap counter: bytes in use and their peak, over every allocation.
#ifndef KELVORA_BENCH_HEAP_COUNTER_H
#define KELVORA_BENCH_HEAP_COUNTER_H

#include <cstddef>

// Every heap block of the process, counted: the benchmark executable replaces
// malloc and its relatives, so operator new, jsoncpp's own string copies,
// OpenSSL, libcurl and FreeImage are all seen.
namespace heap_counter {

// Bytes in use now (usable sizes of live blocks).
std::ptrdiff_t inUse();
// Starts a new high-water mark at the current use.
void resetPeak();
// Highest use since resetPeak.
std::ptrdiff_t peak();

}  // namespace heap_counter

#endif  // KELVORA_BENCH_HEAP_COUNTER_H
