// kelvora-generate as a user meets it: the real program, run as a child
// process, against the stand-in service it starts on loopback.

#include <FreeImage.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

class KelvoraGenerate : public testing::Test {
protected:
    KelvoraGenerate()
    {
        std::string pattern = (fs::temp_directory_path() / "kelvora-generate-test-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
    }
    ~KelvoraGenerate() override { fs::remove_all(dir_); }

    // Runs the program with stdout and stderr in files (so neither is a terminal).
    // With `readOnly`, the program runs in a mount namespace of its own in which
    // that directory is a read-only bind mount of itself: a refusal to write
    // that binds root too, and leaves the test's own view of the tree alone.
    // With `withoutDacOverride`, it runs without the capabilities that let root
    // pass over permission bits.
    Finished run(const std::vector<std::string>& args, const fs::path& readOnly = {},
                 bool withoutDacOverride = false)
    {
        const fs::path outFile = dir_ / "stdout.txt";
        const fs::path errFile = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argvText = {KELVORA_GENERATE_PATH};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argvText) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int spawned = !readOnly.empty() || withoutDacOverride
                                ? startConfined(&pid, argv.data(), outFile, errFile, readOnly)
                                : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Finished finished;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return finished;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        finished.out = readText(outFile);
        finished.err = readText(errFile);
        return finished;
    }

    // Whether / is a mount point of this mount namespace (in a chroot it may
    // not be): only then can it be made private.
    static bool rootIsMountPoint()
    {
        std::ifstream mounts("/proc/self/mountinfo");
        std::string line;
        while (std::getline(mounts, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, mountPoint;
            if (fields >> id >> parent >> device >> root >> mountPoint && mountPoint == "/") return true;
        }
        return false;
    }

    // posix_spawn's contract (0, or an error number) for a child that first
    // makes `readOnly` (when given) read-only in a mount namespace of its own,
    // or else drops the capabilities that override permission bits. Between
    // fork and exec the child makes system calls only.
    static int startConfined(pid_t* pid, char** argv, const fs::path& outFile, const fs::path& errFile,
                             const fs::path& readOnly)
    {
        const char* const dir = readOnly.c_str();
        const char* const out = outFile.c_str();
        const char* const err = errFile.c_str();
        *pid = fork();
        if (*pid < 0) {
            return errno;
        }
        if (*pid > 0) {
            return 0;
        }
        const int in = open("/dev/null", O_RDONLY);
        const int outFd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || outFd < 0 || errFd < 0 || dup2(in, STDIN_FILENO) < 0 ||
            dup2(outFd, STDOUT_FILENO) < 0 || dup2(errFd, STDERR_FILENO) < 0) {
            _exit(126);
        }
        if (readOnly.empty()) {
            // Out of the bounding set, so that root's exec does not give them back.
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
                if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) _exit(125);
            }
            execve(argv[0], argv, environ);
            _exit(127);
        }
        // Private first, so that the bind mount never reaches the parent's tree.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            static constexpr char kMessage[] = "test: cannot make a read-only view of the output directory\n";
            [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
            _exit(125);
        }
        execve(argv[0], argv, environ);
        _exit(127);
    }

    // A refusal: non-zero, exactly one line on stderr naming the problem, and
    // the engine was never asked to generate.
    void expectRefusal(const Finished& f, const std::string& message)
    {
        EXPECT_EQ(f.exitCode, 2) << f.err;
        EXPECT_EQ(f.err, "kelvora-generate: " + message + "\n");
        EXPECT_EQ(f.out.find("generateImage"), std::string::npos) << f.out;
        EXPECT_EQ(f.out.find("stand-in"), std::string::npos) << f.out;
    }

    fs::path dir_;
};

