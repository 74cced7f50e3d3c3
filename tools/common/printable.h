// Text from the service, a document or the command line, made safe to show on
// a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tools {

// text with every control character (C0, DEL and the C1 range U+0080..U+009F),
// every bidirectional control (U+202A..U+202E, U+2066..U+2069) and every byte
// that is not part of valid UTF-8 written as a C-style escape: \n, \r and \t,
// else \xNN for each byte ("\x1b[2J", "\xc2\x9b", "\xe2\x80\xae"). All other
// characters, backslashes included, stay as they are, so applying it twice
// gives the same text as applying it once.
std::string printable(std::string_view text);

// printable(text) added to the end of out.
void append_printable(std::string &out, std::string_view text);

} // namespace tools
