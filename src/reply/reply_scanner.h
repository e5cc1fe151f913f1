// ReplyScanner follows a growing reply and tells what a full parse would show, so that each
// piece costs its own length and not the whole reply's.
#ifndef KELVORA_REPLY_REPLY_SCANNER_H
#define KELVORA_REPLY_REPLY_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

// Replies the engine parses hold at most this many values; a real reply has
// a few dozen. A parse tree costs about a hundred bytes per value, so a reply
// of millions of tiny values would need many times its own size.
constexpr std::size_t kMaxReplyValues = 100000;

// Follows the reply text as it grows, looking at each byte once, and
// answers what a lenient jsoncpp parse (CharReaderBuilder defaults) of the
// whole text so far would show: whether the root is an object, whether the
// root object has closed (a parse of the text up to there succeeds, and
// nothing after it is read) and how many values the parse makes. jsoncpp
// creates a member as soon as its name and the ':' are read and stops at the
// first error, so tracking the token structure up to the first error is
// enough. These are jsoncpp's lexical rules, written once
// for the engine.
//
// Numbers of hundreds of digits and strings of hundreds of megabytes are not
// modelled: the scanner gives up on them and its answers are then void. No
// real reply holds either, so the caller ends such a reply as malformed.
//
// Long escape-free string values are remembered: a caller may parse the text
// without their contents and take the contents from the text itself.
class ReplyScanner {
public:
    enum class Root { Undecided, Object, NotObject };

    // A complete string value: `open` and `close` are the offsets of its quotes.
    struct StringSpan {
        std::size_t open;
        std::size_t close;
    };

    // Strings at least this long are remembered.
    static constexpr std::size_t kLongString = 1024;

    // `valueLimit`: the most values the text may make (see overValueLimit).
    explicit ReplyScanner(std::size_t valueLimit = kMaxReplyValues) : valueLimit_(valueLimit) {}

    // Scans the next bytes of the text. Once the scan has ended (see ended)
    // the bytes are not looked at.
    void feed(const char* data, std::size_t size);

    // The scan met something it does not model; the answers below are void.
    void giveUp() { phase_ = Phase::GaveUp; }
    bool exact() const { return phase_ != Phase::GaveUp; }

    // The root object has closed; its closing brace is the byte before
    // closedAt(). Nothing after it is read.
    bool closed() const { return phase_ == Phase::Closed; }
    std::size_t closedAt() const { return closedAt_; }
    // The text makes more than the limit's values: the scan stopped at the
    // first value past the limit.
    bool overValueLimit() const { return phase_ == Phase::TooManyValues; }
    // The values a parse of the text so far makes, counted as jsoncpp creates
    // them: the root, each member at its ':', each array element at its first
    // byte.
    std::size_t values() const { return values_; }
    // Nothing later can change what the text is: it closed, passed the value
    // limit, or the scanner gave up.
    bool ended() const { return closed() || overValueLimit() || !exact(); }

    Root root() const { return root_; }
    // Long escape-free string values, in text order, all before the first
    // error and before the root object's end.
    const std::vector<StringSpan>& longStrings() const { return longStrings_; }
    // The text starts with a UTF-8 byte order mark, which jsoncpp skips.
    bool skippedBom() const { return bomSkipped_; }

private:
    enum class Phase {
        Bom,            // the first bytes may be a byte order mark
        Structure,      // before and inside the root object, modelled exactly
        Broken,         // an error inside the root object: the parse stops there
        NotObject,      // the root is something other than an object
        Closed,         // the root object has closed
        TooManyValues,  // the values passed the limit
        GaveUp,
    };
    enum class Token {
        Root,          // before the root value
        KeyOrClose,    // in an object: a name or '}'
        Colon,         // after a name
        Value,         // after ':'
        ValueOrClose,  // in an array: a value or ']'
        CommaOrClose,  // after a value
        // After a comment that follows a member's value: only ',' or '}'.
        SeparatorAfterComment,
        String,
        Escape,        // after '\' in a string
        Hex,           // the digits of \uXXXX
        LowBackslash,  // a high surrogate needs "\u" next
        LowU,
        Number,
        Literal,       // true, false, null
        CommentSlash,  // '/' where a token may start: a comment must follow
        CommentBlock,  // inside /* */
        CommentStar,   // inside /* */ just after a '*'
        CommentLine,   // inside // up to the line end
    };

    // jsoncpp's default stack limit: reading a value inside this many open
    // levels throws, which ends the parse like an error.
    static constexpr std::size_t kStackLimit = 1000;
    // jsoncpp refuses names of 2^30 bytes and longer values; stay well clear.
    static constexpr std::size_t kMaxString = std::size_t{1} << 29;
    // Longer numbers only come from broken replies; how jsoncpp decodes them
    // is not modelled, and their text is never held beyond this.
    static constexpr std::size_t kLongestNumber = 400;

    // Scans bytes while the phase is Structure.
    void scanStructure(const char* data, std::size_t size, std::size_t& i);
    void bomByte(char c);
    // One byte per token family. Between tokens: white space, comments and
    // the structural characters.
    void betweenTokens(char c);
    void stringByte(char c);
    void skipStringRun(const char* data, std::size_t size, std::size_t& i);
    void escapeByte(char c);
    void hexByte(char c);
    // False when the byte ends the number before it and is scanned again.
    bool numberByte(char c);
    void literalByte(char c);
    void commentByte(char c);

    void rootValue(char c);
    void beginValue(char c);
    void beginString(bool isKey);
    bool countValue();
    void closeContainer();
    void endString();
    void beginNumber(char c);
    bool endNumber();
    // An error: before the root it makes the root something other than an
    // object; inside it the parse stops.
    void error();

    const std::size_t valueLimit_;
    Phase phase_ = Phase::Bom;
    Token token_ = Token::Root;
    Root root_ = Root::Undecided;
    bool bomSkipped_ = false;
    std::size_t offset_ = 0;  // bytes scanned so far
    std::size_t closedAt_ = 0;
    std::size_t values_ = 0;
    std::string containers_;  // '{' or '[' per open level; the root is the first
    // The string being read.
    std::size_t stringOpen_ = 0;
    bool stringIsKey_ = false;
    bool stringHasEscape_ = false;
    // \uXXXX decoding.
    int hexLeft_ = 0;
    unsigned hexValue_ = 0;
    bool lowHalf_ = false;
    Token afterComment_ = Token::Root;
    // The '/' just read follows a comment that follows a member's value.
    bool slashAfterComment_ = false;
    // Numbers: [sign] digits [. digits] [e [sign] digits], as jsoncpp's
    // tokenizer takes them, and their text for decoding.
    enum class NumberPart { Integral, Fraction, ExponentStart, Exponent };
    NumberPart numberPart_ = NumberPart::Integral;
    std::string number_;
    // Literals.
    const char* literalRest_ = nullptr;
    std::vector<StringSpan> longStrings_;
};

}  // namespace kelvora

#endif  // KELVORA_REPLY_REPLY_SCANNER_H
