// kelvora-generate: a command-line host for the Kelvora text-to-image engine.
// It drives the engine only through the host interface, as a host framework
// does: configure, set the parameters, install a callback, generate on one
// thread and stop from another.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_file.h"
#include "console.h"
#include "demo_options.h"
#include "interrupt_watcher.h"
#include "kelvora_vision_engine.h"
#include "output_files.h"
#include "standin_session.h"

namespace {

using ai_engine::gen_ai::vision::AbstractImageGenerationEngine;
using ai_engine::gen_ai::vision::ImageGenerationResult;
using Clock = std::chrono::steady_clock;

// These match the statuses in the usage text. 130 is 128 plus 2, the number of SIGINT, as shells
// report a program ended by Ctrl-C; a stop by SIGTERM gives 130 as well.
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitStopped = 130;

const char* const kProgram = "kelvora-generate";

// Returns the status along with printing, so a caller can refuse its input in a single return
// statement.
int badInput(const std::string& message)
{
    std::cerr << kProgram << ": " << message << std::endl;
    return kExitBadInput;
}

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Keeps one decimal: 12340 ms becomes "12.3 s".
std::string secondsText(Clock::duration elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

std::string errorText(const ai_engine::EngineError& error)
{
    return "error " + std::to_string(error.code) + ": " + error.message;
}

// Everything the result callback learns, from the generating and the stopping
// thread alike.
struct Deliveries {
    // Guards the fields below. onResult holds it from start to end, so results are handled one at
    // a time.
    std::mutex mutex;
    int imagesWritten = 0;
    int errorResults = 0;
    // Counts images that arrived as invalid base64 as well as those that could not be written.
    int writeFailures = 0;
    // Set by a successful result that carries no image data, which is how a stop is confirmed.
    bool stopNotice = false;
};

// One generation, from its start to an exit status. run() starts the thread that calls the engine,
// waits while drawing progress, joins the thread and has conclude() weigh the outcome against the
// deliveries. interrupt() only sets a flag and wakes the waiting thread, which makes the stop call
// itself. The engine, console and options are held by reference and must outlive the run.
class GenerationRun {
public:
    GenerationRun(AbstractImageGenerationEngine& engine, Console& console, const DemoOptions& options)
        : engine_(engine), console_(console), options_(options)
    {
        // The callback captures this, so the object must stay at one address; hence the deleted
        // copies below.
        engine_.setGenerationResultCallback([this](const ImageGenerationResult& r) { onResult(r); });
    }
    // Removes the callback before the members it uses are destroyed.
    ~GenerationRun() { engine_.setGenerationResultCallback(nullptr); }
    GenerationRun(const GenerationRun&) = delete;
    GenerationRun& operator=(const GenerationRun&) = delete;

    // Called by the signal watcher's thread.
    void interrupt()
    {
        {
            // Setting the flag under the lock keeps it from slipping in between the waiting
            // thread's check and its wait.
            const std::lock_guard<std::mutex> lock(mutex_);
            interrupted_ = true;
        }
        wake_.notify_all();
    }

    int run(const std::string& what)
    {
        const Clock::time_point start = Clock::now();
        if (console_.interactive()) {
            console_.line(what + " (Ctrl-C stops)");
        } else {
            console_.line(what + ", waiting for the service (Ctrl-C stops)");
        }
        // Written by the generating thread and read only after join(), so it needs no lock.
        ai_engine::EngineOutcome outcome{true, {}};
        std::thread generating([&] {
            outcome = engine_.generateImage(options_.prompt);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // Means that generateImage has returned, whether it succeeded, failed or was
                // stopped.
                finished_ = true;
            }
            wake_.notify_all();
        });
        waitWithProgress(start);
        generating.join();
        // The wait can leave its last progress text on the terminal.
        console_.clearStatus();
        return conclude(outcome, Clock::now() - start);
    }

private:
    // Returns once finished_ is set. mutex_ is released around the console output and the stop
    // call, so neither interrupt() nor the generating thread has to wait for them.
    void waitWithProgress(Clock::time_point start)
    {
        Clock::time_point lastStop;
        bool stopTried = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            // The timeout paces both the elapsed time on the status line and the repeated stops.
            // An early wake-up does no harm, because the flags are tested again.
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            if (finished_) {
                break;
            }
            // The first stop goes out at once, later ones only when more than 200 ms have passed:
            // a check 100 ms after a stop sends nothing, one at 210 ms sends again. stopTried is
            // tested first, so lastStop is not read before it is set.
            if (interrupted_ && !stopDelivered() &&
                (!stopTried || Clock::now() - lastStop > std::chrono::milliseconds(200))) {
                // A stop that lands before the run has counted itself finds no
                // generation to stop; it is tried again until the notice comes.
                lock.unlock();
                console_.clearStatus();
                if (!stopTried) {
                    console_.line("stopping the generation");
                }
                // No lock of this class is held here, because the notice may arrive through
                // onResult on this very thread, and that takes deliveries_.mutex.
                engine_.stopImageGeneration();
                stopTried = true;
                lastStop = Clock::now();
                lock.lock();
                // finished_ may have been set while the lock was released, so the loop tests it
                // again before waiting.
                continue;
            }
            // Progress is no longer drawn after an interrupt, while the wait for the engine goes
            // on.
            if (!interrupted_) {
                lock.unlock();
                console_.status("generating... " + secondsText(Clock::now() - start) + " elapsed");
                lock.lock();
            }
        }
    }

