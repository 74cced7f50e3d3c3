// The own-writes restore of sorvelctl set under load: concurrent writers of
// one gain, some of them failing on a refused mute, and how many of those
// failures' put-backs overwrote another client's newer gain. Prints one
// Markdown table.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Measures each sorvelctl of sorvelctl_paths, one after the other, on a
// configuration of device_count devices; throws std::runtime_error when a
// step fails.
void print_lost_updates(int device_count, const std::vector<std::string> &sorvelctl_paths);

} // namespace bench
