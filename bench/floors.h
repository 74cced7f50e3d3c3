// What the two queries cannot go below: their method call and a walk that
// reads every value of the reply with its known signature, building nothing;
// and what writes cannot: "Set" calls kept in flight.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace bench {

// "GetManagedObjects": the number of property values read, or -1 on failure.
long read_objects_floor(sd_bus *bus);

// "GetDevicesCapabilities": the number of values read, or -1 on failure.
long read_capabilities_floor(sd_bus *bus);

// What a write pass cannot go below: sets the gain of the channel at each of
// paths to the one of gains, keeping in_flight "Set" calls outstanding and
// taking their answers in order. The number of writes the service took, or
// -1 on failure.
long write_gains_floor(sd_bus *bus, const std::vector<std::string> &paths,
                       const std::vector<int32_t> &gains, unsigned in_flight);

} // namespace bench
