// What sorvelctl store --follow costs and how often it writes: a storm of
// changes made through the service, then a long idle, with sorvelctl watch
// beside it, against sorvel-sim on a private bus; and how fast watch takes
// notifications beside a match that does nothing with them. Prints one
// Markdown table each.
#pragma once

namespace bench {

// Runs the follower with --delay 1 on a configuration of device_count
// devices; throws std::runtime_error when a step fails.
void print_follower_costs(int device_count);

// Storms one channel with changes while watch and a do-nothing match hear
// them, on a configuration of device_count devices.
void print_watch_costs(int device_count);

} // namespace bench
