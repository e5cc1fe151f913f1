// The side-by-side run of the engine's reply path and the reference model, record by record.
#include "side_by_side.h"
#include "engine_delivery.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "engine_test_peer.h"
#include "facade/kelvora_vision_engine_private.h"
#include "literal_reply_handler.h"
#include "reply/reply_delivery.h"

using kelvora::EngineSettings;
using kelvora::ReplyOutcome;

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;

// Feeds the same pieces of a reply to two engines, one through the reference model and one through
// the real delivery, and returns the first difference as text, empty when they agree. Each engine
// sits in a Side whose callback records what it is handed, and after each piece both the answers
// and all records so far are compared. Then both transfers are ended and their outcomes compared.
// If no option raises the stop flag, the reply is replayed on a fresh engine in one piece and,
// with a seed, cut elsewhere. Stop flags must be set on both engines before either handles the
// piece.
EngineSettings settingsFor(const RunOptions& options)
{
    EngineSettings settings = EngineSettings::forEndpoint("http://127.0.0.1:9/v2.1/tti");
    // Zero keeps the ceiling forEndpoint() chose, so a run cannot ask for a ceiling of zero bytes.
    if (options.ceiling != 0) {
        settings.replyCeiling = options.ceiling;
    }
    return settings;
}

// An engine whose host callback records every delivery.
struct Side {
    explicit Side(const RunOptions& options)
        : engine(settingsFor(options)), throwOnDelivery(options.throwOnDelivery), throwKind(options.throwKind)
    {
        KelvoraVisionEngineTestPeer::seedImageNumber(engine, options.imageNumber);
        // The callback captures this, so a Side must stay at one address for as long as its engine
        // can deliver.
        engine.setGenerationResultCallback([this](const ImageGenerationResult& result) {
            // The count goes up even when the callback throws, so one delivery throws and later
            // ones are recorded again. With throwOnDelivery 1, the records hold deliveries 0 and
            // 2. The default -1 matches no delivery.
            if (deliveries++ == throwOnDelivery) {
                if (throwKind == HostThrow::badAlloc) {
                    throw std::bad_alloc();
                }
                if (throwKind == HostThrow::integer) {
                    // An int is not a std::exception, so a handler for that type does not catch
                    // it.
                    throw 7;
                }
                throw std::runtime_error("host callback failed");
            }
            delivered.push_back(result);
        });
    }

    KelvoraVisionEnginePrivate engine;
    std::vector<ImageGenerationResult> delivered;
    int throwOnDelivery;
    HostThrow throwKind;
    int deliveries = 0;
};

// Writes nothing when the values are equal, so an empty stream means agreement. Each difference
// ends in "; " so that several can follow one another.
template <typename T>
void differs(std::ostringstream& out, const char* what, const T& expected, const T& actual)
{
    if (!(expected == actual)) {
        out << what << ": expected " << expected << ", got " << actual << "; ";
    }
}

// Compares the whole texts but prints only excerpts. Two long texts that differ late can show the
// same excerpt, and then the sizes help only if the lengths differ.
void differsText(std::ostringstream& out, const char* what, const std::string& expected,
                 const std::string& actual)
{
    if (expected != actual) {
        out << what << ": expected " << excerpt(expected) << " (" << expected.size() << " bytes), got "
            << excerpt(actual) << " (" << actual.size() << " bytes); ";
    }
}

// Names each compared field by hand: a field added to the result type goes unchecked until it gets
// a line here.
std::string recordDifference(const ImageGenerationResult& e, const ImageGenerationResult& a)
{
    std::ostringstream out;
    differs(out, "success", e.success, a.success);
    differsText(out, "error.module", e.error.module, a.error.module);
    differs(out, "error.code", e.error.code, a.error.code);
    differsText(out, "error.message", e.error.message, a.error.message);
    differsText(out, "modelName", e.modelName, a.modelName);
    differs(out, "width", e.width, a.width);
    differs(out, "height", e.height, a.height);
    differs(out, "index", e.index, a.index);
    differs(out, "total", e.total, a.total);
    differsText(out, "format", e.format, a.format);
    differsText(out, "imageData", e.imageData, a.imageData);
    return out.str();
}

}  // namespace

// The limit counts bytes of the source, not of the output: an escaped byte takes four characters,
// so a newline after "a" gives "a\x0A". Quotes and backslashes are escaped too, so the excerpt
// reads only one way.
std::string excerpt(const std::string& text, std::size_t limit)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        // Without the unsigned cast, a byte such as 0xE9 could be negative and print as FFFFFFE9.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    out += text.size() > limit ? "\"..." : "\"";
    return out;
}

