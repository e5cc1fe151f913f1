// The request log line: time, method, path, the start of the prompt and the reply's shape.
#include "request_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kelvora_standin {

namespace {

// Builds the log line for a request from the checked request and the reply script chosen for it.
// requestLogLine totals the script's steps and joins the parts made by the helpers, so the byte
// and piece counts tell what the script plans, not what has reached the client.
constexpr std::size_t kPromptShown = 40;

std::string isoTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    // gmtime_r fills the caller's own struct; gmtime's shared buffer could be overwritten by
    // another thread logging at the same time.
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The start of the prompt on one line, cut at a character boundary.
std::string shortPrompt(const std::string& prompt)
{
    // With 39 ASCII bytes and then a three-byte character, the cut at 40 falls on a continuation
    // byte, so end steps back to 39 and the character is left out whole.
    std::size_t end = std::min(prompt.size(), kPromptShown);
    while (end < prompt.size() && end > 0 && (static_cast<unsigned char>(prompt[end]) & 0xC0) == 0x80) --end;
    std::string shown;
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(prompt[i]);
        // A line feed in the prompt would split the log line, so control characters become spaces;
        // bytes from 0x80 up pass unchanged.
        shown += c < 0x20 || c == 0x7F ? ' ' : prompt[i];
    }
    return "\"" + shown + (end < prompt.size() ? "...\"" : "\"");
}

std::string byteCount(std::size_t bytes)
{
    char text[32];
    // Units are decimal: 999 gives 999B, 1500 gives 1.5kB.
    if (bytes >= 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1fMB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1000) {
        std::snprintf(text, sizeof text, "%.1fkB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%zuB", bytes);
    }
    return text;
}

}  // namespace

std::string requestLogLine(const ReceivedRequest& request, const ScriptedReply& reply,
                           std::chrono::system_clock::time_point when)
{
    std::size_t bytes = 0;
    std::size_t chunks = 0;
    for (const auto& step : reply.steps) {
        bytes += step.bytes.size() * step.repeat;
        // Empty steps are never written as chunks, so they add no piece.
        if (!step.bytes.empty()) chunks += step.repeat;
    }
    std::string line =
        isoTime(when) + " " + request.method + " " + request.path + " " + shortPrompt(request.prompt);
    if (request.width > 0 || request.height > 0) {
        line += " " + std::to_string(request.width) + "x" + std::to_string(request.height);
    }
    line += " -> " + std::to_string(reply.status) + " " + (reply.note.empty() ? "scripted" : reply.note) +
            ", " + byteCount(bytes) + " in " + std::to_string(chunks) + (chunks == 1 ? " piece" : " pieces");
    if (reply.stallAfterSteps.count() > 0)
        line += ", then " + std::to_string(reply.stallAfterSteps.count()) + " ms silent";
    if (reply.closeAfterSteps) line += ", then closed";
    return line;
}

}  // namespace kelvora_standin
