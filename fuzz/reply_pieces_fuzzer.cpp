// The run's reply path (reader and delivery) fed a fuzzed reply cut into fuzzed pieces, with
// the stop flag and a throwing host callback driven by the input. Every step
// and the outcome are checked against the literal reply handling the reply
// tests use (it parses the whole text for every piece), so a faster reader
// that drifts from it is caught as well as a crash. Where the engine gives up
// on a reply it cannot follow, the model is told so and must agree on the
// malformed ending. Unless a stop cut it short, the same reply in one piece
// and cut again at pseudo-random points must come to the same deliveries and
// outcome.
//
// Input layout:
//   byte 0      callback mode: bits 0-1 throw nothing / std::runtime_error /
//               std::bad_alloc / an int; bits 2-7 the delivery that throws
//   byte 1      number of pieces n, 1 + byte % 48
//   n bytes     per piece: bit 7 the stop flag while it is handled, bits 0-6
//               its length (the last piece takes whatever is left)
//   the rest    the reply text

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/kelvora_vision_engine_private.h"
#include "engine/log_error_line.h"
#include "engine/reply_delivery.h"
#include "engine_delivery.h"
#include "engine_test_peer.h"
#include "literal_reply_handler.h"

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;

struct Delivery {
    bool success;
    std::string module;
    int code;
    std::string message;
    int index;
    int total;
    int width;
    int height;
    std::string format;
    std::string imageData;
    std::string modelName;

    bool operator==(const Delivery& o) const
    {
        return success == o.success && module == o.module && code == o.code && message == o.message &&
               index == o.index && total == o.total && width == o.width && height == o.height &&
               format == o.format && imageData == o.imageData && modelName == o.modelName;
    }
    bool operator!=(const Delivery& o) const { return !(*this == o); }
};

Delivery record(const ImageGenerationResult& r)
{
    return {r.success, r.error.module, r.error.code, r.error.message, r.index,    r.total,
            r.width,   r.height,       r.format,     r.imageData,     r.modelName};
}

// A host callback that records, and throws on the chosen delivery.
struct HostCallback {
    int mode = 0;
    int throwAt = 0;
    int calls = 0;
    std::vector<Delivery> delivered;

    void operator()(const ImageGenerationResult& r)
    {
        const int call = calls++;
        if (mode != 0 && call == throwAt) {
            if (mode == 1) {
                throw std::runtime_error("host callback failed");
            }
            if (mode == 2) {
                throw std::bad_alloc();
            }
            throw 7;
        }
        delivered.push_back(record(r));
    }
};

// An engine whose host records what it receives.
struct Side {
    Side(int mode, int throwAt) : engine("http://127.0.0.1:9/v2.1/tti"), host{mode, throwAt, 0, {}}
    {
        engine.setGenerationResultCallback([this](const ImageGenerationResult& r) { host(r); });
    }

    KelvoraVisionEnginePrivate engine;
    HostCallback host;
};

[[noreturn]] void mismatch(const char* what, std::size_t piece)
{
    std::fprintf(stderr, "reply handler differs from the model: %s at piece %zu\n", what, piece);
    std::abort();
}

bool sameError(const ai_engine::EngineError& a, const ai_engine::EngineError& b)
{
    return a.module == b.module && a.code == b.code && a.message == b.message;
}

// What the engine makes of `pieces` with no stop: its deliveries and outcome.
struct Run {
    std::vector<Delivery> delivered;
    ReplyOutcome outcome;
};

Run runEngine(const std::vector<std::string>& pieces, int mode, int throwAt)
{
    const auto side = std::make_unique<Side>(mode, throwAt);
    EngineDelivery delivery(side->engine);
    for (const std::string& piece : pieces) {
        if (!delivery.handlePiece(piece)) {
            break;
        }
    }
    const std::optional<ReplyOutcome> outcome = delivery.end(false, 200);
    return {side->host.delivered, outcome ? *outcome : ReplyOutcome{}};
}