    // Called with mutex_ held, which fixes the order: mutex_ first, then deliveries_.mutex. Code
    // holding the second, such as onResult, must therefore not take the first.
    bool stopDelivered()
    {
        const std::lock_guard<std::mutex> lock(deliveries_.mutex);
        return deliveries_.stopNotice;
    }

    // Sorts a result into a failure, a stop notice or an image to decode and write. The lock is
    // kept during the file write too, so a stop check made meanwhile waits for it.
    void onResult(const ImageGenerationResult& result)
    {
        const std::lock_guard<std::mutex> lock(deliveries_.mutex);
        if (!result.success) {
            ++deliveries_.errorResults;
            // Messages count images from one, so index 0 of 4 reads "image 1 of 4"; the file name
            // below keeps the index from zero.
            console_.problem(std::string(kProgram) + ": image " + std::to_string(result.index + 1) + " of " +
                             std::to_string(result.total) + " failed: " + errorText(result.error));
            return;
        }
        if (result.imageData.empty()) {
            deliveries_.stopNotice = true;
            console_.line("the engine confirmed the stop");
            return;
        }
        const auto bytes = decodeBase64(result.imageData);
        if (!bytes) {
            ++deliveries_.writeFailures;
            console_.problem(std::string(kProgram) + ": image " + std::to_string(result.index + 1) +
                             " arrived as invalid base64");
            return;
        }
        const std::string path = (std::filesystem::path(options_.outDir) /
                                  imageFileName(options_.prompt, result.index, result.format))
                                     .string();
        const std::string failure = writeFileAtomically(path, *bytes);
        if (!failure.empty()) {
            ++deliveries_.writeFailures;
            console_.problem(std::string(kProgram) + ": cannot write '" + path + "': " + failure);
            return;
        }
        ++deliveries_.imagesWritten;
        console_.line("wrote " + path + " (" + result.format + ", " + sizeText(result.width, result.height) +
                      ", " + std::to_string(bytes->size()) + " bytes)");
    }

