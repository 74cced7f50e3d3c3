// Reading the configuration from Python: the module sorvel beside the C
// call and dbus-python, each measured by python/bench/devices_bench.py in
// Debian's interpreter against sorvel-sim on a private bus. Prints one
// Markdown table.
#pragma once

#include <vector>

namespace bench {

// Measures every row on configurations of each of device_counts devices;
// throws std::runtime_error when a step fails.
void print_python_costs(const std::vector<int> &device_counts);

} // namespace bench
