// What set shares with the completion and the mixer.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "selector.h"
#include "service.h"

namespace sorvelctl {

class WriteReport;

// What set writes: assignments as set takes them ("gain+=1", "mute=toggle")
// to the record selector names, planned against a reading made now.
void set_values(const Service &service, const std::string &selector,
                const std::vector<std::string> &assignments, const Options &options,
                WriteReport &report);

// For the completion: the KEY=, KEY+= and KEY-= forms that set takes for a
// record at depth, or when word holds "=", the KEY=VALUE words where the
// values are few (true, false, toggle; the ids a selection may name in
// current).
std::vector<std::string> complete_assignment(const std::string &word, Depth depth,
                                             const Selection &current);

} // namespace sorvelctl
