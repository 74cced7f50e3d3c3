// The parse is one pass of recursive descent that appends each value as it
// starts; a container learns its count and span when it closes, and an
// object checks its keys for a repeat then. Strings are only located while
// parsing, those with escapes decoded aside, so that a refused text is left
// as it was for jansson; once all is accepted, each string gets its pointer
// and its NUL.
#include "json_tree.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "utf8_sequence.h"

namespace sorvel::document {

namespace {

using Kind = JsonValue::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, or -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The most values that text holds, if it is JSON: each but the first follows
// one of [ { , : (strings may hold more of them). Reserved at this, the array
// is never grown.
std::size_t most_values(std::string_view text) {
    std::size_t count = 1;
    for (char c : text) // a sum of comparisons, which the compiler vectorizes
        count += (c == '[') + (c == '{') + (c == ',') + (c == ':');
    return count;
}

// An object with more members than this checks its keys by sorting them.
constexpr std::uint32_t few_members = 16;

// A real below 10^this is far from a double's overflow.
constexpr long long real_digits_limit = 300;

class Parser {
public:
    Parser(std::string_view text, std::vector<JsonValue> &values, std::string &decoded)
        : text_(text), at_(text.data()), end_(text.data() + text.size()), values_(values),
          decoded_(decoded) {}

    bool document() {
        skip_whitespace();
        if (at_ == end_ || (*at_ != '{' && *at_ != '['))
            return false;
        if (!value(0))
            return false;
        skip_whitespace();
        return at_ == end_;
    }

private:
    std::string_view text_;
    const char *at_;
    const char *end_;
    std::vector<JsonValue> &values_;
    std::string &decoded_;
    std::vector<std::string_view> keys_; // a large object's keys, sorted

    void skip_whitespace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }

    // Skips whitespace, then c.
    bool take(char c) {
        skip_whitespace();
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }

    bool next_is(char c) {
        skip_whitespace();
        return at_ != end_ && *at_ == c;
    }

    void append(Kind kind) {
        JsonValue value{};
        value.kind = kind;
        values_.push_back(value);
    }

    bool value(int depth) {
        skip_whitespace();
        if (at_ == end_)
            return false;
        switch (*at_) {
        case '{':
            return container(Kind::Object, depth + 1);
        case '[':
            return container(Kind::Array, depth + 1);
        case '"':
            return string();
        case 't':
            return literal("true", Kind::True);
        case 'f':
            return literal("false", Kind::False);
        case 'n':
            return literal("null", Kind::Null);
        default:
            return number();
        }
    }

    bool literal(std::string_view word, Kind kind) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        append(kind);
        return true;
    }

    // An array or an object, from its opening bracket; a member is a string
    // key, a colon and a value.
    bool container(Kind kind, int depth) {
        if (depth > JsonTree::max_depth)
            return false;
        const bool object = kind == Kind::Object;
        const char closing = object ? '}' : ']';
        ++at_;
        const std::size_t index = values_.size();
        append(kind);
        std::uint32_t count = 0;
        if (!next_is(closing)) {
            do {
                if (object && (!next_is('"') || !string() || !take(':')))
                    return false;
                if (!value(depth))
                    return false;
                ++count;
            } while (take(','));
        }
        if (!take(closing))
            return false;
        values_[index].count = count;
        values_[index].span = values_.size() - index;
        return !object || keys_unique(index);
    }

    // A string value as it lies in its text, before the tree is complete.
    std::string_view view(const JsonValue &string) const {
        const char *base = string.decoded ? decoded_.data() : text_.data();
        return {base + string.offset, string.count};
    }

    bool keys_unique(std::size_t index) {
        const JsonValue &object = values_[index];
        if (object.count < 2)
            return true;
        keys_.clear();
        for (const JsonValue *key = &object + 1; keys_.size() < object.count;
             key = (key + 1)->next())
            keys_.push_back(view(*key));
        if (object.count <= few_members) {
            for (std::size_t i = 1; i < keys_.size(); ++i)
                if (std::find(keys_.begin(), keys_.begin() + i, keys_[i]) != keys_.begin() + i)
                    return false;
            return true;
        }
        std::sort(keys_.begin(), keys_.end());
        return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
    }

