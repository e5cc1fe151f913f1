// The demo's terminal output: ordinary lines, problems and a status line redrawn in place,
// behind one lock because three threads write to it.
#ifndef KELVORA_DEMO_CONSOLE_H
#define KELVORA_DEMO_CONSOLE_H

#include <mutex>
#include <string>

// Output of the demo, shared by the waiting thread, the generating thread (the
// result callback) and the stopping thread. On a terminal a status line is
// redrawn in place below the ordinary lines; elsewhere it is never written.
class Console {
public:
    Console();

    bool interactive() const { return interactive_; }
    // One line on standard output.
    void line(const std::string& text);
    // One line on standard error.
    void problem(const std::string& text);
    // Replaces the status line (terminal only).
    void status(const std::string& text);
    void clearStatus();

private:
    void clearStatusLocked();

    std::mutex mutex_;
    const bool interactive_;
    bool statusShown_ = false;
};

#endif  // KELVORA_DEMO_CONSOLE_H
