// ReplyScanner's byte-by-byte model of the lenient parse: the byte order mark, then one step
// per token family (between tokens, strings, numbers, literals, comments).
#include "reply/reply_scanner.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace kelvora {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    constexpr std::uint64_t kQuotes = kOnes * '"';
    constexpr std::uint64_t kBackslashes = kOnes * '\\';
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t q = word ^ kQuotes;
        const std::uint64_t b = word ^ kBackslashes;
        if ((((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighs) {
            break;
        }
        p += 8;
    }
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
            case Phase::Bom:
                bomByte(data[i]);
                ++i;
                ++offset_;
                break;
            case Phase::Structure:
                scanStructure(data, size, i);
                break;
            default:
                // Nothing later can change the answers.
                offset_ += size - i;
                return;
        }
    }
}

void ReplyScanner::bomByte(char c)
{
    constexpr char kBom[] = "\xEF\xBB\xBF";
    // jsoncpp skips the mark only when all three bytes are there; otherwise
    // its first byte is a token that begins no value.
    if (c == kBom[offset_]) {
        if (offset_ == 2) {
            bomSkipped_ = true;
            phase_ = Phase::Structure;
        }
        return;
    }
    phase_ = Phase::Structure;
    if (offset_ > 0) {
        error();
        return;
    }
    betweenTokens(c);
}

void ReplyScanner::scanStructure(const char* data, std::size_t size, std::size_t& i)
{
    while (i < size && phase_ == Phase::Structure) {
        const char c = data[i];
        switch (token_) {
            case Token::String:
                skipStringRun(data, size, i);
                continue;
            case Token::Escape:
                escapeByte(c);
                break;
            case Token::Hex:
            case Token::LowBackslash:
            case Token::LowU:
                hexByte(c);
                break;
            case Token::Number:
                if (!numberByte(c)) {
                    // The number ended before this byte, which starts the
                    // next token ("-Infinity" fails there, as in jsoncpp).
                    if (endNumber()) {
                        continue;
                    }
                    return;  // the byte is counted with the rest
                }
                break;
            case Token::Literal:
                literalByte(c);
                break;
            case Token::CommentSlash:
            case Token::CommentBlock:
            case Token::CommentStar:
            case Token::CommentLine:
                commentByte(c);
                break;
            default:
                betweenTokens(c);
                break;
        }
        ++i;
        ++offset_;
    }
}

// The one place for white space and comments, wherever a token may start,
// and for the structural characters.
void ReplyScanner::betweenTokens(char c)
{
    if (isSpace(c)) {
        return;
    }
    if (token_ == Token::ValueOrClose) {
        // Trailing commas are allowed by default: ']' right after '[' or ','
        // (white space between) closes the array.
        if (c == ']') {
            closeContainer();
            return;
        }
        // Anything else is read as an element, which jsoncpp creates before
        // reading it; only white space may come between '[' or ',' and a ']'.
        if (containers_.size() >= kStackLimit) {
            error();  // read as a value, too deep
            return;
        }
        if (!countValue()) {
            return;
        }
        token_ = Token::Value;
    }
    if (c == '/') {
        if (token_ == Token::Colon) {
            error();  // no comment is allowed before the ':'
            return;
        }
        const bool afterMember = token_ == Token::CommaOrClose && containers_.back() == '{';
        slashAfterComment_ = token_ == Token::SeparatorAfterComment;
        afterComment_ = afterMember ? Token::SeparatorAfterComment : token_;
        token_ = Token::CommentSlash;
        return;
    }
    switch (token_) {
        case Token::Root:
            rootValue(c);
            return;
        case Token::KeyOrClose:
            if (c == '"') {
                beginString(true);
            } else if (c == '}') {
                closeContainer();  // trailing commas are allowed by default
            } else {
                error();
            }
            return;
        case Token::Colon:
            if (c != ':') {
                error();
                return;
            }
            // The member exists from here on, even if its value never comes.
            if (!countValue()) {
                return;
            }
            if (containers_.size() >= kStackLimit) {
                error();  // its value is never read
                return;
            }
            token_ = Token::Value;
            return;
        case Token::Value:
            beginValue(c);
            return;
        case Token::CommaOrClose:
            if (c == ',') {
                token_ = containers_.back() == '{' ? Token::KeyOrClose : Token::ValueOrClose;
            } else if ((c == '}' && containers_.back() == '{') || (c == ']' && containers_.back() == '[')) {
                closeContainer();
            } else {
                error();
            }
            return;
        case Token::SeparatorAfterComment:
            // jsoncpp up to 1.9.5 takes a comment after a member's value for
            // the ',' and drops the token that follows; later versions skip
            // the comment. Only a ',' or a '}' reads the same in both, so
            // anything else is not followed and the reply ends as malformed.
            if (c == '}') {
                closeContainer();
            } else if (c == ',') {
                token_ = Token::KeyOrClose;
            } else {
                giveUp();
            }
            return;
        default:
            return;
    }
}

