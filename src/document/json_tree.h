// A strict JSON parser for the tools' device documents: the text becomes one
// array of values whose strings stay in the text, so that a large document is
// read without a tree of allocated objects.
//
// It accepts only what jansson's json_loadb(JSON_REJECT_DUPLICATES) accepts
// and refuses more; a caller that is refused parses with jansson instead,
// which then decides and says why. Refused: any syntax error; whitespace
// other than space, tab, CR and LF; a top-level value that is not an object
// or an array, or anything but whitespace after it; nesting deeper than
// max_depth; a key that one object holds twice, keys compared as decoded
// bytes; in a string, a raw control character, invalid UTF-8, \u0000, a lone
// or mis-paired surrogate escape. Numbers: an integer outside long long; a
// real (a fraction or an exponent) whose integer digits plus its exponent
// exceed 300, so that it is below 1e300 and can never overflow a double,
// while one that underflows is kept as jansson keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvel::document {

// One value of a parsed document. Values are stored in document order: an
// object's members (each a key, then its value) and an array's elements
// follow it.
struct JsonValue {
    enum class Kind : std::uint8_t { Null, False, True, Integer, Real, String, Array, Object };
    Kind kind;
    bool decoded;        // String: while parsing, held escapes and lies in the decoded text
    std::uint32_t count; // String: its length in bytes; Array: elements; Object: members
    union {
        long long integer;  // Integer
        const char *string; // String: NUL-terminated, valid UTF-8 without NUL
        std::size_t offset; // String, while parsing: where it starts in its text
        std::size_t span;   // Array, Object: how many values it holds, itself included
    };

    bool is_container() const { return kind == Kind::Array || kind == Kind::Object; }
    // The value after this one and everything it holds.
    const JsonValue *next() const { return this + (is_container() ? span : 1); }
};

class JsonTree {
public:
    static constexpr int max_depth = 64; // a device document nests 11 deep

    // Parses text; false when it is refused or memory runs short, text then
    // unchanged, so that jansson decides either way. Accepted, the strings
    // end in place (a NUL where each closing quote was): text no longer reads
    // as JSON and must outlive the tree.
    bool parse(std::string &text) noexcept;

    // The top-level object or array of the document parsed.
    const JsonValue *root() const { return values_.data(); }

private:
    std::vector<JsonValue> values_;
    std::string decoded_; // the strings that held escapes, decoded, each NUL-terminated
};

} // namespace sorvel::document
