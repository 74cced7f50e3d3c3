// How many bytes a message body takes on the bus, in the D-Bus marshalling
// format: a message larger than the bus daemon's limit makes it drop the
// sender, so the simulator checks its replies before it offers them, and the
// benchmarks measure the replies they are served.
#pragma once

#include <cstdint>
#include <string>

#include <systemd/sd-bus.h>

namespace tools {

// dbus-daemon's default max_message_size, header included; a system bus keeps
// it unless its configuration says otherwise.
inline constexpr uint64_t bus_message_limit = 32 * 1024 * 1024;
// Room left for the header of a reply (serials, names, signature).
inline constexpr uint64_t header_allowance = 4096;
// The largest body a reply may have.
inline constexpr uint64_t reply_body_limit = bus_message_limit - header_allowance;

struct BodySize {
    uint64_t bytes = 0;
    // When the body is one array of structures or dictionary entries: the
    // largest element, named by its first string or object path.
    std::string largest_name;
    uint64_t largest_bytes = 0;
};

// Measures the body of a sealed message from its start, reading it to its
// end. Returns 0, or a negative errno.
int measure_body(sd_bus_message *message, BodySize &size);

} // namespace tools
