// The calling thread's CPU time, the benchmarks' measure where other load on the machine
// would inflate wall time.
#ifndef KELVORA_BENCH_THREAD_CPU_CLOCK_H
#define KELVORA_BENCH_THREAD_CPU_CLOCK_H

#include <ctime>

// Milliseconds of CPU the calling thread has used (CLOCK_THREAD_CPUTIME_ID).
inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

#endif  // KELVORA_BENCH_THREAD_CPU_CLOCK_H
