// Hundreds of generations in a row in one process: every run delivers, and
// resident memory stays flat once the libraries have warmed up. The stand-in
// runs as a program of its own, so the figures are the engine's alone. Leaks
// are left to LeakSanitizer (the address-sanitised build) and valgrind, which
// run this with fewer generations (KELVORA_SOAK_RUNS).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "facade/kelvora_vision_engine_private.h"
#include "process_memory.h"
#include "standin_service.h"

extern char** environ;

namespace {

// KELVORA_SOAK_RUNS sets a smaller count for runs under valgrind, whose own
// memory makes the resident figure meaningless; it is then only printed.
const char* runsOverride() { return std::getenv("KELVORA_SOAK_RUNS"); }

int soakRuns()
{
    const int runs = runsOverride() != nullptr ? std::atoi(runsOverride()) : 0;
    return runs > 0 ? runs : 300;
}

// The kelvora-standin program on a free loopback port, for the test's life.
class StandInProgram {
public:
    explicit StandInProgram(const kelvora_standin::Credentials& account)
    {
        char pattern[] = "/tmp/kelvora-soak-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const std::string portFile = dir_ + "/port";
        std::vector<std::string> args = {KELVORA_STANDIN_PROGRAM, "--http",         "--quiet",
                                         "--port-file",           portFile,         "--app-id",
                                         account.appId,           "--api-key",      account.apiKey,
                                         "--secret-key",          account.secretKey};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            if (in >> port_) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StandInProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::remove((dir_ + "/port").c_str());
        ::rmdir(dir_.c_str());
    }

    int port() const { return port_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(Soak, GenerationAfterGenerationKeepsMemoryFlat)
{
    constexpr int kWarmUp = 20;
    constexpr long long kAllowedGrowth = 2 << 20;
    const int runs = soakRuns();
    const kelvora_standin::Credentials account;
    const StandInProgram service(account);
    ASSERT_GT(service.port(), 0) << "the stand-in program did not start";

    KelvoraVisionEnginePrivate engine("http://127.0.0.1:" + std::to_string(service.port()) + "/v2.1/tti");
    engine.setConfig(account.configJson());
    engine.setImageSize(512, 512);
    int delivered = 0;
    engine.setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        if (r.success && r.format == "png" && r.width == 512 && r.height == 512) {
            ++delivered;
        }
    });

    long long afterWarmUp = -1;
    for (int run = 1; run <= runs; ++run) {
        const auto outcome = engine.generateImage("a lighthouse at dusk, run " + std::to_string(run % 4));
        ASSERT_TRUE(outcome.ok) << "run " << run << ": " << outcome.error.code << " "
                                << outcome.error.message;
        ASSERT_EQ(delivered, run);
        if (run == kWarmUp) {
            afterWarmUp = statusBytes("VmRSS");
        }
    }
    const long long atEnd = statusBytes("VmRSS");
    EXPECT_FALSE(engine.isGenerating());

    if (runs > kWarmUp) {
        const long long growth = atEnd - afterWarmUp;
        std::cout << "soak: " << runs << " generations; resident " << afterWarmUp / 1024 << " KiB after "
                  << kWarmUp << ", " << atEnd / 1024 << " KiB at the end: growth " << growth / 1024 << " KiB"
                  << std::endl;
        RecordProperty("rss_growth_kib", std::to_string(growth / 1024));
        if (kMemoryFiguresMeaningful && runsOverride() == nullptr) {
            EXPECT_LT(growth, kAllowedGrowth);
        }
    }
}

}  // namespace
