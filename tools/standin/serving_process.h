// What every program serving the stand-in shares: waiting for a stop signal and publishing
// its port.
#pragma once

#include <signal.h>

#include <string>

namespace kelvora_standin {

// For programs that serve until SIGINT or SIGTERM. Blocks both for the calling
// thread and every thread it starts afterwards (so only the waiting thread takes
// them) and ignores SIGPIPE. Call it before starting the service.
sigset_t blockStopSignals();

// Waits for one of the blocked stop signals; returns its number.
int waitForStopSignal(const sigset_t& stopSignals);

// Writes the port to `path` under a temporary name and renames it, so a parent
// polling for the file never reads it half written. Throws on failure.
void writePortFile(const std::string& path, int port);

}  // namespace kelvora_standin
