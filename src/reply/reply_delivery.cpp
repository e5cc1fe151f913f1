// Handing a reply's verdict to the host: the images one by one, a service error as error
// results and one escaped error line, every other verdict as the run's error.
#include "reply/reply_delivery.h"

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "base/engine_error.h"
#include "base/log_error_line.h"
#include "reply/image_result.h"
#include "reply/log_text.h"
#include "service/kelvora_vision_server_error.h"

namespace kelvora {

namespace {

// The ceiling's size in the words of its error message.
std::string ceilingText(std::size_t ceiling)
{
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (ceiling % kMiB == 0) {
        return std::to_string(ceiling / kMiB) + " MiB";
    }
    return std::to_string(ceiling) + " bytes";
}

ReplyOutcome failure(std::int32_t code, std::string message)
{
    return {false, engineError(code, std::move(message))};
}

ReplyOutcome noReply(long httpStatus)
{
    return failure(1, "No image reply from the service (HTTP " + std::to_string(httpStatus) + ")");
}

// What the run reports when the reply handling itself fails (memory, say).
ReplyOutcome handlingFailed(const std::exception* e)
{
    try {
        return failure(
            1, e != nullptr ? std::string("Reply handling failed: ") + e->what() : "Reply handling failed");
    } catch (...) {
        return {false, unexpectedEngineFailure()};
    }
}

// Runs one step of the reply handling: reading, judging, delivering. Whatever
// it throws becomes the run's failure; nothing unwinds into curl.
template <typename Step>
std::optional<ReplyOutcome> guarded(Step step)
{
    try {
        return step();
    } catch (const std::exception& e) {
        return handlingFailed(&e);
    } catch (...) {
        return handlingFailed(nullptr);
    }
}

}  // namespace

ReplyDelivery::ReplyDelivery(ReplyHost& host, Terms terms)
    : host_(host), terms_(std::move(terms)), reader_(terms_.replyCeiling)
{
}

bool ReplyDelivery::handlePiece(std::string_view piece)
{
    if (outcome_ || reader_.judged()) {
        return false;
    }
    if (host_.stopPending()) {
        stopped_ = true;
        return false;
    }
    outcome_ = guarded([&] {
        ReplyVerdict verdict = reader_.read(piece);
        return deliver(verdict);
    });
    // A closed object that is no image reply is judged too, but its outcome
    // names the HTTP status, which end() is given.
    return !outcome_ && !reader_.judged();
}

std::optional<ReplyOutcome> ReplyDelivery::end(bool transferFailed, long httpStatus)
{
    if (!outcome_ && !(transferFailed && reader_.received() == 0)) {
        outcome_ = guarded([&]() -> std::optional<ReplyOutcome> {
            ReplyVerdict verdict = reader_.finish();
            const std::optional<ReplyOutcome> delivered = deliver(verdict);
            return delivered ? delivered : noReply(httpStatus);
        });
    }
    return outcome_;
}

std::optional<ReplyOutcome> ReplyDelivery::deliver(ReplyVerdict& verdict)
{
    switch (verdict.kind) {
        case ReplyVerdict::Kind::Images:
            return deliverImages(verdict);
        case ReplyVerdict::Kind::ServiceError:
            return deliverServiceError(verdict);
        case ReplyVerdict::Kind::Rejection:
            return failure(verdict.code, std::move(verdict.text));
        case ReplyVerdict::Kind::Malformed:
            return failure(1, "The service's reply was malformed");
        case ReplyVerdict::Kind::Incomplete:
            return failure(105, "Incomplete image data");
        case ReplyVerdict::Kind::TooLarge:
            return failure(1, "The service's reply exceeds " + ceilingText(terms_.replyCeiling));
        case ReplyVerdict::Kind::NoReply:
        case ReplyVerdict::Kind::MoreNeeded:
        case ReplyVerdict::Kind::AlreadyJudged:
            break;
    }
    return std::nullopt;
}

ReplyOutcome ReplyDelivery::deliverImages(ReplyVerdict& verdict)
{
    if (!host_.takeResult()) {
        stopped_ = true;
        return {true, noEngineError()};
    }
    const int total = static_cast<int>(verdict.contents.size());
    for (int i = 0; i < total; ++i) {
        if (!host_.deliverResult(imageResult(std::move(verdict.contents[static_cast<std::size_t>(i)]),
                                             terms_.displayName, i, total))) {
            return failure(1, "The result callback threw while an image was delivered");
        }
    }
    return {true, noEngineError()};
}

ReplyOutcome ReplyDelivery::deliverServiceError(const ReplyVerdict& verdict)
{
    if (!host_.takeResult()) {
        stopped_ = true;
        return {true, noEngineError()};
    }
    // The line shows the text escaped and cut; the error keeps it exactly.
    logErrorLine("kelvora text2image failed:", kelvora_vision_log::escapedForLog(verdict.text));
    const ai_engine::EngineError error =
        engineError(kelvora_vision_server_error::convertErrorCode(verdict.code), verdict.text);
    if (!host_.deliverErrorForEachImage(error, terms_.requestedImages)) {
        // As for an image: the run fails, with the error left unreported so
        // that the run returns this one.
        return failure(1, "The result callback threw while an error was delivered");
    }
    return {true, error};
}

}  // namespace kelvora
