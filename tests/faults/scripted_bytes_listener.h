// ScriptedBytesListener: a loopback TCP listener that reads a request's head (and its body,
// when asked), answers with exact bytes (a partial status line, a bare head) and then closes
// or falls silent: the replies no HTTP server library would send.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "listening_socket.h"
#include "owned_fd.h"

class ScriptedBytesListener {
public:
    struct Script {
        bool readBody = true;    // else only the head is read before answering
        std::string answer;      // written once the request (or its head) is read
        bool closeAfter = true;  // else the connection stays open and silent
    };

    explicit ScriptedBytesListener(Script script)
        : script_(std::move(script)), listener_({"scripted bytes listener", 64, false})
    {
        listener_.startAccepting(
            [this](kelvora_standin::OwnedFd connection, int) { serve(std::move(connection)); });
    }

    ~ScriptedBytesListener()
    {
        stopping_ = true;
        listener_.stopAccepting();
    }

    ScriptedBytesListener(const ScriptedBytesListener&) = delete;
    ScriptedBytesListener& operator=(const ScriptedBytesListener&) = delete;

    int port() const { return listener_.port(); }
    // Requests whose head arrived whole.
    std::size_t requestHeads() const { return heads_.load(); }

private:
    // Reads until `done` says the text so far is enough; false if the client left or the
    // listener is stopping.
    template <typename Done>
    bool readUntil(int fd, std::string& text, Done done)
    {
        char buffer[65536];
        while (!done(text)) {
            pollfd ready{fd, POLLIN, 0};
            if (stopping_) {
                return false;
            }
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    static std::size_t contentLength(const std::string& head)
    {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    // On the accepting thread: one connection at a time is all these tests need.
    void serve(kelvora_standin::OwnedFd connection)
    {
        const int fd = connection.get();
        std::string text;
        if (!readUntil(fd, text,
                       [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; })) {
            return;
        }
        ++heads_;
        if (script_.readBody) {
            const std::size_t headEnd = text.find("\r\n\r\n") + 4;
            const std::size_t whole = headEnd + contentLength(text.substr(0, headEnd));
            if (!readUntil(fd, text, [whole](const std::string& t) { return t.size() >= whole; })) {
                return;
            }
        }
        if (!script_.answer.empty()) {
            (void)::send(fd, script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
        }
        if (!script_.closeAfter) {
            const std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(std::move(connection));
        }
    }

    const Script script_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> heads_{0};
    std::mutex mutex_;
    std::vector<kelvora_standin::OwnedFd> held_;  // guarded by mutex_
    kelvora_standin::ListeningSocket listener_;
};
