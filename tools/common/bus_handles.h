// Owning handles, outside the library, for what sorvel.hpp has none of: the
// sd-bus message, slot and error record, the sd-event loop and its sources, and a
// subscription made through the C interface with a callback of its own. The
// connection, device and capability lists and JSON documents are held in
// sorvel.hpp's own handles (sorvel::bus, sorvel::device_list, ...), whose
// handle type these share: move-only, released unless empty.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sorvel/sorvel.hpp>

namespace tools {

namespace detail {
inline void release_message(sd_bus_message *message) noexcept { sd_bus_message_unref(message); }
inline void release_slot(sd_bus_slot *slot) noexcept { sd_bus_slot_unref(slot); }
inline void release_event(sd_event *event) noexcept { sd_event_unref(event); }
inline void release_event_source(sd_event_source *source) noexcept {
    sd_event_source_disable_unref(source);
}
} // namespace detail

using message = sorvel::detail::unique_handle<sd_bus_message *, detail::release_message>;
// Removes the match, filter or object it stands for when released.
using slot = sorvel::detail::unique_handle<sd_bus_slot *, detail::release_slot>;
using event = sorvel::detail::unique_handle<sd_event *, detail::release_event>;
// Stops the timer, signal or other source of an event loop when released.
using event_source = sorvel::detail::unique_handle<sd_event_source *, detail::release_event_source>;
// A subscription from sorvel_sub_connection_props or sorvel_sub_channel_props.
using c_subscription =
    sorvel::detail::unique_handle<sorvel_subscription *, sorvel_free_subscription>;

// A bus error record, freed when it goes out of scope.
class bus_error {
public:
    bus_error() noexcept = default;
    bus_error(const bus_error &) = delete;
    bus_error &operator=(const bus_error &) = delete;
    ~bus_error() { sd_bus_error_free(&error_); }

    sd_bus_error *get() noexcept { return &error_; }
    const sd_bus_error *get() const noexcept { return &error_; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

} // namespace tools
