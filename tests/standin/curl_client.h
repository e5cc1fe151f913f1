// Fixture of the stand-in's tests: a plain libcurl client.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>
#include <vector>

// A plain libcurl client for exercising the stand-in the way an HTTP client library would.

struct CurlRequest {
    std::string url;
    std::string method = "POST";
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::string trustedCaPem;          // empty: the system's trust store
    std::vector<std::string> resolve;  // "host:port:address", as for curl --resolve
    long timeoutMs = 30000;
    // Sees every body piece as it arrives; returning false aborts the transfer, as a write
    // callback of an HTTP client library can.
    std::function<bool(const std::string&)> onPiece;
};

struct CurlReply {
    CURLcode code = CURLE_OK;
    std::string error;  // curl's error text
    long status = 0;
    std::vector<std::string> headerLines;
    std::vector<std::string> pieces;  // body pieces, one per write callback
    std::string body() const;
};

CurlReply perform(const CurlRequest& request);