void ReplyScanner::rootValue(char c)
{
    if (c != '{') {
        error();
        return;
    }
    root_ = Root::Object;
    if (!countValue()) {
        return;
    }
    containers_.push_back('{');
    token_ = Token::KeyOrClose;
}

// Starts the value whose first byte is `c`.
void ReplyScanner::beginValue(char c)
{
    switch (c) {
        case '{':
        case '[':
            containers_.push_back(c);
            token_ = c == '{' ? Token::KeyOrClose : Token::ValueOrClose;
            return;
        case '"':
            beginString(false);
            return;
        case '-':
        case '+':
            beginNumber(c);
            return;
        case 't':
            token_ = Token::Literal;
            literalRest_ = "rue";
            return;
        case 'f':
            token_ = Token::Literal;
            literalRest_ = "alse";
            return;
        case 'n':
            token_ = Token::Literal;
            literalRest_ = "ull";
            return;
        default:
            if (c >= '0' && c <= '9') {
                beginNumber(c);
                return;
            }
            error();
            return;
    }
}

bool ReplyScanner::countValue()
{
    if (++values_ > valueLimit_) {
        phase_ = Phase::TooManyValues;
        return false;
    }
    return true;
}

void ReplyScanner::error()
{
    if (root_ == Root::Object) {
        phase_ = Phase::Broken;
        return;
    }
    root_ = Root::NotObject;
    phase_ = Phase::NotObject;
}

void ReplyScanner::closeContainer()
{
    containers_.pop_back();
    if (containers_.empty()) {
        // jsoncpp reads nothing after the root value.
        phase_ = Phase::Closed;
        closedAt_ = offset_ + 1;
        return;
    }
    token_ = Token::CommaOrClose;
}

void ReplyScanner::beginString(bool isKey)
{
    token_ = Token::String;
    stringOpen_ = offset_;
    stringIsKey_ = isKey;
    stringHasEscape_ = false;
}

// Skips ahead within a string: only '"' and '\' matter there.
void ReplyScanner::skipStringRun(const char* data, std::size_t size, std::size_t& i)
{
    const char* const from = data + i;
    const char* const stop = findQuoteOrBackslash(from, data + size);
    const auto skipped = static_cast<std::size_t>(stop - from);
    i += skipped;
    offset_ += skipped;
    if (offset_ - stringOpen_ > kMaxString) {
        giveUp();
        return;
    }
    if (i == size) {
        return;
    }
    stringByte(*stop);
    ++i;
    ++offset_;
}

void ReplyScanner::stringByte(char c)
{
    if (c == '"') {
        endString();
    } else if (c == '\\') {
        stringHasEscape_ = true;
        token_ = Token::Escape;
    }
}

void ReplyScanner::escapeByte(char c)
{
    token_ = Token::String;
    switch (c) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return;
        case 'u':
            token_ = Token::Hex;
            hexLeft_ = 4;
            hexValue_ = 0;
            lowHalf_ = false;
            return;
        default:
            error();  // jsoncpp rejects the escape when it decodes the string
            return;
    }
}

