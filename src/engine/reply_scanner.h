// ReplyScanner follows a growing reply and tells what a full parse would show, so that each
// piece costs its own length and not the whole reply's.
#ifndef KELVORA_ENGINE_REPLY_SCANNER_H
#define KELVORA_ENGINE_REPLY_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Follows the reply text as it grows, looking at each byte once, and
// answers what a lenient jsoncpp parse (CharReaderBuilder defaults) of the
// whole text so far would show at its top level: whether the root is an
// object and whether it has a member "message". jsoncpp creates a member as
// soon as its name and the ':' are read and stops adding members at the first
// error, so tracking the token structure up to the first error is enough.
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

    // Starts over for a new text.
    void reset() { *this = ReplyScanner(); }

    // The scanned text no longer matches the buffer (it was cut back); the
    // next catchUp rescans it.
    void invalidate() { stale_ = true; }

    // Brings the scanner in line with `text`, rescanning it when it was
    // invalidated or when the text was changed behind the scanner's back.
    void catchUp(const std::string& text)
    {
        if (stale_ || offset_ != text.size()) {
            reset();
            feed(text.data(), text.size());
        }
    }

    // Scans the next bytes of the text.
    void feed(const char* data, std::size_t size);

    // The scan met something it does not model; the answers below are void.
    void giveUp() { phase_ = Phase::GaveUp; }
    bool exact() const { return phase_ != Phase::GaveUp; }

    Root root() const { return root_; }
    bool hasTopLevelMessage() const { return message_; }
    // Long escape-free string values, in text order, all before the first
    // error and before the root object's end.
    const std::vector<StringSpan>& longStrings() const { return longStrings_; }
    // The text starts with a UTF-8 byte order mark, which jsoncpp skips.
    bool skippedBom() const { return bomSkipped_; }

private:
    enum class Phase {
        Bom,           // the first bytes may be a byte order mark
        Prelude,       // white space before the root
        PreludeSlash,  // '/' before the root: a comment must follow
        PreludeBlock,  // inside /* */
        PreludeStar,   // inside /* */ just after a '*'
        PreludeLine,   // inside // up to the line end
        Structure,     // inside the root object, modelled exactly
        Settled,       // the top level can no longer change (error or root closed)
        NotObject,     // the root is something other than an object
        GaveUp,
    };
    enum class Token {
        KeyOrClose,    // in an object: a name or '}'
        Colon,         // after a name
        Value,         // after ':'
        ValueOrClose,  // in an array: a value or ']'
        CommaOrClose,  // after a value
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

    void scanStructure(const char* data, std::size_t size, std::size_t& i);
    void preludeByte(char c);
    bool beginValue(char c);
    void closeContainer();
    void endString();
    void keyChar(char c);
    void codePoint(unsigned value);
    void beginNumber(char c);
    bool numberByte(char c);
    bool endNumber();
    void comment(Token resume)
    {
        afterComment_ = resume;
        token_ = Token::CommentSlash;
    }
    void error() { phase_ = Phase::Settled; }

    Phase phase_ = Phase::Bom;
    Token token_ = Token::KeyOrClose;
    Root root_ = Root::Undecided;
    bool stale_ = false;
    bool message_ = false;
    bool bomSkipped_ = false;
    std::size_t offset_ = 0;  // bytes scanned so far
    std::string containers_;  // '{' or '[' per open level; the root is the first
    // The string being read.
    std::size_t stringOpen_ = 0;
    bool stringIsKey_ = false;
    bool stringIsTopKey_ = false;
    bool stringHasEscape_ = false;
    int keyMatch_ = 0;  // characters of "message" matched by a top-level name; -1: not it
    bool topKeyIsMessage_ = false;
    // \uXXXX decoding.
    int hexLeft_ = 0;
    unsigned hexValue_ = 0;
    bool lowHalf_ = false;
    unsigned highHalf_ = 0;
    Token afterComment_ = Token::KeyOrClose;
    // Numbers: [sign] digits [. digits] [e [sign] digits], as jsoncpp's
    // tokenizer takes them, and their text for decoding.
    enum class NumberPart { Integral, Fraction, ExponentStart, Exponent };
    NumberPart numberPart_ = NumberPart::Integral;
    std::string number_;
    // Literals.
    const char* literalRest_ = nullptr;
    std::vector<StringSpan> longStrings_;
};

#endif  // KELVORA_ENGINE_REPLY_SCANNER_H
