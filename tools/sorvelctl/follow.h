// store --follow: the state file kept equal to the service's configuration.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace sorvelctl {

// How long changes must pause before a store, and the longest a change waits
// for its store, when --delay and --max-delay are not given.
inline constexpr uint64_t default_delay_usec = 1'000'000;
inline constexpr uint64_t default_max_delay_usec = 10'000'000;

// Stores the configuration in path, tells systemd it is ready, then stores it
// again after each burst of the service's changes, until SIGTERM or SIGINT,
// which store what is pending. Writes only a document that differs from the
// file's, and keeps the file's records that the service lacks. Restores the
// file onto each new owner of the service's name before it stores again;
// retries a failed store; connects again when the bus goes, and fails when
// it stays away.
int follow_command(const Options &options, const std::string &path);

} // namespace sorvelctl
