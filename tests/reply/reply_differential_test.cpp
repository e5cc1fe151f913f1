// The engine's reply path against the reference model, and against itself in one piece, for
// corpora of replies under many splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "base/log_error_line.h"
#include "reply_corpus.h"
#include "side_by_side.h"

// The engine's incremental reply handling against the literal one: same
// pieces, same results after every call and at the end, for corpora of
// replies under many splits; and for every split, the same deliveries and
// outcome as the reply in one piece.

namespace {

// Bytes the literal handling may re-parse in one run; it parses the whole text
// for every piece, so small pieces are only affordable for small replies.
constexpr double kParseBudget = 24.0 * 1024 * 1024;
constexpr std::size_t kMaxPieces = 1000;
constexpr int kMaxFailuresPerTest = 5;

class ReplyDifferential : public testing::Test {
protected:
    void SetUp() override
    {
        // Both sides log service errors and throwing callbacks; the lines are
        // the same and only clutter the output.
        kelvora_vision_log::engineLogger().level = 0;
    }
    void TearDown() override
    {
        kelvora_vision_log::engineLogger().level = 1;
        // An empty corpus would compare nothing and pass.
        EXPECT_GT(runs_, 0) << "no reply was compared";
    }

    void expectSame(const std::string& name, const std::vector<std::string>& pieces,
                    const RunOptions& options = {})
    {
        ++runs_;
        if (failures_ >= kMaxFailuresPerTest) {
            return;
        }
        const std::string difference = compareSideBySide(pieces, options);
        if (!difference.empty()) {
            ++failures_;
            ADD_FAILURE() << name << ": " << difference;
        }
    }

    // The text in one piece and under `count` seeded random splits of 1 byte
    // up to 20 KB, each split as fine as the literal handling can afford:
    // it parses the whole text for every piece.
    void expectSameUnderSplits(const CorpusEntry& entry, unsigned seed, int count, RunOptions options = {},
                               double budget = kParseBudget, std::size_t maxPieces = kMaxPieces)
    {
        expectSame(entry.name + " in one piece", {entry.text}, options);
        static const std::size_t kScales[] = {1, 3, 16, 100, 1000, 5000, 20480};
        std::mt19937 random(seed);
        const double size = static_cast<double>(entry.text.size());
        for (int i = 0; i < count; ++i) {
            std::size_t scale = kScales[std::uniform_int_distribution<std::size_t>(0, 6)(random)];
            while (scale < 20480 &&
                   (size * size / static_cast<double>(scale + 1) > budget ||
                    2 * size / static_cast<double>(scale + 1) > static_cast<double>(maxPieces))) {
                scale = *std::upper_bound(std::begin(kScales), std::end(kScales), scale);
            }
            expectSame(entry.name + " split " + std::to_string(i) + " (seed " + std::to_string(seed) +
                           ", pieces up to " + std::to_string(scale) + " bytes)",
                       splitRandomly(entry.text, random, scale), options);
        }
    }

