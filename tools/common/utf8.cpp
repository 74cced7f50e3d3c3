#include "utf8.h"

namespace tools {

std::size_t utf8_sequence(std::string_view text, char32_t &code) {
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

bool is_bus_text(std::string_view text) {
    while (!text.empty()) {
        char32_t code = 0;
        std::size_t length = utf8_sequence(text, code);
        if (length == 0 || (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

} // namespace tools
