// my-host: a complete host of the installed engine, as the README shows it: construct, configure,
// generate, stop from another thread, decode the base64 image and write it.
#include <kelvora_vision_engine.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard base64 with '=' padding; an empty result for anything else.
std::vector<unsigned char> decodeBase64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) return {};
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: my-host PROMPT OUT_FILE [SECONDS]   (credentials: $KELVORA_CONFIG or,\n"
                     "       under kelvora-standin --exec, $KELVORA_STANDIN_CONFIG)\n";
        return 2;
    }
    const char* configPath = std::getenv("KELVORA_CONFIG");
    if (configPath == nullptr) configPath = std::getenv("KELVORA_STANDIN_CONFIG");
    std::ifstream configFile(configPath ? configPath : "");
    const std::string config((std::istreambuf_iterator<char>(configFile)), std::istreambuf_iterator<char>());
    if (config.empty()) {
        std::cerr << "my-host: no credentials to read\n";
        return 2;
    }
    const auto limit = std::chrono::seconds(argc == 4 ? std::atoi(argv[3]) : 60);

    KelvoraVisionEngine engine;
    if (!engine.init().ok) return 1;
    engine.setConfig(config);
    engine.setImageSize(768, 768);
    engine.setImageStyle("油画");

    std::mutex mutex;
    std::vector<unsigned char> image;
    std::string format;
    bool stopped = false;
    // Called on the generating thread for images and errors, and on the
    // stopping thread for the stop notice: possibly on two threads at once.
    engine.setGenerationResultCallback([&](const ai_engine::gen_ai::vision::ImageGenerationResult& r) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (r.success && !r.imageData.empty()) {
            image = decodeBase64(r.imageData);
            format = r.format;
            std::cout << "image " << r.index << " of " << r.total << ": " << r.format << ", " << r.width
                      << "x" << r.height << "\n";
        } else if (r.success) {
            stopped = true;
        } else {
            std::cerr << "my-host: error " << r.error.code << ": " << r.error.message << "\n";
        }
    });

    // Another thread stops the generation once it has taken longer than the limit.
    std::condition_variable finished;
    bool done = false;
    std::thread canceller([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(lock, limit, [&] { return done; })) {
            lock.unlock();
            engine.stopImageGeneration();
        }
    });
    const ai_engine::EngineOutcome outcome = engine.generateImage(argv[1]);  // blocks
    {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_all();
    canceller.join();

    if (!outcome.ok) {
        std::cerr << "my-host: generation failed: " << outcome.error.code << " " << outcome.error.message
                  << "\n";
        return 1;
    }
    if (stopped || image.empty()) {
        std::cerr << "my-host: stopped after " << limit.count() << " s, or no image\n";
        return 3;
    }
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::cout << "wrote " << argv[2] << " (" << format << ", " << image.size() << " bytes)\n";
    return 0;
}
