// The run's reply path (reader and delivery) fed a fuzzed reply cut into fuzzed pieces, with
// the stop flag and a throwing host callback driven by the input. The reply
// tests' side-by-side run checks every step and the outcome against the
// literal reply handling (it parses the whole text for every piece), so a
// faster reader that drifts from it is caught as well as a crash. Where the
// engine gives up on a reply it cannot follow, the model is told so and must
// agree on the malformed ending. Unless a stop cut it short, the same reply in
// one piece and cut again at pseudo-random points must come to the same
// deliveries and outcome.
//
// Input layout:
//   byte 0      callback mode: bits 0-1 throw nothing / std::runtime_error /
//               std::bad_alloc / an int; bits 2-7 the delivery that throws
//   byte 1      number of pieces n, 1 + byte % 48
//   n bytes     per piece: bit 7 the stop flag while it is handled, bits 0-6
//               its length (the last piece takes whatever is left)
//   the rest    the reply text

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log_error_line.h"
#include "side_by_side.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Service errors and throwing callbacks write error lines; keep the
    // fuzzer's output readable and fast.
    kelvora_vision_log::engineLogger().level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const int mode = data[0] & 3;
    const std::size_t count = 1 + data[1] % 48;
    if (size < 2 + count) {
        return 0;
    }
    const std::uint8_t* cuts = data + 2;
    const std::string reply(reinterpret_cast<const char*>(data + 2 + count), size - 2 - count);

    RunOptions options;
    if (mode != 0) {
        options.throwOnDelivery = data[0] >> 2;
        options.throwKind = mode == 1   ? HostThrow::runtimeError
                            : mode == 2 ? HostThrow::badAlloc
                                        : HostThrow::integer;
    }
    options.recutSeed = static_cast<unsigned>(size * 2654435761u) ^ data[0] ^ (data[1] << 8);

    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        options.stopDuring.push_back((cuts[i] & 0x80) != 0);
        const std::size_t wanted = i + 1 == count ? reply.size() - at : (cuts[i] & 0x7F);
        const std::size_t length = wanted < reply.size() - at ? wanted : reply.size() - at;
        pieces.push_back(reply.substr(at, length));
        at += length;
    }

    const std::string difference = compareSideBySide(pieces, options);
    if (!difference.empty()) {
        std::fprintf(stderr, "reply handler differs from the model: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
