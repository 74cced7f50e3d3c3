// What sorvelctl store --follow costs and how often it writes: a storm of
// changes made through the service, then a long idle, with sorvelctl watch
// beside it, against sorvel-sim on a private bus; and how fast watch takes
// notifications beside a match that does nothing with them. Prints one
// Markdown table each.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs the follower with --delay 1 on a configuration of device_count
// devices; throws std::runtime_error when a step fails.
void print_follower_costs(int device_count);

// Storms one channel with changes for watch, of each sorvelctl build in
// turn, and a do-nothing match to hear, on a configuration of device_count
// devices.
void print_watch_costs(int device_count, const std::vector<std::string> &sorvelctl_paths);

} // namespace bench
