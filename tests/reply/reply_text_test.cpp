// ReplyText: the text as it was appended, and room that grows by blocks, never by copying.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "reply/reply_text.h"

using kelvora::ReplyText;

namespace {

struct TextCase {
    const char* name;
    std::size_t size;
    std::size_t reserve;   // 0: none
    std::size_t maxPiece;  // pieces of 1 to maxPiece bytes
};

std::string noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text) {
        c = static_cast<char>(random());
    }
    return text;
}

TEST(ReplyText, HoldsTheTextOnceWhateverThePiecesAndTheRoomSetAside)
{
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::vector<TextCase> cases = {
        {"empty", 0, 0, 1},
        {"small, byte by byte", 3000, 0, 1},
        {"3 MiB in curl-sized pieces", 3 * kMiB, 0, 16384},
        {"3 MiB in one piece", 3 * kMiB, 0, 3 * kMiB},
        {"3 MiB, room for all of it", 3 * kMiB, 3 * kMiB, 16384},
        {"3 MiB, room for half", 3 * kMiB, 3 * kMiB / 2, 16384},
        {"3 MiB, room for twice as much", 3 * kMiB, 6 * kMiB, 16384},
        {"12 MiB in curl-sized pieces", 12 * kMiB, 0, 16384},
        {"12 MiB in uneven pieces", 12 * kMiB, 0, 300000},
    };
    for (const TextCase& c : cases) {
        const std::string text = noise(c.size, 5);
        std::mt19937 random(11);
        ReplyText held;
        held.reserve(c.reserve);
        std::size_t at = 0;
        std::size_t largestPiece = 0;
        while (at < text.size()) {
            const std::size_t piece =
                std::min(text.size() - at, std::uniform_int_distribution<std::size_t>(1, c.maxPiece)(random));
            largestPiece = std::max(largestPiece, piece);
            held.append(text.data() + at, piece);
            at += piece;
            ASSERT_EQ(held.size(), at) << c.name;
            // The room never runs far ahead of the text: the reserved room,
            // or the text and one block of at most an eighth of it (a whole
            // piece, for a piece larger than that).
            const std::size_t bound =
                std::max(c.reserve, at + std::max({std::size_t{64} << 10, at / 8, largestPiece}) + 64);
            ASSERT_LE(held.held(), bound) << c.name << " at " << at;
        }
        const std::string taken = held.take();
        EXPECT_TRUE(taken == text) << c.name;
        // The text is taken in one string of its size, or in the room set aside.
        EXPECT_LE(taken.capacity(), std::max(c.reserve, std::max<std::size_t>(text.size(), 15))) << c.name;
        EXPECT_EQ(held.size(), 0u) << c.name;
        EXPECT_EQ(held.held(), std::string().capacity()) << c.name;
    }
}

TEST(ReplyText, RoomSetAsideIsTheStringTakenWhenTheTextFits)
{
    const std::string text = noise(100000, 3);
    ReplyText held;
    held.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); at += 16384) {
        held.append(text.data() + at, std::min<std::size_t>(16384, text.size() - at));
    }
    EXPECT_EQ(held.held(), text.size());  // no block beside the room
    const std::string taken = held.take();
    EXPECT_EQ(taken, text);
    EXPECT_EQ(taken.capacity(), text.size());  // reserved once, never copied to grow
}

}  // namespace
