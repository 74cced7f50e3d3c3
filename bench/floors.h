// What the two queries cannot go below: their method call and a walk that
// reads every value of the reply with its known signature, building nothing.
#pragma once

#include <systemd/sd-bus.h>

namespace bench {

// "GetManagedObjects": the number of property values read, or -1 on failure.
long read_objects_floor(sd_bus *bus);

// "GetDevicesCapabilities": the number of values read, or -1 on failure.
long read_capabilities_floor(sd_bus *bus);

} // namespace bench
