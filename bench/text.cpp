/*
 * Formats numbers for the tables and reads a whole file into a string.
 */
#include "text.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace bench {

std::string with_commas(long number) {
    if (number < 1000)
        return std::to_string(number);
    char group[8];
    // The padding keeps inner zeros: 1005 gives ",005" behind "1".
    std::snprintf(group, sizeof group, ",%03ld", number % 1000);
    return with_commas(number / 1000) + group;
}

std::string file_text(const std::string &path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace bench
