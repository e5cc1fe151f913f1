// ReplyScanner's byte-by-byte model of the lenient parse: prelude, tokens, strings, numbers
// and comments.
#include "engine/reply_scanner.h"

#include <cstring>
#include <sstream>

namespace {

// Reads JSON text in pieces of any size and works out whether its root is an object with a
// top-level "message", noting long strings on the way. feed sends bytes to preludeByte until the
// root's '{', then to scanStructure, which steps token_ and uses the helpers below it for values,
// numbers and names. All progress is held in members, so a piece may end inside an escape or a
// number. offset_ must move in step with the bytes consumed, because string positions are taken
// from it. A change of phase_ is what stops the scan.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gives 0 to 15 for a digit in either case and -1 for any other byte, which the Hex state treats
// as an error.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// First '"' or '\' in [p, end), or end. Image replies are megabytes of base64
// inside one string, so this runs eight bytes at a time.
const char* findQuoteOrBackslash(const char* p, const char* end)
{
    // Multiplying a byte by kOnes repeats it in all eight positions: '"' is 0x22, so kQuotes is
    // 0x2222222222222222.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    constexpr std::uint64_t kQuotes = kOnes * '"';
    constexpr std::uint64_t kBackslashes = kOnes * '\\';
    while (end - p >= 8) {
        std::uint64_t word;
        // The loop condition guarantees eight readable bytes. memcpy is used because p may be
        // unaligned for a 64-bit load.
        std::memcpy(&word, p, sizeof word);
        // XOR turns a byte equal to the wanted character into zero, so the search becomes a test
        // for a zero byte.
        const std::uint64_t q = word ^ kQuotes;
        const std::uint64_t b = word ^ kBackslashes;
        // Subtracting 1 from a zero byte sets its high bit, and & ~q drops bytes whose high bit
        // was already set. For a quote, 0x22 ^ 0x22 = 0 and 0 - 1 gives 0xFF, so 0x80 survives;
        // for '#', 0x23 ^ 0x22 = 1 and 1 - 1 = 0 leaves nothing. The test tells that a match
        // exists, not where.
        if ((((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs) {
            break;
        }
        p += 8;
    }
    // Finds the exact position within the word that stopped the loop above, and also covers a tail
    // shorter than eight bytes.
    while (p != end && *p != '"' && *p != '\\') {
        ++p;
    }
    return p;
}

}  // namespace

void ReplyScanner::feed(const char* data, std::size_t size)
{
    std::size_t i = 0;
    while (i < size) {
        switch (phase_) {
            // The rest of the piece is still counted in offset_, since catchUp compares it with
            // the text's size and would rescan everything on a mismatch.
            case Phase::Settled:
            case Phase::NotObject:
            case Phase::GaveUp:
                // Nothing later can change the answers.
                offset_ += size - i;
                return;
            case Phase::Structure:
                // scanStructure advances both i and offset_ itself, so neither is touched here.
                scanStructure(data, size, i);
                break;
            default:
                preludeByte(data[i]);
                ++i;
                // Incremented after the call because preludeByte uses offset_ as the index of the
                // current byte within the mark.
                ++offset_;
                break;
        }
    }
}

void ReplyScanner::preludeByte(char c)
{
    constexpr char kBom[] = "\xEF\xBB\xBF";
    switch (phase_) {
        case Phase::Bom:
            // jsoncpp skips the mark only when all three bytes are there;
            // otherwise its first byte is a token that begins no value.
            if (c == kBom[offset_]) {
                // Offset 2 is the third and last byte of the mark. The index cannot go past it, as
                // the phase changes here.
                if (offset_ == 2) {
                    bomSkipped_ = true;
                    phase_ = Phase::Prelude;
                }
                return;
            }
            // One or two bytes of the mark matched and then the text differed, so the root cannot
            // be an object.
            if (offset_ > 0) {
                phase_ = Phase::NotObject;
                root_ = Root::NotObject;
                return;
            }
            phase_ = Phase::Prelude;
            // The very first byte is not part of a mark and has to be judged again as ordinary
            // prelude. The phase was changed first, so this recurses only once.
            preludeByte(c);
            return;
        case Phase::Prelude:
            if (isSpace(c)) {
                return;
            }
            if (c == '/') {
                phase_ = Phase::PreludeSlash;
                return;
            }
            if (c == '{') {
                phase_ = Phase::Structure;
                root_ = Root::Object;
                // The root is itself an entry in containers_, so a size of 1 means that the scan
                // is directly inside it.
                containers_.push_back('{');
                token_ = Token::KeyOrClose;
                return;
            }
            // Any other start, such as '[' or '"', already answers the question, so the contents
            // of that root are not followed.
            phase_ = Phase::NotObject;
            root_ = Root::NotObject;
            return;
        case Phase::PreludeSlash:
            if (c == '*') {
                phase_ = Phase::PreludeBlock;
            } else if (c == '/') {
                phase_ = Phase::PreludeLine;
            } else {
                phase_ = Phase::NotObject;
                root_ = Root::NotObject;
            }
            return;
        case Phase::PreludeBlock:
            if (c == '*') {
                phase_ = Phase::PreludeStar;
            }
            return;
        case Phase::PreludeStar:
            if (c == '/') {
                phase_ = Phase::Prelude;
            } else if (c != '*') {
                phase_ = Phase::PreludeBlock;
            }
            return;
        case Phase::PreludeLine:
            // With "\r\n" the comment ends at the '\r', and the '\n' is then skipped as white
            // space.
            if (c == '\n' || c == '\r') {
                phase_ = Phase::Prelude;
            }
            return;
        default:
            return;
    }
}

void ReplyScanner::scanStructure(const char* data, std::size_t size, std::size_t& i)
{
    // A byte is consumed at the bottom of the loop unless its case continues or returns. On an
    // error return the current byte is left uncounted, and feed adds it together with the rest of
    // the piece.
    while (i < size && phase_ == Phase::Structure) {
        const char c = data[i];
        switch (token_) {
            case Token::String:
                // Values and nested names need no comparison with "message", so their contents can
                // be skipped in bulk.
                if (!stringIsTopKey_) {
                    // Skip ahead within the string; only '"' and '\' matter.
                    const char* const from = data + i;
                    const char* const stop = findQuoteOrBackslash(from, data + size);
                    const auto skipped = static_cast<std::size_t>(stop - from);
                    i += skipped;
                    offset_ += skipped;
                    // Measured from the opening quote rather than from this piece, so a string
                    // spread over many pieces meets the same limit.
                    if (offset_ - stringOpen_ > kMaxString) {
                        giveUp();
                        return;
                    }
                    // The piece ended inside the string. token_ stays String, and the next piece
                    // carries on from here.
                    if (i == size) {
                        return;
                    }
                    if (*stop == '"') {
                        // Must run before offset_ is incremented, because endString records
                        // offset_ as the position of the closing quote.
                        endString();
                    } else {
                        stringHasEscape_ = true;
                        token_ = Token::Escape;
                    }
                    // Consumes the quote or backslash itself; the continue then bypasses the
                    // increments at the bottom, which would count it twice.
                    ++i;
                    ++offset_;
                    continue;
                }
                if (c == '"') {
                    endString();
                } else if (c == '\\') {
                    stringHasEscape_ = true;
                    token_ = Token::Escape;
                } else {
                    keyChar(c);
                    if (offset_ - stringOpen_ > kMaxString) {
                        giveUp();
                        return;
                    }
                }
                break;
            case Token::Escape:
                // Most escapes are one character long, so the return to String is set up first and
                // the 'u' case overrides it.
                token_ = Token::String;
                switch (c) {
                    case '"':
                    case '/':
                    case '\\':
                        // keyChar ignores characters outside a top-level name, so escapes can be
                        // checked here alike for names and values.
                        keyChar(c);
                        break;
                    case 'b':
                        keyChar('\b');
                        break;
                    case 'f':
                        keyChar('\f');
                        break;
                    case 'n':
                        keyChar('\n');
                        break;
                    case 'r':
                        keyChar('\r');
                        break;
                    case 't':
                        keyChar('\t');
                        break;
                    case 'u':
                        token_ = Token::Hex;
                        hexLeft_ = 4;
                        hexValue_ = 0;
                        lowHalf_ = false;
                        break;
                    default:
                        error();  // jsoncpp rejects the escape when it decodes the string
                        return;
                }
                break;
            case Token::Hex: {
                const int digit = hexDigit(c);
                if (digit < 0) {
                    error();
                    return;
                }
                hexValue_ = hexValue_ * 16 + static_cast<unsigned>(digit);
                if (--hexLeft_ > 0) {
                    break;
                }
                if (!lowHalf_ && hexValue_ >= 0xD800 && hexValue_ <= 0xDBFF) {
                    // A high surrogate must be followed by a second \uXXXX,
                    // whatever its value.
                    highHalf_ = hexValue_;
                    token_ = Token::LowBackslash;
                    break;
                }
                codePoint(lowHalf_ ? 0x10000 + ((highHalf_ & 0x3FF) << 10) + (hexValue_ & 0x3FF) : hexValue_);
                token_ = Token::String;
                break;
            }
            case Token::LowBackslash:
                if (c != '\\') {
                    error();
                    return;
                }
                token_ = Token::LowU;
                break;
            case Token::LowU:
                if (c != 'u') {
                    error();
                    return;
                }
                token_ = Token::Hex;
                hexLeft_ = 4;
                hexValue_ = 0;
                // Marks the second unit, so that it completes the pair even if its value lies in
                // the high surrogate range.
                lowHalf_ = true;
                break;
            case Token::Number:
                if (numberByte(c)) {
                    break;
                }
                // The number ends before this byte, which starts the next
                // token ("-Infinity" fails there, as in jsoncpp).
                if (!endNumber()) {
                    return;
                }
                // Goes round again without consuming the byte: in "12}" the '}' ends the number
                // and is then read as the closer.
                continue;
            case Token::Literal:
                if (c != *literalRest_) {
                    error();
                    return;
                }
                // The end of the expected letters completes the literal. An extra letter, as in
                // "nullx", is then refused by CommaOrClose.
                if (*++literalRest_ == '\0') {
                    token_ = Token::CommaOrClose;
                }
                break;
            case Token::KeyOrClose:
                if (isSpace(c)) {
                    break;
                }
                if (c == '"') {
                    token_ = Token::String;
                    // offset_ still points at the opening quote here; the length limit and the
                    // recorded span both count from it.
                    stringOpen_ = offset_;
                    stringIsKey_ = true;
                    stringIsTopKey_ = containers_.size() == 1;
                    stringHasEscape_ = false;
                    keyMatch_ = 0;
                    break;
                }
                if (c == '}') {
                    // Trailing commas are allowed by default.
                    closeContainer();
                    break;
                }
                if (c == '/') {
                    // The state passed in is the one resumed after the comment, so a comment
                    // leaves the grammar where it was.
                    comment(Token::KeyOrClose);
                    break;
                }
                error();
                return;
            case Token::Colon:
                if (isSpace(c)) {
                    break;
                }
                if (c == ':') {
                    // The member exists from here on, even if its value never comes.
                    if (topKeyIsMessage_) {
                        message_ = true;
                    }
                    // Checked when a value is due, not when a container opens, so an empty object
                    // at the deepest level can still close.
                    if (containers_.size() >= kStackLimit) {
                        error();  // its value is never read
                        return;
                    }
                    token_ = Token::Value;
                    break;
                }
                // No comment is allowed before the ':'.
                error();
                return;
            case Token::Value:
                if (isSpace(c)) {
                    break;
                }
                if (c == '/') {
                    comment(Token::Value);
                    break;
                }
                if (!beginValue(c)) {
                    return;
                }
                break;
            case Token::ValueOrClose:
                if (isSpace(c)) {
                    break;
                }
                // Tested before the depth limit, so "[]" as the 1000th open level is accepted
                // while "[1]" there ends the scan.
                if (c == ']') {
                    closeContainer();
                    break;
                }
                if (containers_.size() >= kStackLimit) {
                    error();  // anything but the end is read as a value, too deep
                    return;
                }
                if (c == '/') {
                    // Only white space may come between '[' or ',' and the
                    // ']': after a comment a value must follow.
                    comment(Token::Value);
                    break;
                }
                if (!beginValue(c)) {
                    return;
                }
                break;
            case Token::CommaOrClose:
                if (isSpace(c)) {
                    break;
                }
                if (c == ',') {
                    // After a comma the innermost container decides what may follow: a name in an
                    // object, a value in an array.
                    token_ = containers_.back() == '{' ? Token::KeyOrClose : Token::ValueOrClose;
                    break;
                }
                // The closer has to match the innermost container, so "[1}" is an error.
                if ((c == '}' && containers_.back() == '{') || (c == ']' && containers_.back() == '[')) {
                    closeContainer();
                    break;
                }
                if (c == '/') {
                    comment(Token::CommaOrClose);
                    break;
                }
                error();
                return;
            case Token::CommentSlash:
                if (c == '*') {
                    token_ = Token::CommentBlock;
                } else if (c == '/') {
                    token_ = Token::CommentLine;
                } else {
                    error();
                    return;
                }
                break;
            case Token::CommentBlock:
                if (c == '*') {
                    token_ = Token::CommentStar;
                }
                break;
            case Token::CommentStar:
                if (c == '/') {
                    token_ = afterComment_;
                } else if (c != '*') {
                    token_ = Token::CommentBlock;
                }
                break;
            case Token::CommentLine:
                if (c == '\n' || c == '\r') {
                    token_ = afterComment_;
                }
                break;
        }
        // The two counters move together: i is relative to this piece, offset_ to the whole text.
        ++i;
        ++offset_;
    }
}

// Starts the value whose first byte is `c`; false when the scan stops here.
bool ReplyScanner::beginValue(char c)
{
    switch (c) {
        case '{':
        case '[':
            containers_.push_back(c);
            token_ = c == '{' ? Token::KeyOrClose : Token::ValueOrClose;
            return true;
        // Clearing stringIsTopKey_ is what lets scanStructure skip quickly through the value, and
        // clearing stringIsKey_ makes endString treat it as one.
        case '"':
            token_ = Token::String;
            stringOpen_ = offset_;
            stringIsKey_ = false;
            stringIsTopKey_ = false;
            stringHasEscape_ = false;
            return true;
        case '-':
        case '+':
            beginNumber(c);
            return true;
        case 't':
            token_ = Token::Literal;
            // The first letter has already been matched, so only the remaining ones are kept for
            // comparison.
            literalRest_ = "rue";
            return true;
        case 'f':
            token_ = Token::Literal;
            literalRest_ = "alse";
            return true;
        case 'n':
            token_ = Token::Literal;
            literalRest_ = "ull";
            return true;
        default:
            if (c >= '0' && c <= '9') {
                beginNumber(c);
                return true;
            }
            error();
            return false;
    }
}

void ReplyScanner::beginNumber(char c)
{
    token_ = Token::Number;
    numberPart_ = NumberPart::Integral;
    // The sign or first digit is stored as well, since endNumber decodes the complete text.
    number_.assign(1, c);
}

// Takes the next byte into the number; false when the number ends before it.
bool ReplyScanner::numberByte(char c)
{
    const bool digit = c >= '0' && c <= '9';
    switch (numberPart_) {
        case NumberPart::Integral:
        case NumberPart::Fraction:
            // A second '.' fails this test and is not a digit, so "1.2.3" ends before it and the
            // '.' is then refused as a separator.
            if (c == '.' && numberPart_ == NumberPart::Integral) {
                numberPart_ = NumberPart::Fraction;
            } else if (c == 'e' || c == 'E') {
                numberPart_ = NumberPart::ExponentStart;
            } else if (!digit) {
                return false;
            }
            break;
        case NumberPart::ExponentStart:
            // A sign is allowed only directly after the 'e'. Whether digits follow is not checked
            // here; endNumber finds that out when it decodes.
            if (!digit && c != '+' && c != '-') {
                return false;
            }
            numberPart_ = NumberPart::Exponent;
            break;
        case NumberPart::Exponent:
            if (!digit) {
                return false;
            }
            break;
    }
    number_ += c;
    if (number_.size() > kLongestNumber) {
        giveUp();  // the scan stops at the phase change
    }
    // True even after giving up, so that the byte is counted before the loop sees the new phase.
    return true;
}

// Ends the number before the current byte; false when the scan stops there.
// The token is decoded as jsoncpp decodes it: an optional '-' and digits as
// an integer while it fits in 64 bits, anything else with a stream
// extraction, which fails on leftovers such as "1e" and on overflow.
bool ReplyScanner::endNumber()
{
    const bool negative = number_[0] == '-';
    // These are the 64-bit limits without their last digit, which is kept in lastDigit: 2^63 ends
    // in 8 and 2^64 - 1 ends in 5.
    const std::uint64_t threshold = negative ? 922337203685477580ULL : 1844674407370955161ULL;
    const unsigned lastDigit = negative ? 8 : 5;
    std::uint64_t value = 0;
    bool integer = true;
    // Only '-' is skipped. A leading '+' is not a digit, so such a number goes to the stream
    // extraction.
    for (std::size_t i = negative ? 1 : 0; i < number_.size(); ++i) {
        const char c = number_[i];
        if (c < '0' || c > '9') {
            integer = false;
            break;
        }
        const auto digit = static_cast<unsigned>(c - '0');
        // Guards the multiplication below against overflow. For 18446744073709551615 the value
        // equals the threshold when the final 5 arrives, and it passes; a final 6, or one more
        // digit after it, leaves the integer path.
        if (value >= threshold && (value > threshold || i + 1 != number_.size() || digit > lastDigit)) {
            integer = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!integer) {
        std::istringstream stream(number_);
        double decoded = 0;
        // Only the success of the extraction matters, and the decoded value is dropped. For
        // example, 1e999 is out of range for a double and ends the scan as an error.
        if (!(stream >> decoded)) {
            error();
            return false;
        }
    }
    token_ = Token::CommaOrClose;
    return true;
}

void ReplyScanner::closeContainer()
{
    containers_.pop_back();
    if (containers_.empty()) {
        // jsoncpp reads nothing after the root value.
        phase_ = Phase::Settled;
        return;
    }
    // The closed container was itself a value of its parent, so the parent now expects a comma or
    // its own closer.
    token_ = Token::CommaOrClose;
}

void ReplyScanner::endString()
{
    if (stringIsKey_) {
        // 7 is the length of "message", so the whole name has to match: "messag" stops at 6 and
        // "messages" falls to -1 on its last letter.
        topKeyIsMessage_ = stringIsTopKey_ && keyMatch_ == 7;
        stringIsTopKey_ = false;
        token_ = Token::Colon;
        return;
    }
    // The subtraction leaves the length between the quotes: with quotes at 10 and 1035 it is 1024,
    // just long enough to be recorded.
    if (!stringHasEscape_ && offset_ - stringOpen_ - 1 >= kLongString) {
        longStrings_.push_back({stringOpen_, offset_});
    }
    token_ = Token::CommaOrClose;
}

// A \u escape of a name: the code point becomes one byte below 0x80 and
// several bytes of 0x80 and above otherwise, none of which is in "message".
void ReplyScanner::codePoint(unsigned value)
{
    if (value < 0x80) {
        keyChar(static_cast<char>(value));
    } else if (stringIsTopKey_) {
        keyMatch_ = -1;
    }
}

// One decoded character of a name; only top-level names are compared.
void ReplyScanner::keyChar(char c)
{
    // Once -1, the match stays -1 for the rest of the name; the next opening quote of a name sets
    // it back to 0.
    if (!stringIsTopKey_ || keyMatch_ < 0) {
        return;
    }
    constexpr char kMessage[] = "message";
    // The test against 7 comes first, so a longer name fails on length and is not compared beyond
    // the last letter.
    keyMatch_ = (keyMatch_ < 7 && c == kMessage[keyMatch_]) ? keyMatch_ + 1 : -1;
}
