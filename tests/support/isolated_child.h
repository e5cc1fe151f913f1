// Fixture of the fault tests: a body run in a forked child inside namespaces of its own.
#ifndef KELVORA_TESTS_SUPPORT_ISOLATED_CHILD_H
#define KELVORA_TESTS_SUPPORT_ISOLATED_CHILD_H

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

// What a forked child reported.
struct ChildReport {
    bool skipped = false;  // the namespaces could not be made here
    int status = -1;       // the child's wait status
    std::string text;      // what the body returned, or why it was skipped
};

// Runs `body` in a forked child inside new namespaces (`flags`, e.g.
// CLONE_NEWNS | CLONE_NEWNET) and hands back the text it returns. With
// CLONE_NEWNS, the body may bind-mount files that only the child sees. Call it
// before the test starts threads of its own: the child gets only this one.
inline ChildReport runIsolated(int flags, const std::function<std::string()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return {false, -1, std::string("pipe: ") + std::strerror(errno)};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string text;
        int code = 0;
        if (::unshare(flags) != 0) {
            text = std::string("unshare: ") + std::strerror(errno);
            code = 77;
        } else if ((flags & CLONE_NEWNS) != 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            text = std::string("making mounts private: ") + std::strerror(errno);
            code = 77;
        } else {
            try {
                text = body();
            } catch (const std::exception& e) {
                text = std::string("exception: ") + e.what();
                code = 1;
            }
        }
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(channel[1], text.data() + written, text.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(channel[1]);
    ChildReport report;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        report.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    if (child < 0 || ::waitpid(child, &report.status, 0) != child) {
        return {false, -1, "fork or wait failed"};
    }
    report.skipped = WIFEXITED(report.status) && WEXITSTATUS(report.status) == 77;
    return report;
}

// Puts `file` in place of `target` for this mount namespace.
inline bool bindMount(const std::string& file, const std::string& target)
{
    return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Brings loopback up in a child's new network namespace, where it starts down.
// On failure errno says why.
inline bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING),
                     ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    errno = error;
    return up;
}

#endif  // KELVORA_TESTS_SUPPORT_ISOLATED_CHILD_H
