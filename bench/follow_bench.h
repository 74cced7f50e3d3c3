// What sorvelctl store --follow costs and how often it writes: a storm of
// changes made through the service, then a long idle, against sorvel-sim on a
// private bus. Prints one Markdown table.
#pragma once

namespace bench {

// Runs the follower with --delay 1 on a configuration of device_count
// devices; throws std::runtime_error when a step fails.
void print_follower_costs(int device_count);

} // namespace bench
