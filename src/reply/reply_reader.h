// The reader of the device query's reply, as the library's sorvel_get_devices
// and sorvelctl, which reads the replies it collects itself, use it.
#pragma once

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

namespace sorvel::client {

// The device list of a "GetManagedObjects" reply, read from its start: a new
// device list, or NULL when the reply cannot be read or holds no device.
// Takes over the caller's reference to reply and drops it on every path, as
// soon as every object is read (NULL is taken as a reply that cannot be read).
sorvel_device **read_query_reply(sd_bus_message *reply) noexcept;

} // namespace sorvel::client