// The digits of \uXXXX, and the "\u" a high surrogate needs after it.
void ReplyScanner::hexByte(char c)
{
    if (token_ == Token::LowBackslash) {
        if (c != '\\') {
            error();
            return;
        }
        token_ = Token::LowU;
        return;
    }
    if (token_ == Token::LowU) {
        if (c != 'u') {
            error();
            return;
        }
        token_ = Token::Hex;
        hexLeft_ = 4;
        hexValue_ = 0;
        lowHalf_ = true;
        return;
    }
    const int digit = hexDigit(c);
    if (digit < 0) {
        error();
        return;
    }
    hexValue_ = hexValue_ * 16 + static_cast<unsigned>(digit);
    if (--hexLeft_ > 0) {
        return;
    }
    if (!lowHalf_ && hexValue_ >= 0xD800 && hexValue_ <= 0xDBFF) {
        // A high surrogate must be followed by a second \uXXXX, whatever its
        // value.
        token_ = Token::LowBackslash;
        return;
    }
    token_ = Token::String;
}

void ReplyScanner::literalByte(char c)
{
    if (c != *literalRest_) {
        error();
        return;
    }
    if (*++literalRest_ == '\0') {
        token_ = Token::CommaOrClose;
    }
}

void ReplyScanner::commentByte(char c)
{
    switch (token_) {
        case Token::CommentSlash:
            if (c == '*') {
                token_ = Token::CommentBlock;
            } else if (c == '/') {
                token_ = Token::CommentLine;
            } else if (slashAfterComment_) {
                // A '/' that begins no comment, after the comment that
                // follows a member's value: jsoncpp up to 1.9.5 drops it as
                // the token after that comment and reads on, later versions
                // stop there. Not followed, as above.
                giveUp();
            } else {
                error();
            }
            return;
        case Token::CommentBlock:
            if (c == '*') {
                token_ = Token::CommentStar;
            }
            return;
        case Token::CommentStar:
            if (c == '/') {
                token_ = afterComment_;
            } else if (c != '*') {
                token_ = Token::CommentBlock;
            }
            return;
        default:  // CommentLine
            if (c == '\n' || c == '\r') {
                token_ = afterComment_;
            }
            return;
    }
}

void ReplyScanner::beginNumber(char c)
{
    token_ = Token::Number;
    numberPart_ = NumberPart::Integral;
    number_.assign(1, c);
}

bool ReplyScanner::numberByte(char c)
{
    const bool digit = c >= '0' && c <= '9';
    switch (numberPart_) {
        case NumberPart::Integral:
        case NumberPart::Fraction:
            if (c == '.' && numberPart_ == NumberPart::Integral) {
                numberPart_ = NumberPart::Fraction;
            } else if (c == 'e' || c == 'E') {
                numberPart_ = NumberPart::ExponentStart;
            } else if (!digit) {
                return false;
            }
            break;
        case NumberPart::ExponentStart:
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
    return true;
}

// Ends the number before the current byte; false when the scan stops there.
// The token is decoded as jsoncpp decodes it: an optional '-' and digits as
// an integer while it fits in 64 bits, anything else with a stream
// extraction, which fails on leftovers such as "1e" and on overflow. jsoncpp
// up to 1.9.5 refuses an overflow, later versions read it as an infinity:
// such a number is not followed, and the reply ends as malformed.
bool ReplyScanner::endNumber()
{
    const bool negative = number_[0] == '-';
    const std::uint64_t threshold = negative ? 922337203685477580ULL : 1844674407370955161ULL;
    const unsigned lastDigit = negative ? 8 : 5;
    std::uint64_t value = 0;
    bool integer = true;
    for (std::size_t i = negative ? 1 : 0; i < number_.size(); ++i) {
        const char c = number_[i];
        if (c < '0' || c > '9') {
            integer = false;
            break;
        }
        const auto digit = static_cast<unsigned>(c - '0');
        if (value >= threshold && (value > threshold || i + 1 != number_.size() || digit > lastDigit)) {
            integer = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!integer) {
        std::istringstream stream(number_);
        double decoded = 0;
        if (!(stream >> decoded)) {
            if (std::fabs(decoded) == std::numeric_limits<double>::max() || std::isinf(decoded)) {
                giveUp();
            } else {
                error();
            }
            return false;
        }
    }
    token_ = Token::CommaOrClose;
    return true;
}

void ReplyScanner::endString()
{
    if (stringIsKey_) {
        token_ = Token::Colon;
        return;
    }
    if (!stringHasEscape_ && offset_ - stringOpen_ - 1 >= kLongString) {
        longStrings_.push_back({stringOpen_, offset_});
    }
    token_ = Token::CommaOrClose;
}

}  // namespace kelvora
