// Base64 encoding through OpenSSL's BIO chain, on one line.
#include "service/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>

namespace kelvora_vision_util {

namespace {

struct BioChainFree {
    void operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioChainFree>;

}  // namespace

std::string base64Encode(const std::string& bytes)
{
    try {
        BioPtr chain(BIO_new(BIO_f_base64()));
        BioPtr sink(BIO_new(BIO_s_mem()));
        if (!chain || !sink) {
            return {};
        }
        // One line however long the input: the text ends up in a URL parameter and
        // in JSON strings, where a line break does not belong.
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
        BIO_push(chain.get(), sink.get());
        BIO* const memory = sink.release();  // owned by the chain from here on

        // The text is taken out of the memory sink as it is produced, into a
        // string sized for it once: a 3 MB image is encoded without the sink
        // growing to twice the output and being copied at the end.
        std::string encoded;
        encoded.reserve((bytes.size() + 2) / 3 * 4);
        char chunk[16384];
        const auto drain = [&] {
            int read = 0;
            while ((read = BIO_read(memory, chunk, sizeof chunk)) > 0) {
                encoded.append(chunk, static_cast<std::size_t>(read));
            }
        };

        constexpr std::size_t kSlice = 3 * sizeof chunk;
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const std::size_t slice = std::min(kSlice, bytes.size() - offset);
            const int written = BIO_write(chain.get(), bytes.data() + offset, static_cast<int>(slice));
            if (written <= 0) {
                return {};
            }
            offset += static_cast<std::size_t>(written);
            drain();
        }
        if (BIO_flush(chain.get()) != 1) {
            return {};
        }
        drain();
        return encoded;
    } catch (const std::exception&) {
        // Only allocation can fail here; callers have no error path.
        return {};
    }
}

}  // namespace kelvora_vision_util
