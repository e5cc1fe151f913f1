// The reply handling: each received piece judged, images delivered, service errors and
// gateway refusals reported through the result callback.
#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "engine/generation_reply.h"
#include "engine/kelvora_vision_engine_private.h"
#include "engine/log_error_line.h"
#include "engine/log_text.h"
#include "engine/reply_scanner.h"
#include "engine/reply_value_count.h"
#include "image/image_loader.h"
#include "service/base64.h"
#include "service/json_parse.h"
#include "service/kelvora_vision_server_error.h"

// Every piece is judged by what a lenient parse of the whole reply so far
// would show. Parsing it anew for every piece costs the square of the reply
// size, so the scanner follows the text as it arrives and the real parse runs
// only where its result is needed: when the text may be complete ("}}}") and
// when a top-level "message" appears; either ends the reply. A reply the
// scanner cannot follow is ended as malformed, never parsed piece by piece,
// so that no reply costs more than linear time.

namespace {

constexpr const char* kDateRejection = "a valid date or x-date header is required";

bool endsWithClosingBraces(const std::string& text)
{
    return text.size() >= 3 && text.compare(text.size() - 3, 3, "}}}") == 0;
}

void releaseString(std::string& text) { std::string().swap(text); }

// Thrown for a reply whose parse tree would be many times its size.
struct TooManyValues {};

// Every parse in the reply handling goes through these two, which count what
// they hand the parser.
Json::Value parseCounted(GenerationReply& reply, const std::string& text)
{
    if (exceedsValueCount(text)) {
        throw TooManyValues();
    }
    reply.parsedBytes += text.size();
    return kelvora_vision_util::formatJsonFromString(text);
}

std::int32_t parseErrorCodeCounted(GenerationReply& reply, const std::string& piece)
{
    reply.parsedBytes += piece.size();
    return kelvora_vision_server_error::parseErrorCode(piece);
}

// The reply text parsed with its long string values left empty, so that the
// parse touches a few hundred bytes instead of megabytes of base64. The
// scanner vouches that those strings are complete and free of escapes, so
// their values are exactly their bytes in the reply text.
class CompactReply {
public:
    CompactReply(GenerationReply& reply, const std::string& text, const ReplyScanner& scanner)
    {
        const std::vector<ReplyScanner::StringSpan>& spans = scanner.longStrings();
        std::size_t omittedBytes = 0;
        for (const ReplyScanner::StringSpan& span : spans) {
            omittedBytes += span.close - span.open - 1;
        }
        // jsoncpp counts offsets after a byte order mark it skipped.
        const std::size_t base = scanner.skippedBom() ? 3 : 0;
        std::string compact;
        compact.reserve(text.size() - omittedBytes);
        std::size_t from = 0;
        omitted_.reserve(spans.size());
        for (const ReplyScanner::StringSpan& span : spans) {
            compact.append(text, from, span.open + 1 - from);
            omitted_.push_back({static_cast<std::ptrdiff_t>(compact.size() - 1 - base), span});
            from = span.close;
        }
        compact.append(text, from, std::string::npos);
        root_ = parseCounted(reply, compact);
    }

    const Json::Value& root() const { return root_; }

    // The span in the reply text of a string value left out of the parse, or
    // nullptr for any other value.
    const ReplyScanner::StringSpan* omittedSpan(const Json::Value& value) const
    {
        if (!value.isString()) {
            return nullptr;
        }
        const std::ptrdiff_t start = value.getOffsetStart();
        const auto entry = std::lower_bound(
            omitted_.begin(), omitted_.end(), start,
            [](const Omitted& omitted, std::ptrdiff_t offset) { return omitted.first < offset; });
        const char* begin = nullptr;
        const char* end = nullptr;
        if (entry == omitted_.end() || entry->first != start || !value.getString(&begin, &end) ||
            begin != end) {
            return nullptr;
        }
        return &entry->second;
    }

private:
    using Omitted = std::pair<std::ptrdiff_t, ReplyScanner::StringSpan>;

    Json::Value root_;
    std::vector<Omitted> omitted_;  // by offset in the compact text
};

// A complete reply whose list of images holds an entry that is no object.
struct EntryIsNoObject : std::exception {
    const char* what() const noexcept override { return "an image entry is no object"; }
};

// The "content" values of a complete reply, found with jsoncpp's own
// accessors so that whatever they accept is accepted; they throw on members
// of the wrong type, which the caller reports as a malformed reply. An entry
// that is null would pass them (members of null read as null) and come out
// as an empty image: it is refused like any other entry that is no object.
std::vector<const Json::Value*> contentValues(const Json::Value& root)
{
    const Json::Value& text = root["payload"]["choices"]["text"];
    std::vector<const Json::Value*> values;
    const Json::ArrayIndex count = text.size();
    values.reserve(count);
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value& entry = text[i];
        if (!entry.isObject()) {
            throw EntryIsNoObject();
        }
        values.push_back(&entry["content"]);
    }
    return values;
}

