// Reading UTF-8 one character at a time: the rule by which the document
// writer refuses a string, and the tools read text.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvel::document {

// The length of the valid UTF-8 sequence at the start of text (shortest form,
// no UTF-16 surrogate, nothing above U+10FFFF), or 0 when there is none;
// code receives its code point.
inline std::size_t utf8_sequence(std::string_view text, char32_t &code) {
    static constexpr char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
    if (text.empty())
        return 0;
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t more = lead < 0x80 ? 0 : lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 4;
    if (more == 4 || lead > 0xf4 || text.size() <= more)
        return 0;
    code = more == 0 ? lead : lead & (0x3f >> more);
    for (std::size_t i = 1; i <= more; ++i) {
        auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3f);
    }
    if (code < shortest[more] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return more + 1;
}

} // namespace sorvel::document
