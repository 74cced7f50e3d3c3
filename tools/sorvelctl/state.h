// The configuration kept across reboots: store writes it to a state file,
// restore writes the file back through the library's writer.
#pragma once

#include "commands.h"

namespace sorvelctl {

// The state file when none is given, under the build's localstatedir.
inline constexpr const char *default_state_file = SORVEL_STATE_FILE;

// store [FILE|-]: replaces FILE atomically with the document show prints
// (- prints it); with --follow, keeps it so.
int store_command(const Options &options);
// restore [FILE]: writes FILE back, skipping what the service lacks.
int restore_command(const Options &options, WriteReport &report);

} // namespace sorvelctl
