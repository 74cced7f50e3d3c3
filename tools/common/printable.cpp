#include "printable.h"

#include <cstdio>

#include "utf8.h"

namespace tools {

namespace {

void append_escaped(std::string &out, unsigned char byte) {
    switch (byte) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    out += escape;
}

// The embeddings and overrides U+202A..U+202E and the isolates U+2066..U+2069,
// which reorder the text around them as a terminal shows it.
bool is_bidi_control(char32_t code) {
    return (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

} // namespace

void append_printable(std::string &out, std::string_view text) {
    while (!text.empty()) {
        // A run of plain ASCII as it is, then one character the long way.
        std::size_t plain = 0;
        while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f)
            ++plain;
        out.append(text.substr(0, plain));
        text.remove_prefix(plain);
        if (text.empty())
            return;
        char32_t code = 0;
        std::size_t length = utf8_sequence(text, code);
        bool control = code < 0x20 || (code >= 0x7f && code <= 0x9f) || // C0, DEL and C1
                       is_bidi_control(code);
        std::size_t taken = length == 0 ? 1 : length; // a stray byte is escaped alone
        std::string_view character = text.substr(0, taken);
        if (length == 0 || control)
            for (char byte : character)
                append_escaped(out, static_cast<unsigned char>(byte));
        else
            out.append(character);
        text.remove_prefix(taken);
    }
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_printable(out, text);
    return out;
}

} // namespace tools