    // The order of the tests decides the status. A confirmed stop comes first, so a run that was
    // stopped reports 130 even if the engine's outcome is also an error. After that, one failed
    // image is enough for status 1, even when others were written.
    int conclude(const ai_engine::EngineOutcome& outcome, Clock::duration elapsed)
    {
        const std::lock_guard<std::mutex> lock(deliveries_.mutex);
        if (deliveries_.stopNotice) {
            console_.line("stopped after " + secondsText(elapsed));
            return kExitStopped;
        }
        if (!outcome.ok) {
            console_.problem(std::string(kProgram) + ": generation failed: " + errorText(outcome.error));
            return kExitFailed;
        }
        if (deliveries_.errorResults > 0) {
            console_.problem(std::string(kProgram) + ": generation failed: the service reported an error");
            return kExitFailed;
        }
        // Adds no message, since onResult has already reported each of these failures.
        if (deliveries_.writeFailures > 0) {
            return kExitFailed;
        }
        // A successful outcome without a single image still counts as a failure.
        if (deliveries_.imagesWritten == 0) {
            console_.problem(std::string(kProgram) + ": generation failed: the engine delivered no image");
            return kExitFailed;
        }
        console_.line("finished in " + secondsText(elapsed));
        return 0;
    }

    AbstractImageGenerationEngine& engine_;
    Console& console_;
    const DemoOptions& options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_, like interrupted_. Neither flag is ever reset, so an object serves for
    // one run() only.
    bool finished_ = false;
    bool interrupted_ = false;
    Deliveries deliveries_;
};

int listStyles(const AbstractImageGenerationEngine& engine)
{
    for (const std::string& style : engine.supportedImageStyles()) {
        std::cout << style << '\n';
    }
    return 0;
}

int listSizes(const AbstractImageGenerationEngine& engine)
{
    for (const auto& [width, height] : engine.supportedImageSizes()) {
        std::cout << sizeText(width, height) << '\n';
    }
    return 0;
}

