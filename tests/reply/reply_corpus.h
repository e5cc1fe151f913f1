// The reply corpus: service replies, hand-made edge cases and generated documents that the
// reply tests feed to the engine and to the reference model alike.
#ifndef KELVORA_TESTS_REPLY_REPLY_CORPUS_H
#define KELVORA_TESTS_REPLY_REPLY_CORPUS_H

#include <random>
#include <string>
#include <vector>

struct CorpusEntry {
    std::string name;
    std::string text;
};

// Replies as the service sends them: images of several formats and sizes,
// service errors, rejections.
std::vector<CorpusEntry> serviceReplies();

// Small service replies, for splitting at every position.
std::vector<CorpusEntry> smallServiceReplies();

// Hand-made replies at the edges of the lenient parse: white space, comments
// and byte order marks before the root, late top-level "message", trailing
// bytes, texts that are no object, wrong member types, escapes, numbers.
std::vector<CorpusEntry> oddReplies();

// Replies the engine's scanner does not follow: a number of more than 400
// characters (in front of, inside and behind an image reply, in a service
// error's header, before a top-level "message"), a number past the largest
// double, and a comment after a member's value followed by anything but ',',
// '}' or another comment.
std::vector<CorpusEntry> unfollowableReplies();

// Nesting around the parser's stack limit, inside an object root and as root.
std::vector<CorpusEntry> deeplyNestedReplies();

// A random JSON-like document with the service's member names, occasional
// defects and varied endings.
std::string randomDocument(std::mt19937& random);

// `text` with one to three random byte edits.
std::string mutate(const std::string& text, std::mt19937& random);

#endif  // KELVORA_TESTS_REPLY_REPLY_CORPUS_H
