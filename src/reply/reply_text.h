// ReplyText: the reply's text as it arrives, held once and never regrown.
#ifndef KELVORA_REPLY_REPLY_TEXT_H
#define KELVORA_REPLY_REPLY_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

namespace kelvora {

// Pieces of the reply appended in order. A text that grew by doubling would
// copy itself at every step and, at the last one, hold up to three times the
// reply; here the text goes into room set aside once (from a Content-Length)
// or into blocks of their own, each a fraction of what came before, and is
// put together once, when it is taken.
class ReplyText {
public:
    // Room for `bytes` of text in one block. Only before the first append.
    void reserve(std::size_t bytes);

    void append(const char* data, std::size_t size);

    std::size_t size() const { return size_; }
    // Bytes of room held: the text and the free room of its blocks.
    std::size_t held() const;

    // The whole text in one string of its exact size; the text is empty
    // afterwards. Each block is released as soon as it is copied, so the
    // copy never holds the reply twice.
    std::string take();

    // Releases everything.
    void clear();

private:
    // The block that takes the next bytes, with room for at least one.
    std::string& openBlock(std::size_t wanted);

    std::string first_;              // the reserved room, or the first block
    std::vector<std::string> rest_;  // the blocks after it, in order
    std::size_t size_ = 0;
};

}  // namespace kelvora

#endif  // KELVORA_REPLY_REPLY_TEXT_H
