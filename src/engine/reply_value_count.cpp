// Counts what may open a JSON value, the way the lenient parse reads the text.
#include "engine/reply_value_count.h"

bool exceedsValueCount(const std::string& text, std::size_t limit)
{
    enum class State { Structure, String, Escape, Slash, BlockComment, BlockStar, LineComment };
    State state = State::Structure;
    std::size_t count = 1;  // the root
    for (const char c : text) {
        switch (state) {
            case State::Structure:
                if (c == '"') {
                    state = State::String;
                } else if (c == '/') {
                    state = State::Slash;
                } else if (c == ',' || c == ':' || c == '[') {
                    if (++count > limit) {
                        return true;
                    }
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
                state = c == '*' ? State::BlockComment : c == '/' ? State::LineComment : State::Structure;
                if (state == State::Structure && (c == ',' || c == ':' || c == '[') && ++count > limit) {
                    return true;
                }
                if (state == State::Structure && c == '"') {
                    state = State::String;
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
