// The demo's console: every write under the lock, the status line cleared before any other line.
#include "console.h"

#include <unistd.h>

#include <iostream>

// Serialises terminal output with one mutex and erases a visible status line before an ordinary
// line or a problem is printed. Whether standard output is a terminal is tested once, here.
Console::Console() : interactive_(isatty(STDOUT_FILENO) == 1) {}

void Console::line(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    clearStatusLocked();
    std::cout << text << std::endl;
}

void Console::problem(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    clearStatusLocked();
    std::cerr << text << std::endl;
}

void Console::status(const std::string& text)
{
    if (!interactive_) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    std::cout << "\r\033[K" << text << std::flush;
    statusShown_ = true;
}

void Console::clearStatus()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    clearStatusLocked();
}

// The caller must already hold mutex_; it is not recursive, so this must not lock it again.
void Console::clearStatusLocked()
{
    if (statusShown_) {
        std::cout << "\r\033[K" << std::flush;
        statusShown_ = false;
    }
}
