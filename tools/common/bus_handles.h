// Owning handles for the sd-bus and sd-event objects that the tools hold and
// <sorvel/sorvel.hpp> has no handle for (it has the bus connection).
#pragma once

#include <memory>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace tools {

struct MessageUnref {
    void operator()(sd_bus_message *message) const noexcept { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct EventUnref {
    void operator()(sd_event *event) const noexcept { sd_event_unref(event); }
};
using EventPtr = std::unique_ptr<sd_event, EventUnref>;

} // namespace tools