    int runs_ = 0;
    int failures_ = 0;
};

TEST_F(ReplyDifferential, ServiceRepliesUnderRandomSplits)
{
    unsigned seed = 1;
    for (const CorpusEntry& entry : serviceReplies()) {
        RunOptions options;
        options.expectScannerExact = true;  // real replies never need the slow path
        expectSameUnderSplits(entry, seed++, 10, options);
    }
}

TEST_F(ReplyDifferential, SmallRepliesSplitAtEveryPositionAndTruncated)
{
    for (const CorpusEntry& entry : smallServiceReplies()) {
        for (std::size_t at = 0; at <= entry.text.size(); ++at) {
            expectSame(entry.name + " split at " + std::to_string(at), splitAt(entry.text, at));
            expectSame(entry.name + " truncated to " + std::to_string(at),
                       splitEvery(entry.text.substr(0, at), 5));
        }
        expectSame(entry.name + " byte by byte", splitEvery(entry.text, 1));
    }
}

TEST_F(ReplyDifferential, OddReplies)
{
    unsigned seed = 100;
    for (const CorpusEntry& entry : oddReplies()) {
        expectSameUnderSplits(entry, seed++, 6);
        if (entry.text.size() <= 400) {
            expectSame(entry.name + " byte by byte", splitEvery(entry.text, 1));
        }
    }
}

TEST_F(ReplyDifferential, UnfollowableRepliesEndAsMalformedWhereTheScannerGivesUp)
{
    unsigned seed = 200;
    for (const CorpusEntry& entry : unfollowableReplies()) {
        RunOptions options;
        options.expectGiveUp = true;
        expectSameUnderSplits(entry, seed++, 8, options);
        expectSame(entry.name + " byte by byte", splitEvery(entry.text, 1), options);
    }
}

TEST_F(ReplyDifferential, DeeplyNestedReplies)
{
    unsigned seed = 300;
    for (const CorpusEntry& entry : deeplyNestedReplies()) {
        // jsoncpp is slow on deep nesting and the literal handling parses
        // every piece, so these get coarser splits.
        expectSameUnderSplits(entry, seed++, 2, {}, kParseBudget, 40);
    }
}

TEST_F(ReplyDifferential, MutatedReplies)
{
    std::vector<CorpusEntry> bases = smallServiceReplies();
    for (const CorpusEntry& entry : oddReplies()) {
        if (entry.text.size() < 2000) {
            bases.push_back(entry);
        }
    }
    std::mt19937 random(2024);
    for (int i = 0; i < 2500; ++i) {
        const CorpusEntry& base = bases[static_cast<std::size_t>(i) % bases.size()];
        const CorpusEntry mutant{base.name + " mutant " + std::to_string(i), mutate(base.text, random)};
        expectSame(
            mutant.name + " (" + excerpt(mutant.text, 120) + ")",
            splitRandomly(mutant.text, random, std::uniform_int_distribution<std::size_t>(1, 64)(random)));
        expectSame(mutant.name + " in one piece", {mutant.text});
    }
}

TEST_F(ReplyDifferential, GeneratedDocuments)
{
    std::mt19937 random(77);
    for (int i = 0; i < 2000; ++i) {
        const std::string text = randomDocument(random);
        const std::string name = "document " + std::to_string(i) + " (" + excerpt(text, 200) + ")";
        expectSame(name,
                   splitRandomly(text, random, std::uniform_int_distribution<std::size_t>(8, 400)(random)));
        expectSame(name + " in one piece", {text});
    }
}

TEST_F(ReplyDifferential, StopsThrowingCallbacksAndBatchSizes)
{
    std::vector<CorpusEntry> entries = smallServiceReplies();
    for (const CorpusEntry& entry : serviceReplies()) {
        if (entry.text.size() < 40000) {
            entries.push_back(entry);
        }
    }
    std::mt19937 random(9);
    for (const CorpusEntry& entry : entries) {
        for (int round = 0; round < 8; ++round) {
            const std::vector<std::string> pieces = splitRandomly(
                entry.text, random, std::uniform_int_distribution<std::size_t>(1, 2000)(random));
            RunOptions options;
            options.imageNumber = std::uniform_int_distribution<int>(-1, 3)(random);
            options.stopBeforeCall =
                std::uniform_int_distribution<int>(-1, static_cast<int>(pieces.size()))(random);
            options.throwOnDelivery = std::uniform_int_distribution<int>(-1, 2)(random);
            expectSame(entry.name + " round " + std::to_string(round) + " (images " +
                           std::to_string(options.imageNumber) + ", stop before call " +
                           std::to_string(options.stopBeforeCall) + ", callback throws on delivery " +
                           std::to_string(options.throwOnDelivery) + ")",
                       pieces, options);
        }
    }
}

TEST_F(ReplyDifferential, TheCeilingIsJudgedOnTheTotalReceived)
{
    std::mt19937 random(31);
    std::vector<CorpusEntry> entries = smallServiceReplies();
    for (const CorpusEntry& entry : oddReplies()) {
        if (entry.text.size() < 2000) {
            entries.push_back(entry);
        }
    }
    for (const CorpusEntry& entry : entries) {
        for (int round = 0; round < 6; ++round) {
            RunOptions options;
            // Below, at and above the reply's own size.
            const long long size = static_cast<long long>(entry.text.size());
            options.ceiling = static_cast<std::size_t>(
                std::max(1LL, size + std::uniform_int_distribution<long long>(-12, 4)(random)));
            expectSame(entry.name + " under a ceiling of " + std::to_string(options.ceiling),
                       splitRandomly(entry.text, random, 16), options);
        }
    }
}

// The room set aside for the text, from an announced length that is right,
// too short or too long, changes nothing the reader answers.
TEST_F(ReplyDifferential, RoomSetAsideForTheTextChangesNothing)
{
    std::mt19937 random(37);
    std::vector<CorpusEntry> entries = smallServiceReplies();
    for (const CorpusEntry& entry : oddReplies()) {
        if (entry.text.size() < 4000) {
            entries.push_back(entry);
        }
    }
    for (const CorpusEntry& entry : entries) {
        const std::size_t size = entry.text.size();
        if (size == 0) {
            continue;
        }
        for (const std::size_t reserve : {std::size_t{1}, size / 2, size - 1, size, size + 1, 2 * size}) {
            RunOptions options;
            options.reserve = reserve;
            expectSame(entry.name + " with room for " + std::to_string(reserve) + " bytes",
                       splitRandomly(entry.text, random, 100), options);
        }
    }
}

}  // namespace
