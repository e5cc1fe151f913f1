// The private namespaces of kelvora-standin --exec, and the host program run inside them.
#include "private_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "openssl_handles.h"
#include "write_file.h"

extern char** environ;

namespace kelvora_standin {
namespace {

[[noreturn]] void refused(const std::string& step)
{
    throw std::runtime_error(step + ": " + std::strerror(errno));
}

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeDirectory(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) refused("mkdir " + path);
}

void writeProcFile(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) refused("open " + path);
    const ssize_t written = write(fd, text.data(), text.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    if (written != static_cast<ssize_t>(text.size())) refused("write " + path);
}

void bindMount(const std::string& from, const std::string& onto)
{
    if (mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) refused("bind-mount over " + onto);
}

void bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) refused("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING),
                     ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const int saved = errno;
    close(fd);
    errno = saved;
    if (!up) refused("bring up the loopback interface");
}

// OpenSSL finds a CA in a directory by the hash of its subject ("<hash>.0").
std::string subjectHashName(const std::string& caPem)
{
    const Certificate cert = certificateFromPem(caPem);
    if (!cert) throw std::runtime_error("the stand-in's CA certificate cannot be read");
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

// A bare chroot may lack /etc/hosts or /etc/ssl/certs: an overlay of /etc,
// whose upper layer is our tmpfs, gets the two mount points without writing
// to the real /etc. Unprivileged overlays need the userxattr option.
void makeMountPointsInOverlay(const std::string& directory)
{
    const std::string upper = directory + "/etc-upper";
    const std::string work = directory + "/etc-work";
    makeDirectory(upper);
    makeDirectory(work);
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0 &&
        mount("overlay", "/etc", "overlay", 0, (options + ",userxattr").c_str()) != 0) {
        refused("overlay /etc to make /etc/hosts or /etc/ssl/certs");
    }
    if (!exists("/etc/hosts")) writeFile("/etc/hosts", "");
    makeDirectory("/etc/ssl");
    makeDirectory("/etc/ssl/certs");
}

}  // namespace

PrivateNamespace::PrivateNamespace(const std::string& caPem, const std::string& configJson)
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const bool root = geteuid() == 0;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvora-standin.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) refused("mkdtemp " + pattern);
    directory_ = pattern;

    const int flags = CLONE_NEWNS | CLONE_NEWNET | (root ? 0 : CLONE_NEWUSER);
    if (unshare(flags) != 0) {
        refused(root ? "unshare (mount, network namespaces)"
                     : "unshare (user, mount, network namespaces; unprivileged user namespaces may be off: "
                       "sysctl kernel.unprivileged_userns_clone, user.max_user_namespaces, or a chroot)");
    }
    if (!root) {
        // The caller stays itself inside; its capabilities hold in the new
        // namespaces until the host program is executed.
        writeProcFile("/proc/self/setgroups", "deny");
        writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
        writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    }
    // Inside, the host's own test servers may listen on 443 too.
    writeProcFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0\n");
    // Private first, so that no mount made here reaches the system's tree. In
    // a chroot whose root is no mount point this is refused.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        refused("make / a private mount (in a chroot, / must be a mount point)");
    }
    if (mount("tmpfs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        refused("mount a tmpfs on " + directory_);
    }
    bringLoopbackUp();

    const std::string certs = directory_ + "/certs";
    makeDirectory(certs);
    caFile_ = certs + "/ca-certificates.crt";
    writeFile(caFile_, caPem);
    writeFile(certs + "/" + subjectHashName(caPem), caPem);
    const std::string hosts = directory_ + "/hosts";
    writeFile(
        hosts,
        "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n127.0.0.1 tti-api.kelvora.com\n");
    configFile_ = directory_ + "/config.json";
    writeFile(configFile_, configJson);

    if (!exists("/etc/hosts") || !isDirectory("/etc/ssl/certs")) makeMountPointsInOverlay(directory_);
    bindMount(hosts, "/etc/hosts");
    // Debian's libcurl and OpenSSL read the bundle ca-certificates.crt and the
    // hashed directory, both in /etc/ssl/certs.
    bindMount(certs, "/etc/ssl/certs");
}

PrivateNamespace::~PrivateNamespace()
{
    // The tmpfs is only ours; outside, the directory is empty.
    umount2(directory_.c_str(), MNT_DETACH);
    rmdir(directory_.c_str());
}

int runCommand(const std::vector<std::string>& command,
               const std::vector<std::pair<std::string, std::string>>& environment, const sigset_t& mask)
{
    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls.
    std::string program = command.at(0);
    if (program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = dirs.find(':', start);
            const std::string dir =
                dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0 && !isDirectory(candidate)) {
                program = candidate;
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : environment) {
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) refused("fork");
    if (child == 0) {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        const char message[] = "kelvora-standin: cannot run the program\n";
        (void)!write(STDERR_FILENO, message, sizeof message - 1);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) refused("waitpid");
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace kelvora_standin
