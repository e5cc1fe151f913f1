// The stand-in tests' libcurl client: one request, its reply and every body piece as it arrives.
#include "curl_client.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// Performs one blocking HTTP request with libcurl and gathers the outcome in a CurlReply. perform
// sets up the handle, then curl_easy_perform calls onHeader and onBody, which write through raw
// pointers into perform's local variables. Those variables, the option lists and the caller's
// request must therefore outlive the transfer. Setup failures of the handle or a list throw, while
// a failed transfer is reported through the reply's code and error text.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct Collected {
    CurlReply* reply;
    const CurlRequest* request;
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* collected = static_cast<Collected*>(user);
    // libcurl does not end the data with a NUL, so the length has to come from size * count.
    std::string piece(data, size * count);
    const bool goOn = !collected->request->onPiece || collected->request->onPiece(piece);
    // The piece is stored even when onPiece has just refused it, so an aborted reply still
    // includes the piece that ended it.
    collected->reply->pieces.push_back(std::move(piece));
    // Returning fewer bytes than were delivered makes libcurl stop with CURLE_WRITE_ERROR.
    return goOn ? size * count : 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The blank line that closes a header block is dropped; the status line arrives here too and
    // is kept.
    if (!line.empty()) static_cast<CurlReply*>(user)->headerLines.push_back(line);
    // The count is that of the raw line, not the trimmed one, since a smaller number would abort
    // the transfer.
    return size * count;
}

List toList(const std::vector<std::string>& items)
{
    List list;
    for (const auto& item : items) {
        curl_slist* grown = curl_slist_append(list.get(), item.c_str());
        // On failure the old list is untouched and still owned by list, so the throw frees it.
        if (!grown) throw std::runtime_error("curl_slist_append failed");
        // Appending to a non-empty list returns the same head. Without the release, reset would
        // free the very list it is about to keep.
        list.release();
        list.reset(grown);
    }
    return list;
}

}  // namespace

std::string CurlReply::body() const
{
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
}

CurlReply perform(const CurlRequest& request)
{
    static std::once_flag initialised;
    // Global setup runs once per process, even if several threads make their first request
    // together.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw std::runtime_error("curl_easy_init failed");
    CurlReply reply;
    Collected collected{&reply, &request};
    char error[CURL_ERROR_SIZE] = {};
    // libcurl keeps only the pointers to these lists, so they are held here until the transfer is
    // over.
    const List headers = toList(request.headers);
    const List resolve = toList(request.resolve);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    // Offer every encoding curl knows, as cpr does by default.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &reply);
    if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.c_str());
        // The explicit size lets a body contain NUL bytes; otherwise libcurl would measure it with
        // strlen. The body is not copied, so it stays in the caller's request.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    } else {
        // This changes only the method word, so request.body is not sent for methods other than
        // POST.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_blob ca{};
    if (!request.trustedCaPem.empty()) {
        ca.data = const_cast<char*>(request.trustedCaPem.data());
        ca.len = request.trustedCaPem.size();
        // With the copy flag libcurl takes its own copy of the certificates and does not rely on
        // this buffer afterwards.
        ca.flags = CURL_BLOB_COPY;
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    }
    reply.code = curl_easy_perform(e);
    reply.error = error;
    // The status stays 0 when no response arrived, for example after a refused connection.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}
