// Reading UTF-8 one character at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace tools {

// The length of the valid UTF-8 sequence at the start of text (shortest form,
// no UTF-16 surrogate, nothing above U+10FFFF), or 0 when there is none;
// code receives its code point.
std::size_t utf8_sequence(std::string_view text, char32_t &code);

} // namespace tools
