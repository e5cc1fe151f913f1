// Counts what may open a JSON value, the way the lenient parse reads the text.
#include "engine/reply_value_count.h"

bool exceedsValueCount(const std::string& text, std::size_t limit)
{
    enum class State { Structure, String, Escape, Slash, BlockComment, BlockStar, LineComment };
    State state = State::Structure;
    std::size_t count = 1;  // the root
    // A byte between tokens: true once the count passes the limit.
    const auto structureByte = [&](char c) {
        if (c == '"') {
            state = State::String;
        } else if (c == '/') {
            state = State::Slash;
        } else if (c == ',' || c == ':' || c == '[') {
            return ++count > limit;
        }
        return false;
    };
    for (const char c : text) {
        switch (state) {
            case State::Structure:
                if (structureByte(c)) {
                    return true;
                }
                break;
            case State::String:
                state = c == '\\' ? State::Escape : c == '"' ? State::Structure : State::String;
                break;
            case State::Escape:
                state = State::String;
                break;
            case State::Slash:
                // Anything but a comment here ends the parse; counting on only
                // ever overcounts.
                if (c == '*') {
                    state = State::BlockComment;
                } else if (c == '/') {
                    state = State::LineComment;
                } else {
                    state = State::Structure;
                    if (structureByte(c)) {
                        return true;
                    }
                }
                break;
            case State::BlockComment:
                state = c == '*' ? State::BlockStar : State::BlockComment;
                break;
            case State::BlockStar:
                state = c == '/' ? State::Structure : c == '*' ? State::BlockStar : State::BlockComment;
                break;
            case State::LineComment:
                if (c == '\n' || c == '\r') {
                    state = State::Structure;
                }
                break;
        }
    }
    return false;
}
