// What set shares with the completion.
#pragma once

#include <string>
#include <vector>

#include "selector.h"

namespace sorvelctl {

// For the completion: the KEY=, KEY+= and KEY-= forms that set takes for a
// record at depth, or when word holds "=", the KEY=VALUE words where the
// values are few (true, false, toggle; the ids a selection may name in
// current).
std::vector<std::string> complete_assignment(const std::string &word, Depth depth,
                                             const Selection &current);

} // namespace sorvelctl
