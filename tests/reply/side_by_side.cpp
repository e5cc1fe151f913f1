#include "side_by_side.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "engine/generation_reply.h"
#include "engine/kelvora_vision_engine_private.h"
#include "engine_test_peer.h"
#include "literal_reply_handler.h"

namespace {

using ai_engine::gen_ai::vision::ImageGenerationResult;

// An engine whose host callback records every delivery.
struct Side {
    explicit Side(const RunOptions& options) : throwOnDelivery(options.throwOnDelivery)
    {
        KelvoraVisionEngineTestPeer::seedImageNumber(engine, options.imageNumber);
        engine.setGenerationResultCallback([this](const ImageGenerationResult& result) {
            if (deliveries++ == throwOnDelivery) {
                throw std::runtime_error("host callback failed");
            }
            delivered.push_back(result);
        });
    }

    KelvoraVisionEnginePrivate engine;
    std::vector<ImageGenerationResult> delivered;
    int throwOnDelivery;
    int deliveries = 0;
};

template <typename T>
void differs(std::ostringstream& out, const char* what, const T& expected, const T& actual)
{
    if (!(expected == actual)) {
        out << what << ": expected " << expected << ", got " << actual << "; ";
    }
}

void differsText(std::ostringstream& out, const char* what, const std::string& expected,
                 const std::string& actual)
{
    if (expected != actual) {
        out << what << ": expected " << excerpt(expected) << " (" << expected.size() << " bytes), got "
            << excerpt(actual) << " (" << actual.size() << " bytes); ";
    }
}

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

std::string excerpt(const std::string& text, std::size_t limit)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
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

std::string compareSideBySide(const std::vector<std::string>& pieces, const RunOptions& options)
{
    // Heap-allocated: each holds a whole engine.
    auto literal = std::make_unique<Side>(options);
    auto incremental = std::make_unique<Side>(options);
    LiteralReplyHandler reference(literal->engine);
    GenerationReply reply(incremental->engine);
    reference.replyBuffer = options.bufferBefore;
    reply.replyBuffer = options.bufferBefore;

    std::size_t offset = 0;
    for (std::size_t call = 0; call < pieces.size(); ++call) {
        const std::string& piece = pieces[call];
        if (static_cast<int>(call) == options.stopBeforeCall) {
            literal->engine.stopRequested = true;
            incremental->engine.stopRequested = true;
        }
        // Where the engine's scanner gives up, the model is told so and
        // expects the transfer to end as malformed.
        const bool followedBefore = !reply.scannerGaveUp;
        const bool actual = writePrompt2ImageResult(piece, reinterpret_cast<std::intptr_t>(&reply));
        const bool gaveUpHere = followedBefore && reply.scannerGaveUp;
        const bool plausibleGiveUp = !gaveUpHere || mayBeUnfollowable(reference.replyBuffer + piece);
        const bool expected = gaveUpHere ? reference.writeUnfollowable(piece) : reference.write(piece);

        std::ostringstream out;
        if (!plausibleGiveUp) {
            out << "the engine gave up on a reply its scanner should follow; ";
        }
        differs(out, "return", expected, actual);
        differsText(out, "replyBuffer", reference.replyBuffer, reply.replyBuffer);
        differsText(out, "lastError.module", literal->engine.lastError.module,
                    incremental->engine.lastError.module);
        differs(out, "lastError.code", literal->engine.lastError.code, incremental->engine.lastError.code);
        differsText(out, "lastError.message", literal->engine.lastError.message,
                    incremental->engine.lastError.message);
        differs(out, "errorReported", reference.errorReported, reply.errorReported);
        differs(out, "replyHandled", reference.replyHandled, reply.replyHandled);
        differs(out, "deliveries", literal->delivered.size(), incremental->delivered.size());
        for (std::size_t i = 0; i < literal->delivered.size() && i < incremental->delivered.size(); ++i) {
            const std::string record = recordDifference(literal->delivered[i], incremental->delivered[i]);
            if (!record.empty()) {
                out << "delivery " << i << ": " << record;
            }
        }
        if (options.expectScannerExact && reply.scannerGaveUp) {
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
    }
    if (options.expectGiveUp && !reply.scannerGaveUp) {
        return "the engine never gave up on a reply its scanner cannot follow";
    }
    return {};
}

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

std::vector<std::string> splitAt(const std::string& text, std::size_t at)
{
    return {text.substr(0, at), text.substr(at)};
}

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
