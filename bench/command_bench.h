// What whole commands cost, each a child process against sorvel-sim on a
// private bus: sorvelctl's reading and writing commands beside busctl's raw
// GetManagedObjects call and the floor processes (floor_process.cpp): one
// that only reads the reply through sd-bus, every value typed, the floor of
// CPU and of heap (the typed floor), and one that reads the library's records
// and frees them, what a command holding the records cannot go below. Wall
// time, CPU time, and the peak
// of the heap as the allocator sees it (heap_peak.c preloaded). Prints one
// Markdown table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace bench {

// The size of the GetManagedObjects reply as it came over the bus: its
// header and its body, each measured in the marshalling format.
uint64_t objects_reply_bytes(sd_bus *bus);

// Measures each sorvelctl of sorvelctl_paths on a configuration of
// device_count devices, their runs taking turns, in one table with a column
// of each; throws std::runtime_error when a step fails.
void print_command_costs(int device_count, const std::vector<std::string> &sorvelctl_paths);

} // namespace bench
