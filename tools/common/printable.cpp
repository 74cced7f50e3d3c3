#include "printable.h"

#include <cstdio>

namespace tools {

namespace {

// The length of the valid UTF-8 sequence at the start of text, or 0.
std::size_t utf8_length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xc0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return continuation(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        if (!continuation(1) || !continuation(2))
            return 0;
        bool overlong = lead == 0xe0 && byte(1) < 0xa0;
        bool surrogate = lead == 0xed && byte(1) > 0x9f;
        return overlong || surrogate ? 0 : 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        bool overlong = lead == 0xf0 && byte(1) < 0x90;
        bool beyond_unicode = lead == 0xf4 && byte(1) > 0x8f;
        return overlong || beyond_unicode ? 0 : 4;
    }
    return 0;
}

void append_escaped(std::string &out, unsigned char byte) {
    switch (byte) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    out += escape;
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8_length(text);
        auto lead = static_cast<unsigned char>(text[0]);
        bool c0_or_del = length == 1 && (lead < 0x20 || lead == 0x7f);
        bool c1 = length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
        std::size_t taken = length == 0 ? 1 : length; // a stray byte is escaped alone
        std::string_view character = text.substr(0, taken);
        if (length == 0 || c0_or_del || c1)
            for (char byte : character)
                append_escaped(out, static_cast<unsigned char>(byte));
        else
            out.append(character);
        text.remove_prefix(taken);
    }
    return out;
}

} // namespace tools