// The base64 contents of a complete reply parsed as a whole.
std::vector<std::string> imageContents(const Json::Value& root, std::string&)
{
    std::vector<std::string> contents;
    for (const Json::Value* value : contentValues(root)) {
        contents.push_back(value->asString());
    }
    return contents;
}

// The base64 contents of a complete reply parsed without its long strings.
// The longest content taken from the reply text becomes the reply buffer
// itself, cut down in place: an image of many megabytes is never copied.
std::vector<std::string> imageContents(const CompactReply& compact, std::string& buffer)
{
    const std::vector<const Json::Value*> values = contentValues(compact.root());
    std::vector<std::string> contents(values.size());
    std::vector<const ReplyScanner::StringSpan*> spans(values.size());
    std::size_t longest = values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
        spans[i] = compact.omittedSpan(*values[i]);
        if (spans[i] == nullptr) {
            contents[i] = values[i]->asString();
        } else if (longest == values.size() ||
                   spans[i]->close - spans[i]->open > spans[longest]->close - spans[longest]->open) {
            longest = i;
        }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (spans[i] != nullptr && i != longest) {
            contents[i] = buffer.substr(spans[i]->open + 1, spans[i]->close - spans[i]->open - 1);
        }
    }
    if (longest != values.size()) {
        const ReplyScanner::StringSpan span = *spans[longest];
        buffer.resize(span.close);
        buffer.erase(0, span.open + 1);
        contents[longest].swap(buffer);
    }
    return contents;
}

bool malformedReply(KelvoraVisionEnginePrivate& engine)
{
    engine.lastError = engineError(1, "The service's reply was malformed");
    return false;
}

