// The kelvora-standin program as a parent process uses it: start, wait for the port file,
// talk HTTPS with the CA it wrote, stop with SIGTERM.

#include "decoded_image.h"
#include "listen_backlog.h"
#include "signed_request.h"
#include "test_json.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the built program as a child process and checks what a parent can observe: its files, its
// HTTPS replies, its output and its exit status. Child spawns it with both output streams sent to
// files, and the test polls the port file before it connects. One correctly signed request and one
// signed with a wrong secret follow, then SIGTERM. The log is examined after the child's scope has
// ended, so nothing is still being written.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A file that does not exist or is still empty gives an empty string, not an error; the wait for
// the port file relies on this.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program running as a child; killed and reaped if a test leaves it running.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& stdoutPath, const std::string& stderrPath)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        // The pointers refer to the strings in `args`, which outlive the spawn call. posix_spawn
        // wants non-const pointers, hence the cast.
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // argv[0] is used as a path, without a search through PATH, and the child inherits this
        // process's environment. Errors come back as the return value, not through errno.
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the killed child so that no zombie outlives the test.
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status once the child has ended within `bound`; -1 if it has not.
    int waitForExit(std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes this a poll: it returns 0 while the child is running, and the loop
            // tries again after 10 ms.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The id is given up once reaped, as the system may reuse it; the destructor then
                // has nothing to kill.
                pid_ = -1;
                // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, 9,
                // gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // Needs pid_ to hold the child's id, so it belongs before the waitForExit call that reaps the
    // child.
    void signal(int number) const { kill(pid_, number); }

private:
    pid_t pid_ = -1;
};

TEST(StandInProgram, ServesHttpsWithItsOwnCaAndStopsOnSigterm)
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelvora-standin-program-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string portFile = (dir / "port").string();
    const std::string caFile = (dir / "ca.pem").string();
    const kelvora_standin::Credentials account{"demo-app", "demo-key", "demo-secret-do-not-print"};

    {
        Child child(
            {KELVORA_STANDIN_PROGRAM, "--port-file", portFile, "--ca-out", caFile, "--app-id", account.appId,
             "--api-key", account.apiKey, "--secret-key", account.secretKey, "--piece-size", "4096"},
            (dir / "stdout").string(), (dir / "stderr").string());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (readFile(portFile).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        const std::string port = std::to_string(std::stoi(readFile(portFile)));
        const std::string host = "tti-api.kelvora.com";
        // Hosts try many engines against it at once.
        const int backlog = listenBacklogOfPort(std::stoi(port));
        if (backlog >= 0) {
            EXPECT_GE(backlog, 128);
        }

        CurlRequest request = serviceRequest("https://" + host + ":" + port + "/v2.1/tti", host, account,
                                             "a lighthouse at dusk", 1280, 720);
        request.resolve = {host + ":" + port + ":127.0.0.1"};
        request.trustedCaPem = readFile(caFile);
        const CurlReply reply = perform(request);
        ASSERT_EQ(reply.code, CURLE_OK) << reply.error << "\n" << readFile((dir / "stderr").string());
        const Json::Value json = parseJson(reply.body());
        const DecodedImage image =
            decodeImage(opensslBase64Decode(json["payload"]["choices"]["text"][0]["content"].asString()));
        EXPECT_EQ(image.width, 1280);
        EXPECT_EQ(image.height, 720);

        kelvora_standin::Credentials wrong = account;
        wrong.secretKey = "guess";
        CurlRequest forged = serviceRequest("https://" + host + ":" + port + "/v2.1/tti", host, wrong,
                                            "a lighthouse at dusk", 1280, 720);
        forged.resolve = request.resolve;
        forged.trustedCaPem = request.trustedCaPem;
        EXPECT_EQ(perform(forged).status, 401);

        child.signal(SIGTERM);
        EXPECT_EQ(child.waitForExit(10s), 0);
    }

    const std::string log = readFile((dir / "stdout").string());
    EXPECT_NE(log.find("POST /v2.1/tti \"a lighthouse at dusk\" 1280x720 -> 200 image 1280x720"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("-> 401 bad signature"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    const std::string everything = log + readFile((dir / "stderr").string());
    EXPECT_EQ(everything.find(account.secretKey), std::string::npos) << "the secret must never be printed";
    std::filesystem::remove_all(dir);
}

}  // namespace
