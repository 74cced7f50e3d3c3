// The generated configurations the benchmarks run on: a number of devices,
// each with 2 inputs and 2 outputs, 3 connection types per connection, 3
// signaling types per connection type and 8 channels per signaling type, so
// 341 objects per device. Every record has its object path below
// "/com/velk/Sorvel" and its parent's path; the first connection type and
// signaling type are the selected ones. The capabilities follow the same
// shape.
#pragma once

#include <string>
#include <vector>

#include <sorvel/device.h>

namespace bench {

constexpr int connections_per_device = 4; // the first half are inputs
constexpr int connection_types = 3;
constexpr int signaling_types = 3;
constexpr int channels = 8;
constexpr int objects_per_device =
    1 + connections_per_device * (1 + connection_types * (1 + signaling_types * (1 + channels)));

// A new device list; release with sorvel_device_free_devices().
sorvel_device **build_devices(int device_count);

// Every channel of devices (borrowed), device by device, inputs first.
std::vector<sorvel_channel *> channels_of(sorvel_device **devices);

// Writes devices (borrowed) as the library's JSON document, the form that
// sorvelctl show prints and apply reads, to path.
void write_devices(sorvel_device **devices, const std::string &path);

// Writes the simulator document of device_count devices, with their
// capabilities, to path.
void write_document(int device_count, const std::string &path);

} // namespace bench
