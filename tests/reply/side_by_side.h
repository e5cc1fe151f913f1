// The engine's reply reader and delivery run side by side with the reference model, and
// with themselves on the reply in one piece.
#ifndef KELVORA_TESTS_REPLY_SIDE_BY_SIDE_H
#define KELVORA_TESTS_REPLY_SIDE_BY_SIDE_H

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Runs the engine's reply delivery (reader and all) and the literal reply
// handling on the same pieces and compares what each answers and delivers
// after every call, and the outcome once the transfer ends. Where the engine
// gives up on a reply it cannot follow, the literal handling is told so and
// must agree on the malformed ending that follows. Unless a stop cuts the
// run short, the engine must also come to the same deliveries and outcome
// with the whole reply in one piece (and, if asked, cut again elsewhere).

// What the host callback throws on `RunOptions::throwOnDelivery`.
enum class HostThrow { runtimeError, badAlloc, integer };

struct RunOptions {
    int imageNumber = 1;
    int stopBeforeCall = -1;       // the stop flag is raised before this call
    std::vector<bool> stopDuring;  // if not empty: the stop flag while call i is handled
    int throwOnDelivery = -1;      // the host callback throws on this delivery (counted from 0)
    HostThrow throwKind = HostThrow::runtimeError;
    bool expectScannerExact = false;    // the engine must never give up on the reply
    bool expectGiveUp = false;          // the engine must give up on the reply
    std::size_t ceiling = 0;            // the reply ceiling; 0: the production one
    std::size_t reserve = 0;            // room the reader is given first, as from a Content-Length
    std::optional<unsigned> recutSeed;  // if set, the reply cut again at points this seed draws must
                                        // come to the same as well
};

// The first difference between the two, or an empty text. Stops at the first
// call that differs.
std::string compareSideBySide(const std::vector<std::string>& pieces, const RunOptions& options);

// Cuts `text` into pieces of 1 to `maxPiece` bytes.
std::vector<std::string> splitRandomly(const std::string& text, std::mt19937& random, std::size_t maxPiece);
std::vector<std::string> splitAt(const std::string& text, std::size_t at);
std::vector<std::string> splitEvery(const std::string& text, std::size_t size);

// Printable excerpt for failure messages.
std::string excerpt(const std::string& text, std::size_t limit = 160);

#endif  // KELVORA_TESTS_REPLY_SIDE_BY_SIDE_H
