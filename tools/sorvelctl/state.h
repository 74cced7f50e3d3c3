// The configuration kept across reboots: store writes it to a state file,
// restore writes the file back through the library's write pass.
#pragma once

#include <cstddef>
#include <string>

#include "commands.h"

namespace sorvelctl {

// The state file when none is given, under the build's localstatedir.
inline constexpr const char *default_state_file = SORVEL_STATE_FILE;

// Adds to reading, after its own records, the records of the state file at
// path whose id it lacks, at every level, so that a store keeps the settings
// of a device that is away. A file that holds no device document adds nothing.
void add_lacking_records(sorvel::device_list &reading, const std::string &path);

// How many settings devices holds: names, enabled flags, selections, power
// types, gains and mutes.
std::size_t count_values(sorvel_device *const *devices);

} // namespace sorvelctl
