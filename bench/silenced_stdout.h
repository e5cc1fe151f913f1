// Keeps the engine's progress lines off the benchmark output; shared by both
// benchmark programs.
#ifndef KELVORA_BENCH_SILENCED_STDOUT_H
#define KELVORA_BENCH_SILENCED_STDOUT_H

#include <iostream>
#include <streambuf>

class SilencedStdout {
public:
    SilencedStdout() : saved_(std::cout.rdbuf(&null_)) {}
    ~SilencedStdout() { std::cout.rdbuf(saved_); }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    };
    NullBuffer null_;
    std::streambuf* saved_;
};

#endif  // KELVORA_BENCH_SILENCED_STDOUT_H