namespace {

void differsError(std::ostringstream& out, const char* what, const ai_engine::EngineError& expected,
                  const ai_engine::EngineError& actual)
{
    const std::string prefix(what);
    differsText(out, (prefix + ".module").c_str(), expected.module, actual.module);
    differs(out, (prefix + ".code").c_str(), expected.code, actual.code);
    differsText(out, (prefix + ".message").c_str(), expected.message, actual.message);
}

// Compares the counts, then the records both lists have. A surplus delivery shows only in the
// count.
void differsDeliveries(std::ostringstream& out, const std::vector<ImageGenerationResult>& expected,
                       const std::vector<ImageGenerationResult>& actual)
{
    differs(out, "deliveries", expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        const std::string record = recordDifference(expected[i], actual[i]);
        if (!record.empty()) {
            out << "delivery " << i << ": " << record;
        }
    }
}

// The engine's reply path over `pieces`, as a run drives it: pieces until
// one is refused, then the end of the transfer.
struct EngineRun {
    // Held by pointer so that the engine's callback still points at its Side after the run is
    // returned.
    std::unique_ptr<Side> side;
    bool stopped = false;
    std::optional<ReplyOutcome> outcome;
};

// Applies neither the stop options nor the reserve, so comparing against this run also shows
// whether room set aside changes the result.
EngineRun runEngine(const std::vector<std::string>& pieces, const RunOptions& options)
{
    EngineRun run{std::make_unique<Side>(options), false, std::nullopt};
    EngineDelivery delivery(run.side->engine);
    for (const std::string& piece : pieces) {
        if (!delivery.handlePiece(piece)) {
            break;
        }
    }
    run.stopped = delivery.stopped();
    // A refused piece alone does not mean the run was stopped; unless stopped() says so, the
    // transfer is still ended and gives an outcome.
    if (!run.stopped) {
        run.outcome = delivery.end(false, 200);
    }
    return run;
}

}  // namespace

