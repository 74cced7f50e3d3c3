// The text that sorvelctl and sorvel-sim print in place of control characters
// and broken UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "printable.h"

namespace {

TEST(Printable, EscapesControlCharactersAndBrokenUtf8Only) {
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
    };
    for (const auto &[text, shown] : cases) {
        EXPECT_EQ(tools::printable(text), shown) << text;
        EXPECT_EQ(tools::printable(shown), shown) << "applied twice: " << text;
    }
}

} // namespace
