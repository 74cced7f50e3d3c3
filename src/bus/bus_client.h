// Routines the parts of the bus client share.
#pragma once

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

namespace sorvel::bus {

// The device query on a given connection: a new device list, or NULL when the
// call or the reply fails, or when the service has no device.
sorvel_device **read_devices(sd_bus *bus) noexcept;

} // namespace sorvel::bus