std::string compareSideBySide(const std::vector<std::string>& pieces, const RunOptions& options)
{
    // Heap-allocated: each holds a whole engine.
    auto literal = std::make_unique<Side>(options);
    auto incremental = std::make_unique<Side>(options);
    // The model's ceiling is read back from the other engine's settings, so both work to the same
    // value even when options.ceiling is 0.
    LiteralReplyHandler reference(
        literal->engine, KelvoraVisionEngineTestPeer::engineSettings(incremental->engine).replyCeiling);
    EngineDelivery delivery(incremental->engine);
    delivery.reader().reserve(options.reserve);

    std::size_t offset = 0;
    std::string text;
    for (std::size_t call = 0; call < pieces.size(); ++call) {
        const std::string& piece = pieces[call];
        if (static_cast<int>(call) == options.stopBeforeCall) {
            KelvoraVisionEngineTestPeer::stopRequested(literal->engine) = true;
            KelvoraVisionEngineTestPeer::stopRequested(incremental->engine) = true;
        }
        // Applied after stopBeforeCall, so an entry here wins for its call. Past the end of the
        // vector the flag is left as it was: {false, true} over four pieces leaves it raised after
        // call 1.
        if (call < options.stopDuring.size()) {
            KelvoraVisionEngineTestPeer::stopRequested(literal->engine) = options.stopDuring[call];
            KelvoraVisionEngineTestPeer::stopRequested(incremental->engine) = options.stopDuring[call];
        }
        // Where the engine's scanner gives up, the model is told so and
        // expects the reply to end as malformed.
        const bool followedBefore = !delivery.reader().scannerGaveUp();
        // The engine goes first, because whether its scanner gives up on this piece decides which
        // of the model's two write methods is called next.
        const bool actual = delivery.handlePiece(piece);
        const bool gaveUpHere = followedBefore && delivery.reader().scannerGaveUp();
        // Giving up is accepted only if the text up to and including this piece may be
        // unfollowable. That is why the piece is added to text only afterwards.
        const bool plausibleGiveUp = !gaveUpHere || mayBeUnfollowable(text + piece);
        const bool expected = gaveUpHere ? reference.writeUnfollowable(piece) : reference.write(piece);
        text += piece;

        std::ostringstream out;
        if (!plausibleGiveUp) {
            out << "the engine gave up on a reply its scanner should follow; ";
        }
        differs(out, "return", expected, actual);
        differsDeliveries(out, literal->delivered, incremental->delivered);
        if (options.expectScannerExact && delivery.reader().scannerGaveUp()) {
            out << "the engine gave up on a real reply; ";
        }
        const std::string difference = out.str();
        if (!difference.empty()) {
            std::ostringstream where;
            where << "call " << call << " of " << pieces.size() << " (piece at byte " << offset << ", "
                  << piece.size() << " bytes: " << excerpt(piece, 80) << "): " << difference;
            return where.str();
        }
        offset += piece.size();
        // Both sides gave the same answer here, since a difference has already returned.
        if (!actual) {
            break;  // the transfer ends at the first refusal
        }
    }

    std::ostringstream out;
    differs(out, "stopped", reference.stopped, delivery.stopped());
    std::optional<ReplyOutcome> outcome;
    if (!delivery.stopped() && !reference.stopped) {
        outcome = delivery.end(false, 200);
        reference.finish(200);
        // A missing outcome is reported as a difference, and the optional is not read.
        if (!outcome) {
            out << "the engine came to no outcome; ";
        } else {
            differs(out, "ok", reference.ok, outcome->ok);
            differsError(out, "error", reference.error, outcome->error);
        }
    }
    // Compared once more, so that records made while the transfer was being ended count too.
    differsDeliveries(out, literal->delivered, incremental->delivered);
    if (options.expectGiveUp && !delivery.reader().scannerGaveUp()) {
        out << "the engine never gave up on a reply its scanner cannot follow; ";
    }
    if (!out.str().empty()) {
        return "at the end: " + out.str();
    }

    // However the reply was cut, the engine comes to what it makes of the
    // reply in one piece, and to what it makes of it cut elsewhere.
    const bool anyStop =
        options.stopBeforeCall >= 0 ||
        std::find(options.stopDuring.begin(), options.stopDuring.end(), true) != options.stopDuring.end();
    // Stops are tied to call numbers, so with other cuts they would fall at other bytes and the
    // runs could not be compared.
    if (anyStop) {
        return {};
    }
    std::string whole;
    for (const std::string& piece : pieces) {
        whole += piece;
    }
    // In its messages "expected" is the other cut and "got" is the run made above.
    const auto sameAs = [&](const std::vector<std::string>& other, const char* what) -> std::string {
        const EngineRun single = runEngine(other, options);
        std::ostringstream split;
        differsDeliveries(split, single.side->delivered, incremental->delivered);
        if (single.outcome && outcome) {
            differs(split, "ok", single.outcome->ok, outcome->ok);
            differsError(split, "error", single.outcome->error, outcome->error);
        }
        return split.str().empty() ? std::string() : std::string(what) + split.str();
    };
    if (pieces.size() > 1) {
        const std::string difference = sameAs({whole}, "in pieces against one piece: ");
        if (!difference.empty()) {
            return difference;
        }
    }
    if (options.recutSeed) {
        // A seed of 0 still counts as set, but this generator starts from 1 when seeded with 0, so
        // seeds 0 and 1 cut alike.
        std::minstd_rand random(*options.recutSeed);
        std::vector<std::string> recut;
        for (std::size_t from = 0; from < whole.size();) {
            // Draws 1 to 64 bytes. The last draw may pass the end: substr shortens the piece and
            // the loop ends.
            const std::size_t n = 1 + random() % 64;
            recut.push_back(whole.substr(from, n));
            from += n;
        }
        if (recut.empty()) {
            recut.emplace_back();
        }
        return sameAs(recut, "in pieces against the reply cut at random points: ");
    }
    return {};
}

// maxPiece must be at least 1. The generator is advanced in place, so repeated calls with it give
// new cuts. Ten bytes with draws of 4, 4 and 4 become pieces of 4, 4 and 2.
std::vector<std::string> splitRandomly(const std::string& text, std::mt19937& random, std::size_t maxPiece)
{
    std::uniform_int_distribution<std::size_t> size(1, maxPiece);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = size(random);
        pieces.push_back(text.substr(at, n));
        at += n;
    }
    if (pieces.empty()) {
        pieces.emplace_back();  // an empty reply still makes one call
    }
    return pieces;
}

// Gives two pieces, one of them empty when at is 0 or the text's size. A larger at makes substr
// throw std::out_of_range.
std::vector<std::string> splitAt(const std::string& text, std::size_t at)
{
    return {text.substr(0, at), text.substr(at)};
}

// size must be at least 1, or the loop would not advance. The last piece holds the remainder.
std::vector<std::string> splitEvery(const std::string& text, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += size) {
        pieces.push_back(text.substr(at, size));
    }
    if (pieces.empty()) {
        pieces.emplace_back();
    }
    return pieces;
}
