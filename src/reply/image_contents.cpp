// Cutting the images' base64 out of a complete reply: found in the compact parse, taken from
// the reply text.
#include "reply/image_contents.h"

#include <cstddef>

namespace kelvora {

namespace {

// The "content" values of a complete reply; false when an entry is no object.
// Throws Json::Exception for members of the wrong type.
bool contentValues(const Json::Value& root, std::vector<const Json::Value*>& values)
{
    const Json::Value& text = root["payload"]["choices"]["text"];
    const Json::ArrayIndex count = text.size();
    values.reserve(count);
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const Json::Value& entry = text[i];
        if (!entry.isObject()) {
            return false;
        }
        values.push_back(&entry["content"]);
    }
    return true;
}

}  // namespace

bool takeImageContents(const CompactReply& compact, std::string& text, std::vector<std::string>& contents)
{
    try {
        std::vector<const Json::Value*> values;
        if (!contentValues(compact.root(), values)) {
            return false;
        }
        contents.assign(values.size(), std::string());
        std::vector<const ReplyScanner::StringSpan*> spans(values.size());
        std::size_t longest = values.size();
        for (std::size_t i = 0; i < values.size(); ++i) {
            spans[i] = compact.omittedSpan(*values[i]);
            if (spans[i] == nullptr) {
                contents[i] = values[i]->asString();
            } else if (longest == values.size() ||
                       spans[i]->close - spans[i]->open > spans[longest]->close - spans[longest]->open) {
                longest = i;
            }
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (spans[i] != nullptr && i != longest) {
                contents[i] = text.substr(spans[i]->open + 1, spans[i]->close - spans[i]->open - 1);
            }
        }
        if (longest != values.size()) {
            const ReplyScanner::StringSpan span = *spans[longest];
            text.resize(span.close);
            text.erase(0, span.open + 1);
            contents[longest].swap(text);
        }
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

}  // namespace kelvora