// The bundled stand-in needs private namespaces; where none can be made (a
// build chroot without root, unprivileged user namespaces off) the program
// says so and the run is skipped with its reason.
bool noNamespaces(const std::string& err)
{
    return err.find("cannot start the bundled stand-in service: unshare") != std::string::npos ||
           err.find("cannot start the bundled stand-in service: make / a private mount") != std::string::npos;
}
#define SKIP_WITHOUT_NAMESPACES(finished) \
    if (noNamespaces((finished).err)) GTEST_SKIP() << (finished).err

TEST_F(KelvoraGenerate, DefaultRunWritesAPngOfTheRequestedSize)
{
    const fs::path out = dir_ / "out";
    const Finished f =
        run({"a lighthouse at dusk", "--style", "油画", "--size", "1280x720", "--out", out.string()});
    SKIP_WITHOUT_NAMESPACES(f);
    ASSERT_EQ(f.exitCode, 0) << f.out << f.err;
    EXPECT_EQ(f.err, "");

    const fs::path image = out / "a-lighthouse-at-dusk-0.png";
    ASSERT_TRUE(fs::is_regular_file(image)) << f.out;
    const auto size = fs::file_size(image);
    EXPECT_NE(
        f.out.find("wrote " + image.string() + " (png, 1280x720, " + std::to_string(size) + " bytes)\n"),
        std::string::npos)
        << f.out;
    // Not a terminal: a plain progress line, no in-place redrawing.
    EXPECT_NE(
        f.out.find("generating 1280x720, style 油画 for \"a lighthouse at dusk\", waiting for the service"),
        std::string::npos)
        << f.out;
    EXPECT_EQ(f.out.find('\r'), std::string::npos);
    EXPECT_NE(
        f.out.find("no --config given: using the bundled stand-in service at https://tti-api.kelvora.com "
                   "(127.0.0.1:443 in private namespaces)"),
        std::string::npos);

    FreeImage_Initialise();
    EXPECT_EQ(FreeImage_GetFileType(image.c_str(), 0), FIF_PNG);
    FIBITMAP* bitmap = FreeImage_Load(FIF_PNG, image.c_str(), 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(bitmap), 1280u);
    EXPECT_EQ(FreeImage_GetHeight(bitmap), 720u);
    FreeImage_Unload(bitmap);
    FreeImage_DeInitialise();

    // Only the image: no temporary or probe files left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(KelvoraGenerate, AnUnlistedStyleWarnsButIsSent)
{
    const fs::path out = dir_ / "out";
    const Finished f =
        run({"a red fox", "--style", "watercolor", "--size", "512x512", "--out", out.string()});
    SKIP_WITHOUT_NAMESPACES(f);
    ASSERT_EQ(f.exitCode, 0) << f.err;
    EXPECT_EQ(
        f.err,
        "kelvora-generate: warning: style 'watercolor' is not one of the listed styles (see --list-styles); "
        "sending it anyway\n");
    EXPECT_TRUE(fs::is_regular_file(out / "a-red-fox-0.png"));
}

TEST_F(KelvoraGenerate, UnsupportedSizeIsRefusedBeforeAnyRequest)
{
    const fs::path out = dir_ / "out";
    expectRefusal(
        run({"a red fox", "--size", "720x720", "--out", out.string()}),
        "unsupported size 720x720 (supported: 512x512, 640x360, 640x480, 640x640, 680x512, 512x680, "
        "768x768, 720x1280, 1280x720, 1024x1024)");
    EXPECT_FALSE(fs::exists(out)) << "nothing may happen after a refusal";
    expectRefusal(run({"a red fox", "--size", "wide"}),
                  "bad size 'wide': expected WIDTHxHEIGHT, such as 1280x720");
}

TEST_F(KelvoraGenerate, EmptyPromptIsRefused)
{
    expectRefusal(run({"", "--out", (dir_ / "out").string()}), "the prompt is empty");
    expectRefusal(run({"--out", (dir_ / "out").string()}), "no prompt given (see --help)");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(KelvoraGenerate, BadConfigIsRefusedWithoutShowingTheSecret)
{
    const fs::path missing = dir_ / "missing.json";
    expectRefusal(run({"a red fox", "--config", missing.string()}),
                  "cannot read config file '" + missing.string() + "': No such file or directory");

    const fs::path broken = dir_ / "broken.json";
    std::ofstream(broken) << R"({"appId":"a","apiKey":"k","secretKey":"very-secret-value")";
    expectRefusal(run({"a red fox", "--config", broken.string()}),
                  "invalid config file '" + broken.string() + "': not valid JSON");

    const fs::path incomplete = dir_ / "incomplete.json";
    std::ofstream(incomplete) << R"({"appId":"a","secretKey":"very-secret-value"})";
    const Finished f = run({"a red fox", "--config", incomplete.string()});
    expectRefusal(f, "invalid config file '" + incomplete.string() + "': missing \"apiKey\"");
    EXPECT_EQ(f.err.find("very-secret-value"), std::string::npos);

    const fs::path directory = dir_ / "a-directory";
    fs::create_directory(directory);
    const Finished d = run({"a red fox", "--config", directory.string(), "--out", (dir_ / "out").string()});
    EXPECT_EQ(d.exitCode, 2);
    EXPECT_EQ(d.err.rfind("kelvora-generate: cannot read config file '" + directory.string() + "': ", 0), 0u)
        << d.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(KelvoraGenerate, UnwritableOutputDirectoryIsRefused)
{
    const fs::path file = dir_ / "plain-file";
    std::ofstream(file) << "x";
    expectRefusal(run({"a red fox", "--out", file.string()}),
                  "output path '" + file.string() + "' is not a directory");
    expectRefusal(run({"a red fox", "--out", (file / "sub").string()}),
                  "cannot create output directory '" + (file / "sub").string() + "': Not a directory");
    const fs::path locked = dir_ / "locked";
    fs::create_directory(locked);
    if (geteuid() == 0 && rootIsMountPoint()) {
        // Permission bits do not bind root; a read-only mount does.
        expectRefusal(run({"a red fox", "--out", locked.string()}, locked),
                      "output directory '" + locked.string() + "' is not writable: Read-only file system");
    } else {
        // As root where / is no mount point (a bare build chroot), a private
        // read-only view cannot be made without reaching the parent's tree:
        // the program runs without the capabilities that override permission bits.
        chmod(locked.c_str(), 0555);
        expectRefusal(run({"a red fox", "--out", locked.string()}, {}, geteuid() == 0),
                      "output directory '" + locked.string() + "' is not writable: Permission denied");
        chmod(locked.c_str(), 0755);
    }
    EXPECT_TRUE(fs::is_empty(locked)) << "the refusal left a probe file behind";
}

TEST_F(KelvoraGenerate, ListsStylesAndSizes)
{
    const Finished styles = run({"--list-styles"});
    EXPECT_EQ(styles.exitCode, 0);
    const auto styleLines = lines(styles.out);
    ASSERT_EQ(styleLines.size(), 17u) << styles.out;
    EXPECT_EQ(styleLines.front(), "探索无限");
    EXPECT_EQ(styleLines[5], "low poly");
    EXPECT_EQ(styleLines[15], "油画");
    EXPECT_EQ(styles.err, "");

    const Finished sizes = run({"--list-sizes"});
    EXPECT_EQ(sizes.exitCode, 0);
    const auto sizeLines = lines(sizes.out);
    ASSERT_EQ(sizeLines.size(), 10u);
    EXPECT_EQ(sizeLines.front(), "512x512");
    EXPECT_EQ(sizeLines[8], "1280x720");
}

TEST_F(KelvoraGenerate, HelpAndUnknownOptions)
{
    const Finished help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: kelvora-generate PROMPT [options]\n", 0), 0u);
    EXPECT_NE(help.out.find("--config FILE"), std::string::npos);
    expectRefusal(run({"a red fox", "--colour", "red"}), "unknown option --colour (see --help)");
}

}  // namespace
