// Fixture of the stand-in's tests: service requests signed as a client of the real service does.
#pragma once

#include "credentials.h"
#include "curl_client.h"

#include <chrono>
#include <string>

// Builds service requests the way a client of the real service signs them, with OpenSSL
// directly: independent of the stand-in's own checking code.

std::string httpDate(std::chrono::system_clock::time_point when);

std::string percentEncode(const std::string& text);

// endpoint + "?authorization=...&date=...&host=<host>", signed with `credentials`.
std::string signedUrl(const std::string& endpoint, const std::string& host,
                      const kelvora_standin::Credentials& credentials, const std::string& date);

std::string requestBody(const std::string& appId, const std::string& prompt, int width, int height);

// A complete, valid POST: signed URL, both headers, body.
CurlRequest serviceRequest(const std::string& endpoint, const std::string& host,
                           const kelvora_standin::Credentials& credentials, const std::string& prompt,
                           int width, int height,
                           std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Decodes base64 with OpenSSL; throws on bad input.
std::string opensslBase64Decode(const std::string& text);
