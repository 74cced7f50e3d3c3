// What the shell completion scripts ask sorvelctl: "sorvelctl __complete
// WORD...", with the words after the program's name, the last one being the
// word under the cursor (maybe empty). It prints how to complete it on the
// first line: "words", "nospace" (words after which no space belongs) or
// "files" (the shell's own file names), then the words, one a line, each
// beginning with the word under the cursor. Commands and options come from
// the option table, selectors and values from the service, asked with a
// short time-out; nothing is printed on standard error.
#pragma once

#include <string>
#include <vector>

namespace sorvelctl {

inline constexpr const char *complete_command = "__complete";

int complete_words(const std::vector<std::string> &words);

} // namespace sorvelctl