    // The length of the character of a string at at_ that is neither a quote
    // nor a backslash, or 0 when it is a control character or not UTF-8.
    std::size_t plain_character() const {
        auto c = static_cast<unsigned char>(*at_);
        if (c < 0x20)
            return 0;
        if (c < 0x80)
            return 1;
        char32_t code;
        return utf8_sequence(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), code);
    }

    bool string() {
        const char *start = ++at_;
        while (at_ != end_ && *at_ != '"' && *at_ != '\\') {
            std::size_t length = plain_character();
            if (length == 0)
                return false;
            at_ += length;
        }
        if (at_ == end_)
            return false;
        std::size_t length = static_cast<std::size_t>(at_ - start);
        std::size_t offset = static_cast<std::size_t>(start - text_.data());
        bool decoded = *at_ == '\\';
        if (decoded) {
            offset = decoded_.size();
            decoded_.append(start, length);
            if (!decode_rest())
                return false;
            length = decoded_.size() - offset;
            decoded_ += '\0';
        }
        ++at_; // the closing quote
        append(Kind::String);
        values_.back().decoded = decoded;
        values_.back().count = static_cast<std::uint32_t>(length);
        values_.back().offset = offset;
        return true;
    }

    // Decodes the rest of a string, from a backslash to before its closing
    // quote, onto decoded_.
    bool decode_rest() {
        while (at_ != end_ && *at_ != '"') {
            if (*at_ != '\\') {
                std::size_t length = plain_character();
                if (length == 0)
                    return false;
                decoded_.append(at_, length);
                at_ += length;
                continue;
            }
            if (++at_ == end_)
                return false;
            char escaped = *at_++;
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                decoded_ += escaped;
                break;
            case 'b':
                decoded_ += '\b';
                break;
            case 'f':
                decoded_ += '\f';
                break;
            case 'n':
                decoded_ += '\n';
                break;
            case 'r':
                decoded_ += '\r';
                break;
            case 't':
                decoded_ += '\t';
                break;
            case 'u':
                if (!unicode_escape())
                    return false;
                break;
            default:
                return false;
            }
        }
        return at_ != end_;
    }

    // Four hex digits at at_, read into code.
    bool hex4(char32_t &code) {
        if (end_ - at_ < 4)
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_digit(*at_++);
            if (digit < 0)
                return false;
            code = code << 4 | static_cast<char32_t>(digit);
        }
        return true;
    }

    // After "\u": a character other than NUL, or a surrogate pair.
    bool unicode_escape() {
        char32_t code;
        if (!hex4(code) || code == 0 || (code >= 0xdc00 && code <= 0xdfff))
            return false;
        if (code >= 0xd800 && code <= 0xdbff) {
            char32_t low;
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u')
                return false;
            at_ += 2;
            if (!hex4(low) || low < 0xdc00 || low > 0xdfff)
                return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(decoded_, code);
        return true;
    }

    // Digits from at_; how many.
    long long digits() {
        const char *start = at_;
        while (at_ != end_ && is_digit(*at_))
            ++at_;
        return at_ - start;
    }

    bool number() {
        const bool negative = *at_ == '-';
        if (negative)
            ++at_;
        const char *integer_start = at_;
        const long long integer_digits = digits();
        if (integer_digits == 0 || (*integer_start == '0' && integer_digits > 1))
            return false;
        if (at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E'))
            return integer(integer_start, negative);
        if (*at_ == '.') {
            ++at_;
            if (digits() == 0)
                return false;
        }
        long long exponent = 0;
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            bool exponent_negative = at_ != end_ && *at_ == '-';
            if (at_ != end_ && (*at_ == '-' || *at_ == '+'))
                ++at_;
            if (at_ == end_ || !is_digit(*at_))
                return false;
            for (; at_ != end_ && is_digit(*at_); ++at_)
                exponent = std::min(exponent * 10 + (*at_ - '0'), 1000000LL);
            if (exponent_negative)
                exponent = -exponent;
        }
        if (integer_digits + exponent > real_digits_limit)
            return false;
        append(Kind::Real);
        return true;
    }

    // The integer whose digits run from start to at_, within long long.
    bool integer(const char *start, bool negative) {
        const unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7fffffffffffffffULL;
        unsigned long long magnitude = 0;
        for (const char *digit = start; digit != at_; ++digit) {
            unsigned long long value = static_cast<unsigned long long>(*digit - '0');
            if (magnitude > (limit - value) / 10)
                return false;
            magnitude = magnitude * 10 + value;
        }
        append(Kind::Integer);
        values_.back().integer =
            negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
        return true;
    }
};

} // namespace

bool JsonTree::parse(std::string &text) noexcept {
    values_ = {};
    decoded_ = {};
    if (text.size() > UINT32_MAX) // a count or a length could not be held
        return false;
    bool accepted = false;
    try {
        // The bound counts every '[', '{', ',' and ':', those in strings too.
        values_.reserve(most_values(text));
        accepted = Parser(text, values_, decoded_).document();
    } catch (const std::bad_alloc &) {
    }
    if (!accepted) {
        values_ = {};
        decoded_ = {};
        return false;
    }
    for (JsonValue &value : values_) {
        if (value.kind != Kind::String)
            continue;
        const std::size_t offset = value.offset;
        if (value.decoded) {
            value.string = decoded_.data() + offset;
        } else {
            text[offset + value.count] = '\0';
            value.string = text.data() + offset;
        }
    }
    return true;
}

} // namespace sorvel::document
