// The commands of sorvelctl, one file each (show.cpp holds show and get,
// state.cpp store and restore), as the command table of options.cpp names
// them. Each returns the exit status
// or throws Failure; the commands that write report through a WriteReport.
#pragma once

#include "options.h"

namespace sorvelctl {

class WriteReport;

int status_command(const Options &options);
int show_command(const Options &options);
int get_command(const Options &options);
int caps_command(const Options &options);
int apply_command(const Options &options, WriteReport &report);
int set_command(const Options &options, WriteReport &report);
int watch_command(const Options &options);
// store [FILE|-]: replaces FILE atomically with the document show prints
// (- prints it); with --follow, keeps it so (follow.cpp).
int store_command(const Options &options);
// restore [FILE]: writes FILE back, skipping what the service lacks.
int restore_command(const Options &options, WriteReport &report);
// confirm: the pending trial's change is kept.
int confirm_command(const Options &options, WriteReport &report);
// rollback: puts back what the pending trial wrote, where it is still as written.
int rollback_command(const Options &options, WriteReport &report);
// mix: the terminal mixer.
int mix_command(const Options &options);

} // namespace sorvelctl
