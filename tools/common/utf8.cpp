/*
 * Decodes UTF-8 with the document library's decoder and walks whole strings through it to reject
 * what D-Bus refuses.
 */
#include "utf8.h"

#include "src/document/utf8_sequence.h"

namespace tools {

std::size_t utf8_sequence(std::string_view text, char32_t &code) {
    return sorvel::document::utf8_sequence(text, code);
}

bool is_bus_text(std::string_view text) {
    while (!text.empty()) {
        char32_t code = 0;
        std::size_t length = utf8_sequence(text, code);
        // The mask drops the plane: 0x1fffe and 0x1ffff both give 0xfffe.
        if (length == 0 || (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

} // namespace tools
