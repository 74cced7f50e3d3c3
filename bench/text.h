// Text helpers of the benchmarks' tables and of reading their children's files.
#pragma once

#include <string>

namespace bench {

// 68200 as "68,200".
std::string with_commas(long number);

// The whole content of the file at path (empty when it cannot be read).
std::string file_text(const std::string &path);

} // namespace bench
