// A name server that never answers, for a forked child in its own network and mount
// namespaces: loopback is brought up, a UDP socket takes 127.0.0.1:53 and reads nothing, and
// /etc/resolv.conf names it, with the resolver options the caller chooses.
#ifndef KELVORA_TESTS_FAULTS_SILENT_RESOLVER_H
#define KELVORA_TESTS_FAULTS_SILENT_RESOLVER_H

#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "isolated_child.h"

// A name that only the silent name server could answer.
constexpr const char* kSilentlyResolvedHost = "service.kelvora.test";

class SilentResolver {
public:
    // `options`: the resolv.conf options line, e.g. "timeout:5 attempts:3".
    // Call in a child made by runIsolated(CLONE_NEWNS | CLONE_NEWNET, ...).
    explicit SilentResolver(const std::string& options)
    {
        if (!loopbackUp()) {
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket_ < 0 ||
            ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error_ = std::string("binding 127.0.0.1:53: ") + std::strerror(errno);
            return;
        }
        char pattern[] = "/tmp/kelvora-resolv-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) {
            error_ = "mkdtemp failed";
            return;
        }
        const std::string file = std::string(dir) + "/resolv.conf";
        std::ofstream(file) << "nameserver 127.0.0.1\noptions " << options << "\n";
        if (!bindMount(file, "/etc/resolv.conf")) {
            // A plain chroot may have no resolv.conf to bind over: that is
            // the environment, not the engine.
            error_ = std::string(errno == ENOENT ? kUnavailable : "") +
                     "bind-mounting /etc/resolv.conf: " + std::strerror(errno);
        }
    }
    ~SilentResolver()
    {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    // Empty when the resolver is in place, else why not; it begins with
    // kUnavailable when this machine cannot have one (a test skips then).
    const std::string& error() const { return error_; }
    static constexpr const char* kUnavailable = "unavailable here: ";

private:
    bool loopbackUp()
    {
        if (!bringLoopbackUp()) {
            error_ = std::string("bringing loopback up: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    int socket_ = -1;
    std::string error_;
};

// Entries of a /proc/self directory: "task" counts threads, "fd" descriptors.
inline int procEntries(const char* which)
{
    const std::string path = std::string("/proc/self/") + which;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

#endif  // KELVORA_TESTS_FAULTS_SILENT_RESOLVER_H