void expectSameRun(const Run& expected, const Run& actual, const char* what)
{
    if (expected.delivered != actual.delivered || expected.outcome.ok != actual.outcome.ok ||
        !sameError(expected.outcome.error, actual.outcome.error)) {
        std::fprintf(stderr, "the reply cut %s differs from the reply in one piece\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Service errors and throwing callbacks write error lines; keep the
    // fuzzer's output readable and fast.
    kelvora_vision_log::engineLogger().level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int mode = data[0] & 3;
    const int throwAt = data[0] >> 2;
    const std::size_t count = 1 + data[1] % 48;
    if (size < 2 + count) {
        return 0;
    }
    const std::uint8_t* cuts = data + 2;
    const std::string reply(reinterpret_cast<const char*>(data + 2 + count), size - 2 - count);

    // Heap-allocated: each holds a whole engine.
    const auto subject = std::make_unique<Side>(mode, throwAt);
    const auto model = std::make_unique<Side>(mode, throwAt);
    EngineDelivery delivery(subject->engine);
    LiteralReplyHandler literal(model->engine,
                                KelvoraVisionEngineTestPeer::engineSettings(subject->engine).replyCeiling);

    std::vector<std::string> pieces;
    bool anyStop = false;
    std::string received;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool stop = (cuts[i] & 0x80) != 0;
        anyStop = anyStop || stop;
        const std::size_t wanted = i + 1 == count ? reply.size() - at : (cuts[i] & 0x7F);
        const std::size_t length = wanted < reply.size() - at ? wanted : reply.size() - at;
        const std::string piece = reply.substr(at, length);
        pieces.push_back(piece);
        at += length;

        KelvoraVisionEngineTestPeer::stopRequested(subject->engine).store(stop);
        KelvoraVisionEngineTestPeer::stopRequested(model->engine).store(stop);
        // Where the engine's scanner gives up, the model is told so and
        // expects the reply to end as malformed; only an overlong number
        // may make the scanner give up.
        const bool followedBefore = !delivery.reader().scannerGaveUp();
        const bool accepted = delivery.handlePiece(piece);
        const bool gaveUpHere = followedBefore && delivery.reader().scannerGaveUp();
        if (gaveUpHere && !mayBeUnfollowable(received + piece)) {
            mismatch("gave up on a reply the scanner should follow", i);
        }
        const bool expected = gaveUpHere ? literal.writeUnfollowable(piece) : literal.write(piece);
        received += piece;

        if (accepted != expected) {
            mismatch("return value", i);
        }
        if (subject->host.delivered != model->host.delivered) {
            mismatch("deliveries", i);
        }
        if (!accepted) {
            // curl ends the transfer at the first refusal: no further piece.
            break;
        }
    }
    if (delivery.stopped() != literal.stopped) {
        mismatch("stopped", count);
    }
    if (delivery.stopped()) {
        return 0;
    }
    const std::optional<ReplyOutcome> outcome = delivery.end(false, 200);
    literal.finish(200);
    if (!outcome || outcome->ok != literal.ok || !sameError(outcome->error, literal.error)) {
        mismatch("outcome", count);
    }
    if (subject->host.delivered != model->host.delivered) {
        mismatch("deliveries at the end", count);
    }
    if (anyStop) {
        return 0;
    }

    // The same reply in one piece, and cut again at points drawn from the
    // input itself, comes to the same.
    const Run split{subject->host.delivered, *outcome};
    expectSameRun(runEngine({reply}, mode, throwAt), split, "by the input");
    std::minstd_rand random(static_cast<unsigned>(size * 2654435761u) ^ data[0] ^ (data[1] << 8));
    std::vector<std::string> recut;
    for (std::size_t from = 0; from < reply.size();) {
        const std::size_t n = 1 + random() % 64;
        recut.push_back(reply.substr(from, n));
        from += n;
    }
    if (recut.empty()) {
        recut.emplace_back();
    }
    expectSameRun(runEngine(recut, mode, throwAt), split, "at random points");
    return 0;
}
