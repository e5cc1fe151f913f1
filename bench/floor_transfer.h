// The floor's transfer: the signed request any client of the service must send and the reply
// received into a string, on one libcurl handle, for the benchmarks that compare the engine
// with a client doing only the unavoidable work.
#ifndef KELVORA_BENCH_FLOOR_TRANSFER_H
#define KELVORA_BENCH_FLOOR_TRANSFER_H

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <utility>

#include "credentials.h"
#include "run/request_body.h"
#include "service/kelvora_vision_token.h"

class FloorTransfer {
public:
    // With `freshConnection` each transfer opens a connection of its own and closes it; the
    // handle's TLS session cache resumes the session. Either way a CA store read from the
    // bundle alone is cached, so a new connection does not parse the bundle again, as the
    // engine's.
    FloorTransfer(std::string endpoint, bool freshConnection, const std::string& prompt)
        : endpoint_(std::move(endpoint)), curl_(curl_easy_init())
    {
        curl_easy_setopt(curl_, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
        curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
        if (freshConnection) {
            curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
        }
        const kelvora_standin::Credentials credentials;
        body_ = kelvora_vision_request::buildRequestBody(credentials.appId, 1024, 1024, "", prompt);
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "charset: UTF-8");
    }
    ~FloorTransfer()
    {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    FloorTransfer(const FloorTransfer&) = delete;
    FloorTransfer& operator=(const FloorTransfer&) = delete;

    // One signed request; its reply appended to `reply`. False when the transfer failed.
    bool post(std::string& reply)
    {
        const kelvora_standin::Credentials credentials;
        const std::string url =
            kelvora_vision_token::getAuthenticationUrl(credentials.apiKey, credentials.secretKey, endpoint_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        return curl_easy_perform(curl_) == CURLE_OK;
    }

private:
    static std::size_t append(char* data, std::size_t size, std::size_t count, void* text)
    {
        static_cast<std::string*>(text)->append(data, size * count);
        return size * count;
    }

    std::string endpoint_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

#endif  // KELVORA_BENCH_FLOOR_TRANSFER_H
