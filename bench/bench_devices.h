// The large configurations the benchmarks run on: a number of devices, each
// with 4 inputs and 4 outputs, 4 connection types per connection, 4 signaling
// types per connection type and 8 channels per signaling type. Every record
// has its object path below "/com/velk/Sorvel" and its parent's path; the
// first connection type and signaling type are the selected ones.
#pragma once

#include <cstdint>

#include <sorvel/device.h>

namespace bench {

constexpr int connections_per_device = 8; // the first half are inputs
constexpr int connection_types = 4;
constexpr int signaling_types = 4;
constexpr int channels = 8;

// A new device list; release with sorvel_device_free_devices().
sorvel_device **build_devices(int device_count);

int64_t channel_count(int device_count);

} // namespace bench
