// Compressed reply bodies, for a service that sends Content-Encoding: gzip whether or not the
// client asked for it.
#pragma once

#include "scripted_reply.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kelvora_standin {

// `text` as one gzip member.
std::string gzipped(const std::string& text);

// A gzip member, as steps, that inflates to `prefix` followed by `fill` bytes up to
// `inflatedSize` in all (rounded up to whole MiB, at least 3 MiB). Small on the wire (about
// 1 KiB per inflated MiB) and cheap to make: the compressed form of one MiB of `fill` is
// computed once and repeated.
std::vector<ReplyStep> gzipBomb(const std::string& prefix, char fill, std::size_t inflatedSize);

}  // namespace kelvora_standin
