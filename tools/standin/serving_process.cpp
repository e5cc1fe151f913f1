// Stop signals and the port file for the programs that serve the stand-in.
#include "serving_process.h"

#include <cstdio>
#include <stdexcept>

#include "write_file.h"

namespace kelvora_standin {

// Blocks SIGINT and SIGTERM so that they stay pending until sigwait collects them from the
// returned set; waitForStopSignal therefore relies on this having run first.
sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

int waitForStopSignal(const sigset_t& stopSignals)
{
    int received = 0;
    sigwait(&stopSignals, &received);
    return received;
}

void writePortFile(const std::string& path, int port)
{
    const std::string temporary = path + ".tmp";
    writeFile(temporary, std::to_string(port) + "\n");
    // rename replaces an existing file in one step, which needs the temporary on the same
    // filesystem, hence beside it.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace kelvora_standin
