// ReplyReader: pieces into one text, the moment of judgment, and the bounds on the total.
#include "reply/reply_reader.h"

#include <algorithm>

#include "reply/reply_judgment.h"

namespace kelvora {

namespace {

ReplyVerdict verdict(ReplyVerdict::Kind kind) { return ReplyVerdict{kind, {}, 0, {}}; }

}  // namespace

ReplyReader::ReplyReader(std::size_t ceiling, std::size_t valueLimit)
    : ceiling_(ceiling), scanner_(valueLimit)
{
}

void ReplyReader::reserve(std::size_t expectedBytes) { text_.reserve(std::min(expectedBytes, ceiling_)); }

ReplyVerdict ReplyReader::read(std::string_view piece)
{
    if (judged_) {
        return verdict(ReplyVerdict::Kind::AlreadyJudged);
    }
    const std::size_t taken = std::min(piece.size(), ceiling_ - received_);
    scanner_.feed(piece.data(), taken);
    if (scanner_.closed()) {
        // The reply ends inside this piece; the rest is not read.
        text_.append(piece.data(), scanner_.closedAt() - received_);
        received_ = scanner_.closedAt();
        return judge(true);
    }
    received_ += taken;
    if (scanner_.root() != ReplyScanner::Root::NotObject) {
        text_.append(piece.data(), taken);
    } else if (text_.size() != 0) {
        // A text that is no object is never judged by its bytes.
        text_.clear();
    }
    if (!scanner_.exact() || scanner_.overValueLimit()) {
        judged_ = true;
        return verdict(ReplyVerdict::Kind::Malformed);
    }
    if (taken < piece.size()) {
        judged_ = true;
        return verdict(ReplyVerdict::Kind::TooLarge);
    }
    return verdict(ReplyVerdict::Kind::MoreNeeded);
}

ReplyVerdict ReplyReader::finish()
{
    if (judged_) {
        return verdict(ReplyVerdict::Kind::AlreadyJudged);
    }
    if (scanner_.root() != ReplyScanner::Root::Object) {
        judged_ = true;
        return verdict(ReplyVerdict::Kind::NoReply);
    }
    return judge(false);
}

ReplyVerdict ReplyReader::judge(bool complete)
{
    judged_ = true;
    // The contents are cut out of this one string, so a reply of many
    // megabytes is not kept around while its images are decoded.
    std::string text = text_.take();
    return judgeReply(text, scanner_, complete, parsedBytes_);
}

}  // namespace kelvora
