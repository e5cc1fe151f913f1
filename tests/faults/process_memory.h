// Fixture of the fault and soak tests: this process's resident memory and its peak, from /proc.
#ifndef KELVORA_TESTS_FAULTS_PROCESS_MEMORY_H
#define KELVORA_TESTS_FAULTS_PROCESS_MEMORY_H

#include <fstream>
#include <string>

// Resident memory of this process, from /proc/self/status, in bytes.
inline long long statusBytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == field + ":") {
            long long kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        std::getline(status, name);
    }
    return -1;
}

// Starts a new peak: VmHWM drops to the current VmRSS.
inline bool resetPeakResidentMemory()
{
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return static_cast<bool>(clearRefs);
}

// AddressSanitizer keeps freed blocks in quarantine, so resident memory says
// nothing about the engine's own footprint there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryFiguresMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryFiguresMeaningful = false;
#else
constexpr bool kMemoryFiguresMeaningful = true;
#endif
#else
constexpr bool kMemoryFiguresMeaningful = true;
#endif

#endif  // KELVORA_TESTS_FAULTS_PROCESS_MEMORY_H
