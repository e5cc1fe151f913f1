// A host of the installed engine library for the end-to-end test. It uses the
// exported class unchanged, so every request goes to the engine's own fixed
// endpoint over HTTPS with libcurl's ordinary certificate checks; the test's
// namespace decides what answers there.
//
//   kelvora-e2e-host image CONFIG OUTPUT   one image, written to OUTPUT
//   kelvora-e2e-host unknown-ca CONFIG     the server's CA is not trusted: code 12
//   kelvora-e2e-host service-error CONFIG  one error result, outcome ok
//   kelvora-e2e-host stop CONFIG MARKER    stopped from a second thread once the
//                                          service has the request (MARKER exists)

#include <kelvora_vision_engine.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;
using Clock = std::chrono::steady_clock;

// Failed checks of the whole run, counted by check() and read by main() for the exit status. A
// failed check is counted and the case goes on, so one run reports as many broken expectations as
// it can reach.
int failures = 0;

// Does not stop the case on failure. A caller whose next step depends on the condition has to test
// it again itself, as the cases do before they index into the results.
void check(bool condition, const std::string& what)
{
    std::cout << (condition ? "  ok    " : "  FAIL  ") << what << std::endl;
    if (!condition) {
        ++failures;
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file; no error is
// reported here.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects six bits per character and emits a byte whenever eight are there. "TW" gives 19 and 22:
// the buffer holds 19 * 64 + 22 = 1238 in 12 bits, and 1238 >> 4 = 77 is 'M', with 4 bits left for
// the next character. At the end, fewer than eight leftover bits are dropped.
std::string decodeBase64(const std::string& text)
{
    std::array<int, 256> values{};
    // -1 marks a character outside the alphabet; 0 would not do, since it is the value of 'A'.
    values.fill(-1);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // char may be signed, so without the cast a byte above 127 could become a negative index;
        // the lookup below casts for the same reason.
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = values[static_cast<unsigned char>(c)];
        // Skips the '=' padding and line breaks, but also stray characters, so damaged input shows
        // up only as wrong bytes.
        if (value < 0) {
            continue;
        }
        // Bytes already emitted stay in the upper bits and are finally shifted out. That is well
        // defined because the buffer is unsigned, and the 0xFF mask below keeps them out of the
        // next byte.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return bytes;
}

// Keeps copies: a record lives only for the duration of the callback, which
// may run on two threads at once.
class Recorder {
public:
    void operator()(const ImageGenerationResult& result)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
    }
    // Returns a copy taken under the lock, so a case can inspect it while another thread is still
    // recording.
    std::vector<ImageGenerationResult> results() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

private:
    // Mutable because results() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<ImageGenerationResult> results_;
};

std::string describe(const ai_engine::EngineOutcome& outcome)
{
    return std::string("ok ") + (outcome.ok ? "true" : "false") + ", code " +
           std::to_string(outcome.error.code) + ", \"" + outcome.error.message + "\"";
}

// Returns 1 only when there is no single result to look at; other mismatches are left to the
// failure count.
int imageCase(KelvoraVisionEngine& engine, Recorder& recorder, const std::string& output)
{
    // Differs from the engine's default of 1024x1024, so the default cannot satisfy the size check
    // below.
    engine.setImageSize(768, 768);
    const auto outcome = engine.generateImage("a lighthouse at dusk");
    std::cout << "outcome: " << describe(outcome) << std::endl;
    check(outcome.ok && outcome.error.code == -1, "the generation succeeds");
    const auto results = recorder.results();
    check(results.size() == 1, "exactly one result is delivered");
    if (results.size() != 1) {
        return 1;
    }
    const ImageGenerationResult& image = results[0];
    check(image.success && image.error.code == -1, "the result is an image");
    check(image.format == "png", "the image is a PNG (got \"" + image.format + "\")");
    check(image.width == 768 && image.height == 768, "the image is 768x768 (got " +
                                                         std::to_string(image.width) + "x" +
                                                         std::to_string(image.height) + ")");
    check(image.index == 0 && image.total == 1, "index 0 of 1");
    check(image.modelName == "Kelvora-图片生成", "the result names the model");
    const std::string bytes = decodeBase64(image.imageData);
    // rfind with start position 0 can match only at the front, which makes it a "starts with" test
    // for the PNG signature.
    check(bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0, "the data is a PNG file");
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before the case returns.
    std::ofstream(output, std::ios::binary) << bytes;
    return 0;
}

// Here the failure comes back in the outcome and the callback gets nothing, the reverse of
// serviceErrorCase, where the outcome is ok and the callback carries the error.
int unknownCaCase(KelvoraVisionEngine& engine, Recorder& recorder)
{
    const auto outcome = engine.generateImage("a lighthouse at dusk");
    std::cout << "outcome: " << describe(outcome) << std::endl;
    check(!outcome.ok, "the generation fails");
    check(outcome.error.code == 12, "with code 12, the certificate code");
    check(outcome.error.module == "AI Engine", "from the engine's module");
    check(!outcome.error.message.empty(), "with the transport's message");
    check(recorder.results().empty(), "nothing is delivered");
    return 0;
}

int serviceErrorCase(KelvoraVisionEngine& engine, Recorder& recorder)
{
    // The service picks its scripted error by finding "e2e-service-error" within the prompt, so
    // that part of the text must stay.
    const auto outcome = engine.generateImage("e2e-service-error please");
    std::cout << "outcome: " << describe(outcome) << std::endl;
    check(outcome.ok, "the outcome is ok: the error went through the callback");
    const auto results = recorder.results();
    check(results.size() == 1, "exactly one error result is delivered");
    if (results.size() != 1) {
        return 1;
    }
    const ImageGenerationResult& error = results[0];
    std::cout << "error result: code " << error.error.code << ", \"" << error.error.message << "\""
              << std::endl;
    check(!error.success, "the result is an error result");
    check(error.error.code == 104, "the service's 10110 is reported as 104");
    check(error.error.message.find("the service is busy") != std::string::npos, "with the service's reply");
    check(error.index == 0 && error.total == 1, "index 0 of 1");
    check(error.imageData.empty() && error.format.empty(), "carrying no image");
    return 0;
}

int stopCase(KelvoraVisionEngine& engine, Recorder& recorder, const std::string& marker)
{
    // std::launch::async forces a thread of its own. A deferred call would not start before get(),
    // and the marker awaited below would not appear.
    auto run = std::async(std::launch::async, [&] { return engine.generateImage("e2e-stall forever"); });
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    // Stopping before the request has arrived would not exercise a transfer that is waiting for
    // its reply. The limit keeps a request that never arrives from hanging this loop.
    while (access(marker.c_str(), F_OK) != 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    check(access(marker.c_str(), F_OK) == 0, "the service received the request");

    Clock::time_point stoppedAt;
    std::thread stopper([&] {
        stoppedAt = Clock::now();
        engine.stopImageGeneration();
    });
    // The join makes stoppedAt readable here and puts the next look at the recorder after
    // stopImageGeneration has returned.
    stopper.join();
    const auto notices = recorder.results();
    check(notices.size() == 1, "the stop notice arrives before stopImageGeneration returns");
    if (notices.size() == 1) {
        const ImageGenerationResult& notice = notices[0];
        // Index 1 of 1 sets the notice apart from a real result, which has index 0 of 1.
        check(notice.success && notice.error.code == -1 && notice.index == 1 && notice.total == 1 &&
                  notice.imageData.empty(),
              "it is the stop notice (success, code -1, index 1 of 1, no image)");
        check(notice.modelName == "kelvora-orvath-image-generation", "it names the model");
    }
    // The service stalls for 60 seconds, so a return within 5 cannot come from the stall running
    // out.
    const bool ended = run.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    check(ended, "generateImage returns soon after the stop, without waiting for the service");
    if (!ended) {
        // Leaving here still waits for the generation: the destructor of a future from std::async
        // blocks until its thread is done. The recorder therefore outlives the callbacks of that
        // run.
        return 1;
    }
    const auto outcome = run.get();
    std::cout << "outcome: " << describe(outcome) << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt).count()
              << " ms" << std::endl;
    check(outcome.ok && outcome.error.code == -1, "the outcome is ok with no error");
    // Looks again after the generation has ended, to catch a result delivered after the notice.
    check(recorder.results().size() == 1, "nothing else is delivered");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        std::cerr << "usage: kelvora-e2e-host image|unknown-ca|service-error|stop CONFIG [FILE]" << std::endl;
        return 2;
    }
    const std::string& which = args[0];
    std::cout << "case " << which << std::endl;

    KelvoraVisionEngine engine;
    Recorder recorder;
    // Captures the recorder by reference; it could not be stored in the callback itself, as its
    // mutex makes it uncopyable. It must therefore outlive every generation.
    engine.setGenerationResultCallback([&](const ImageGenerationResult& r) { recorder(r); });
    engine.setConfig(readFile(args[1]));
    // A failed init is counted but does not end the run; the chosen case still shows what follows
    // from it.
    check(engine.init().ok, "init");

    int broken = 0;
    // "image" and "stop" need their third argument; without it they fall through to the unknown
    // case and exit with 2.
    if (which == "image" && args.size() == 3) {
        broken = imageCase(engine, recorder, args[2]);
    } else if (which == "unknown-ca") {
        broken = unknownCaCase(engine, recorder);
    } else if (which == "service-error") {
        broken = serviceErrorCase(engine, recorder);
    } else if (which == "stop" && args.size() == 3) {
        broken = stopCase(engine, recorder, args[2]);
    } else {
        std::cerr << "unknown case " << which << std::endl;
        return 2;
    }
    engine.destroy();
    // 1 means a check failed, while 2 is kept for wrong usage, so a calling script can tell them
    // apart.
    return broken != 0 || failures != 0 ? 1 : 0;
}
