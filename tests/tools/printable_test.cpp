// The text that sorvelctl and sorvel-sim print in place of control characters
// and broken UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/printable.h"

namespace {

TEST(Printable, EscapesControlCharactersBidiControlsAndBrokenUtf8Only) {
    const std::pair<std::string, std::string> cases[] = {
        {"mixer/in:vocal \"Main\" 100%", "mixer/in:vocal \"Main\" 100%"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"line\nnext\rtab\t", "line\\nnext\\rtab\\t"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"C1 \xc2\x9b"
         "31m",
         "C1 \\xc2\\x9b31m"}, // CSI as UTF-8
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"}, // é € 🎵
        {"stray \x9b byte", "stray \\x9b byte"},
        {"cut \xe2\x82", "cut \\xe2\\x82"}, // a sequence without its end
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"back\\slash \\x1b", "back\\slash \\x1b"},
        // Bidirectional embeddings, overrides and isolates reorder what a person reads.
        {"evil\xe2\x80\xaetxt.exe", "evil\\xe2\\x80\\xaetxt.exe"},        // U+202E
        {"\xe2\x80\xaa\xe2\x80\xac", "\\xe2\\x80\\xaa\\xe2\\x80\\xac"},   // U+202A, U+202C
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"}, // U+2066, U+2069
        // Their neighbours stay: U+2029, U+202F, U+2065, U+206A.
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto &[text, shown] : cases) {
        EXPECT_EQ(tools::printable(text), shown) << text;
        EXPECT_EQ(tools::printable(shown), shown) << "applied twice: " << text;
    }
}

} // namespace
