// shutDownConnectionsAcceptedOn: the process's own sockets, found through /proc/self/fd.
#include "accepted_connections.h"

#include "owned_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace kelvora_standin {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

bool isAcceptedOn(int fd, int port)
{
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) return false;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == port;
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port) == port;
    return false;
}

}  // namespace

void shutDownConnectionsAcceptedOn(int port)
{
    const std::unique_ptr<DIR, DirectoryCloser> directory(opendir("/proc/self/fd"));
    if (!directory) return;
    const int listing = dirfd(directory.get());
    while (const dirent* entry = readdir(directory.get())) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == listing) continue;
        // A copy of the descriptor holds the socket itself: should its owner close the
        // number meanwhile and it be reused, the checks and the shutdown still meet the same
        // socket.
        const OwnedFd copy(fcntl(static_cast<int>(number), F_DUPFD_CLOEXEC, 0));
        if (copy.get() >= 0 && isAcceptedOn(copy.get(), port)) shutdown(copy.get(), SHUT_RDWR);
    }
}

}  // namespace kelvora_standin
