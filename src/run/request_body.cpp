// The request body and the prompt text with its style folded in.
#include "run/request_body.h"

#include <json/value.h>

namespace kelvora_vision_request {

// Builds the JSON text that generateImage posts, with the style carried inside the user message's
// content rather than in a field of its own.
std::string messageText(const std::string& prompt, const std::string& style)
{
    static const std::string kComma = "\xEF\xBC\x8C";  // "，" (U+FF0C)
    // Without a style no comma is added.
    if (style.empty()) {
        return prompt;
    }
    if (style == "low poly") {
        return prompt + kComma + "低多边形";
    }
    return prompt + kComma + style;
}

std::string buildRequestBody(const std::string& appId, int width, int height, const std::string& style,
                             const std::string& prompt)
{
    Json::Value body;
    body["header"]["app_id"] = appId;
    body["parameter"]["chat"]["domain"] = "general";
    body["parameter"]["chat"]["width"] = width;
    body["parameter"]["chat"]["height"] = height;
    // Index 0 creates the text array and the next line fills the same element, so the request
    // holds a single message.
    body["payload"]["message"]["text"][0]["role"] = "user";
    body["payload"]["message"]["text"][0]["content"] = messageText(prompt, style);
    return body.toStyledString();
}

}  // namespace kelvora_vision_request
