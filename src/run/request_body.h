// The JSON body of one generation request, built apart from the run so that tests check it
// byte for byte.
#ifndef KELVORA_RUN_REQUEST_BODY_H
#define KELVORA_RUN_REQUEST_BODY_H

#include <string>

namespace kelvora_vision_request {

// The prompt with the style folded in after a full-width comma ("low poly" is
// sent in Chinese).
std::string messageText(const std::string& prompt, const std::string& style);

// The JSON body of one generation request (jsoncpp's styled text).
std::string buildRequestBody(const std::string& appId, int width, int height, const std::string& style,
                             const std::string& prompt);

}  // namespace kelvora_vision_request

#endif  // KELVORA_RUN_REQUEST_BODY_H
