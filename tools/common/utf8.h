// Reading UTF-8 one character at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace tools {

// The length of the valid UTF-8 sequence at the start of text, or 0 when
// there is none; code receives its code point. The document writer's rule
// (sorvel::document::utf8_sequence), so the tools read as it writes.
std::size_t utf8_sequence(std::string_view text, char32_t &code);

// Whether text is a string D-Bus can carry, as sd-bus checks it: valid UTF-8
// without a Unicode noncharacter (U+FDD0..U+FDEF, and the last two code
// points of every plane).
bool is_bus_text(std::string_view text);

} // namespace tools