bool deliverImages(GenerationReply& reply, std::vector<std::string>& contents)
{
    KelvoraVisionEnginePrivate& engine = reply.engine;
    const int total = static_cast<int>(contents.size());
    for (int i = 0; i < total; ++i) {
        std::string& content = contents[static_cast<std::size_t>(i)];
        std::string bytes = kelvora_vision_util::base64Decode(content);
        releaseString(content);
        const vision::image_loader::ImageInfo info = vision::image_loader::getImageInfoFromData(
            reinterpret_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
        ai_engine::gen_ai::vision::ImageGenerationResult result;
        result.success = true;
        result.error = noEngineError();
        result.modelName = engine.displayName();
        result.width = info.width;
        result.height = info.height;
        result.index = i;
        result.total = total;
        result.format = info.format;
        result.imageData = kelvora_vision_util::base64Encode(bytes);
        releaseString(bytes);
        if (!engine.deliver(result)) {
            engine.lastError = engineError(1, "The result callback threw while an image was delivered");
            return false;
        }
    }
    engine.lastError = noEngineError();
    reply.replyHandled = true;
    return true;
}

// A call that ends with false before a reply is complete leaves the buffer as
// it found it.
void restoreBuffer(GenerationReply& reply, std::size_t kept)
{
    reply.replyBuffer.resize(kept);
    reply.scanner.invalidate();
}

bool serviceError(GenerationReply& reply, const std::string& data, std::int32_t serviceCode, std::size_t kept)
{
    restoreBuffer(reply, kept);
    KelvoraVisionEnginePrivate& engine = reply.engine;
    // The line shows the text escaped and cut; the error keeps it exactly.
    logErrorLine("kelvora text2image failed:", kelvora_vision_log::escapedForLog(data));
    engine.lastError = engineError(kelvora_vision_server_error::convertErrorCode(serviceCode), data);
    if (!engine.runCallbackWithError(engine.lastError, engine.requestedImageNumber(),
                                     engine.requestedImageNumber())) {
        // As for an image: the transfer ends and the run fails, with the
        // error left unreported so that the run returns this one.
        engine.lastError = engineError(1, "The result callback threw while an error was delivered");
        return false;
    }
    reply.errorReported = true;
    return false;
}

bool rejection(GenerationReply& reply, const Json::Value& message, std::size_t kept)
{
    KelvoraVisionEnginePrivate& engine = reply.engine;
    if (message.isObject() || message.isArray()) {
        restoreBuffer(reply, kept);
        return malformedReply(engine);
    }
    const std::int32_t code = reply.replyBuffer.find(kDateRejection) != std::string::npos ? 12 : 2;
    engine.lastError = engineError(code, message.asString());
    restoreBuffer(reply, kept);
    return false;
}

template <typename Parsed>
bool completeReply(GenerationReply& reply, const Parsed& parsed)
{
    std::vector<std::string> contents;
    bool malformed = false;
    try {
        contents = imageContents(parsed, reply.replyBuffer);
    } catch (const Json::Exception&) {
        malformed = true;
    } catch (const EntryIsNoObject&) {
        malformed = true;
    }
    // The contents are out of the buffer by now; a reply of many megabytes
    // need not stay around while its images are decoded.
    releaseString(reply.replyBuffer);
    reply.scanner.reset();
    if (malformed) {
        return malformedReply(reply.engine);
    }
    return deliverImages(reply, contents);
}

// What follows once the combined text is known to parse as an object and the
// piece carries no service error. `root` is the full parse of the buffer,
// which holds the combined text.
bool finishWithRoot(GenerationReply& reply, const Json::Value& root, std::size_t kept)
{
    if (root.isMember("message")) {
        return rejection(reply, root["message"], kept);
    }
    if (!endsWithClosingBraces(reply.replyBuffer)) {
        reply.engine.lastError = engineError(105, "Incomplete image data");
        return true;
    }
    return completeReply(reply, root);
}

// The scanner cannot follow the reply: judging it would take a full parse for
// every later piece. The transfer ends as malformed, the buffer as it was.
bool unfollowableReply(GenerationReply& reply, std::size_t kept)
{
    restoreBuffer(reply, kept);
    reply.scannerGaveUp = true;
    return malformedReply(reply.engine);
}

// The full parse, taken where the scanner says the result has more to show
// than it can tell. Should the two ever disagree on the root or on a
// "message" the scanner saw, the scanner cannot be trusted with the rest of
// this reply.
bool finishWithFullParse(GenerationReply& reply, std::size_t kept, bool expectMessage)
{
    const Json::Value root = parseCounted(reply, reply.replyBuffer);
    if (!root.isObject() || (expectMessage && !root.isMember("message"))) {
        reply.scanner.giveUp();
        return unfollowableReply(reply, kept);
    }
    return finishWithRoot(reply, root, kept);
}

// The buffer already holds the combined text: the previous buffer followed by
// `data`, whose bytes start at `kept`.
bool handleCombined(GenerationReply& reply, const std::string& data, std::size_t kept)
{
    KelvoraVisionEnginePrivate& engine = reply.engine;
    reply.scanner.feed(data.data(), data.size());
    if (!reply.scanner.exact()) {
        return unfollowableReply(reply, kept);
    }

    if (reply.scanner.root() != ReplyScanner::Root::Object) {
        return true;
    }
    const std::int32_t serviceCode = parseErrorCodeCounted(reply, data);
    if (serviceCode != 0) {
        return serviceError(reply, data, serviceCode, kept);
    }
    if (reply.scanner.hasTopLevelMessage()) {
        return finishWithFullParse(reply, kept, true);
    }
    if (!endsWithClosingBraces(reply.replyBuffer)) {
        engine.lastError = engineError(105, "Incomplete image data");
        return true;
    }

    const CompactReply compact(reply, reply.replyBuffer, reply.scanner);
    if (!compact.root().isObject() || compact.root().isMember("message")) {
        return finishWithFullParse(reply, kept, false);
    }
    return completeReply(reply, compact);
}

bool handlePiece(GenerationReply& reply, const std::string& data)
{
    if (reply.engine.stopRequested.load()) {
        return false;
    }
    if (reply.scannerGaveUp) {
        // Only a caller that ignores the first refusal gets here.
        return malformedReply(reply.engine);
    }
    // The buffer takes the piece at once, so the combined text is never
    // copied; the endings that leave the buffer unchanged cut it back.
    const std::size_t kept = reply.replyBuffer.size();
    reply.scanner.catchUp(reply.replyBuffer);
    reply.replyBuffer += data;
    try {
        return handleCombined(reply, data, kept);
    } catch (...) {
        // Failing calls leave the buffer as they found it, unless the reply
        // was already taken as complete.
        if (reply.replyBuffer.size() >= kept) {
            restoreBuffer(reply, kept);
        }
        throw;
    }
}

}  // namespace

bool writePrompt2ImageResult(std::string data, std::intptr_t userdata)
{
    auto* reply = reinterpret_cast<GenerationReply*>(userdata);
    if (reply == nullptr) {
        return false;
    }
    // Called from inside curl: nothing may unwind out of here.
    try {
        return handlePiece(*reply, data);
    } catch (const TooManyValues&) {
        try {
            return malformedReply(reply->engine);
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            reply->engine.lastError = engineError(1, std::string("Reply handling failed: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            reply->engine.lastError = engineError(1, "Reply handling failed");
        } catch (...) {
        }
    }
    return false;
}
