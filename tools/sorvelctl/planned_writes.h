// The writes that make the service match a device list, as the library's
// write pass makes them (the same planner), and their text for the user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/write_pass/write_pass.h"

namespace sorvelctl {

// Every step of one walk; the records they point into must outlive it.
struct PlannedWrites {
    std::vector<sorvel::plan::Write> writes;
    std::optional<sorvel::plan::Missing> missing;
};

PlannedWrites plan_writes(sorvel_device **wanted, sorvel_device **current);

// Each describe_* line is terminal-safe (tools::printable).

// "OBJECT_PATH INTERFACE.PROPERTY: CURRENT -> WANTED"
std::string describe_write(const sorvel::plan::Write &write);
// "OBJECT_PATH INTERFACE.PROPERTY = WANTED", a long string shown by its size
// only, for a message about that one write.
std::string describe_target(const sorvel::plan::Write &write);
// "OBJECT_PATH INTERFACE.PROPERTY = CURRENT", the value the service holds.
std::string describe_held(const sorvel::plan::Write &write);
// "OBJECT_PATH INTERFACE.PROPERTY: the service has CURRENT, the document WANTED"
std::string describe_difference(const sorvel::plan::Write &write);

// "document names a KIND the service does not have: ID"
std::string describe_missing(const sorvel::plan::Missing &missing);

} // namespace sorvelctl