int generate(const DemoOptions& options, const AbstractImageGenerationEngine& catalogue)
{
    // Everything the engine or the file system would refuse is refused here,
    // before a service is started or a request sent.
    std::pair<int, int> size{1024, 1024};
    if (options.size) {
        const auto sizes = catalogue.supportedImageSizes();
        if (std::find(sizes.begin(), sizes.end(), *options.size) == sizes.end()) {
            std::string supported;
            for (const auto& [width, height] : sizes) {
                supported += (supported.empty() ? "" : ", ") + sizeText(width, height);
            }
            return badInput("unsupported size " + sizeText(options.size->first, options.size->second) +
                            " (supported: " + supported + ")");
        }
        size = *options.size;
    }
    // The parser accepts a quoted empty prompt as given, so it is refused here.
    if (options.prompt.empty()) {
        return badInput("the prompt is empty");
    }
    std::string config;
    // Read before the output directory is prepared, so an unusable file does not leave a new
    // directory behind.
    if (options.configFile) {
        const ConfigFile file = readConfigFile(*options.configFile);
        if (!file.error.empty()) {
            return badInput(file.error);
        }
        config = file.json;
    }
    const std::string dirProblem = prepareOutputDirectory(options.outDir);
    if (!dirProblem.empty()) {
        return badInput(dirProblem);
    }
    if (options.style) {
        const auto styles = catalogue.supportedImageStyles();
        // Unlike a size, an unlisted style only earns a warning.
        if (std::find(styles.begin(), styles.end(), *options.style) == styles.end()) {
            std::cerr << kProgram << ": warning: style '" << *options.style
                      << "' is not one of the listed styles (see --list-styles); sending it anyway"
                      << std::endl;
        }
    }

    // The bundled stand-in: the exported library, unchanged, reaches it at the
    // service's own name in private namespaces where that name is 127.0.0.1
    // and the stand-in's CA alone is trusted (as kelvora-standin --exec
    // does). A user namespace must be made before any other thread starts.
    std::unique_ptr<kelvora_standin::StandInSession> standIn;
    if (!options.configFile) {
        try {
            standIn = std::make_unique<kelvora_standin::StandInSession>();
        } catch (const std::exception& e) {
            std::cerr << kProgram << ": cannot start the bundled stand-in service: " << e.what()
                      << " (--config FILE uses the real service)" << std::endl;
            return kExitFailed;
        }
    }

    Console console;
    // The watcher's view of the run it may interrupt; the mutex keeps the run
    // alive while the watcher talks to it.
    std::mutex runningMutex;
    // Shared with the watcher's thread under runningMutex, as is `interrupted`. Null while there
    // is no run to interrupt.
    GenerationRun* running = nullptr;
    bool interrupted = false;
    // Before any other thread: the stand-in's and the transfer's threads then
    // never see SIGINT.
    const InterruptWatcher watcher([&](int count) {
        // Tested before runningMutex is taken, so a second Ctrl-C quits even while that lock is
        // held. std::_Exit runs no destructors and waits for no thread.
        if (count > 1) {
            std::cerr << "\n" << kProgram << ": interrupted again, quitting at once" << std::endl;
            std::_Exit(kExitStopped);
        }
        const std::lock_guard<std::mutex> lock(runningMutex);
        // Remembered even when no run exists yet, so that a signal during the start-up is noticed
        // below.
        interrupted = true;
        if (running != nullptr) {
            running->interrupt();
        }
    });
    // The in-process stand-in writes to connections the client may have closed.
    signal(SIGPIPE, SIG_IGN);

    const auto engine = std::make_unique<KelvoraVisionEngine>();
    if (options.configFile) {
        engine->setConfig(config);
    } else {
        try {
            standIn->start();
        } catch (const std::exception& e) {
            std::cerr << kProgram << ": cannot start the bundled stand-in service: " << e.what() << std::endl;
            return kExitFailed;
        }
        console.line(
            "no --config given: using the bundled stand-in service at https://tti-api.kelvora.com "
            "(127.0.0.1:443 in private namespaces)");
        engine->setConfig(kelvora_standin::StandInSession::configJson());
    }

    const ai_engine::EngineOutcome init = engine->init();
    if (!init.ok) {
        std::cerr << kProgram << ": the engine did not start: " << errorText(init.error) << std::endl;
        return kExitFailed;
    }
    engine->setImageSize(size.first, size.second);
    if (options.style) {
        engine->setImageStyle(*options.style);
    }

    // Remains the result when a signal came before the run could start.
    int status = kExitStopped;
    {
        // The enclosing block ends the run, and with it the callback, before the engine's
        // destroy() is called.
        GenerationRun run(*engine, console, options);
        bool startRun = false;
        {
            // Publishing the run and reading `interrupted` under one lock leaves no gap: an
            // earlier signal is seen here, and a later one reaches the run through the pointer.
            const std::lock_guard<std::mutex> lock(runningMutex);
            running = &run;
            startRun = !interrupted;
        }
        if (startRun) {
            const std::string style = options.style ? ", style " + *options.style : "";
            status = run.run("generating " + sizeText(size.first, size.second) + style + " for \"" +
                             options.prompt + "\"");
        } else {
            console.line("interrupted before the generation started");
        }
        // Waits for a watcher still inside interrupt(). Declared after the run, this lock is
        // released before the run is destroyed, and from then on the watcher finds null.
        const std::lock_guard<std::mutex> lock(runningMutex);
        running = nullptr;
    }
    engine->destroy();
    if (standIn) {
        standIn->stop();
    }
    return status;
}

}  // namespace

// Unusable arguments end with status 2, and the help text is printed before any engine is built.
// Exceptions from the engine or the generation that reach this level become status 1.
int main(int argc, char** argv)
{
    const ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        return badInput(parsed.error);
    }
    const DemoOptions& options = *parsed.options;
    if (options.action == DemoOptions::Action::Help) {
        std::cout << kDemoUsage;
        return 0;
    }
    try {
        // The exported engine answers the fixed questions without any service.
        const KelvoraVisionEngine catalogue;
        switch (options.action) {
            case DemoOptions::Action::ListStyles:
                return listStyles(catalogue);
            case DemoOptions::Action::ListSizes:
                return listSizes(catalogue);
            // Help has already returned above, so only Generate gets here.
            default:
                return generate(options, catalogue);
        }
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << std::endl;
        return kExitFailed;
    }
}
