// The stand-in's answer to each verdict of the request checks.
#include "standard_reply.h"

#include "prompt_image.h"
#include "reply_builders.h"

namespace kelvora_standin {

namespace {

// Maps the verdict of the request checks to a reply script. Each failed verdict returns through
// refusal, which takes neither the piece size nor the pause, so only the image is paced by the
// caller's settings.
ScriptedReply refusal(int status, const std::string& body, std::string note)
{
    ScriptedReply reply;
    reply.status = status;
    reply.steps = pieces(body, 0);
    reply.note = std::move(note);
    return reply;
}

// Puts the separator only between entries: two problems a and b give "a; b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& problems)
{
    std::string text;
    for (const auto& problem : problems) text += (text.empty() ? "" : "; ") + problem;
    return text;
}

}  // namespace

ScriptedReply standardReply(const ReceivedRequest& request, std::size_t pieceSize,
                            std::chrono::milliseconds piecePause)
{
    switch (request.verdict) {
        case Verdict::NoRoute:
            return refusal(404, rejectionReply(kNoRouteRejection), "no route");
        case Verdict::BadDate:
            return refusal(401, rejectionReply(kDateRejection), "bad date");
        case Verdict::BadSignature:
            return refusal(401, rejectionReply(kSignatureRejection), "bad signature");
        case Verdict::BadRequest:
            // Errors in the body or size travel with HTTP status 200 and are told apart by the
            // code inside the reply, unlike the 401 and 404 refusals above.
            return refusal(
                200, serviceErrorReply(kInvalidParameterCode, "invalid request: " + joined(request.problems)),
                "10003 bad request");
        case Verdict::UnsupportedSize:
            return refusal(200, serviceErrorReply(kInvalidParameterCode, joined(request.problems)),
                           "10003 unsupported size");
        case Verdict::Valid:
            break;
    }
    ScriptedReply reply;
    reply.steps =
        pieces(imageReply({renderPromptImage(request.prompt, request.width, request.height, FIF_PNG)}),
               pieceSize, piecePause);
    // The request log prints this note; a reply without one is logged as scripted.
    reply.note = "image " + std::to_string(request.width) + "x" + std::to_string(request.height);
    return reply;
}

}  // namespace kelvora_standin
