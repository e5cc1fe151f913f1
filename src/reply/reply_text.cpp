// ReplyText: appending into fixed blocks, and the one copy that puts them together.
#include "reply/reply_text.h"

#include <algorithm>
#include <utility>

namespace kelvora {

namespace {

// The smallest block: a few of curl's pieces.
constexpr std::size_t kMinBlock = std::size_t{64} << 10;
// A new block holds an eighth of the text so far, so the blocks are few and
// the last one's unused room is a small part of the whole.
constexpr std::size_t kGrowthDivisor = 8;

}  // namespace

void ReplyText::reserve(std::size_t bytes)
{
    if (size_ == 0 && rest_.empty()) {
        first_.reserve(bytes);
    }
}

std::string& ReplyText::openBlock(std::size_t wanted)
{
    std::string& last = rest_.empty() ? first_ : rest_.back();
    if (last.size() < last.capacity()) {
        return last;
    }
    std::string block;
    block.reserve(std::max({kMinBlock, size_ / kGrowthDivisor, wanted}));
    rest_.push_back(std::move(block));
    return rest_.back();
}

void ReplyText::append(const char* data, std::size_t size)
{
    while (size > 0) {
        std::string& block = openBlock(size);
        const std::size_t room = std::min(size, block.capacity() - block.size());
        block.append(data, room);
        data += room;
        size -= room;
        size_ += room;
    }
}

std::size_t ReplyText::held() const
{
    std::size_t room = first_.capacity();
    for (const std::string& block : rest_) {
        room += block.capacity();
    }
    return room;
}

std::string ReplyText::take()
{
    if (rest_.empty()) {
        std::string whole = std::move(first_);
        clear();
        return whole;
    }
    std::string whole;
    whole.reserve(size_);
    whole.append(first_);
    std::string().swap(first_);
    for (std::string& block : rest_) {
        whole.append(block);
        std::string().swap(block);
    }
    clear();
    return whole;
}

void ReplyText::clear()
{
    std::string().swap(first_);
    std::vector<std::string>().swap(rest_);
    size_ = 0;
}

}  // namespace kelvora
