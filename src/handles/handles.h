// Owning handles of the sd-bus and sd-event objects that the library and the
// tools hold, so that each is released on every path by construction. They
// share the handle type of sorvel.hpp (move-only, released unless empty),
// whose own handles hold a connection (sorvel::bus), the device and
// capability lists and JSON documents.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sorvel/sorvel.hpp>

namespace sorvel::handles {

inline void release_message(sd_bus_message *message) noexcept { sd_bus_message_unref(message); }
inline void release_slot(sd_bus_slot *slot) noexcept { sd_bus_slot_unref(slot); }
inline void release_event(sd_event *event) noexcept { sd_event_unref(event); }
inline void release_event_source(sd_event_source *source) noexcept {
    sd_event_source_disable_unref(source);
}

using message = sorvel::detail::unique_handle<sd_bus_message *, release_message>;
// Removes the match, filter or object it stands for when released.
using slot = sorvel::detail::unique_handle<sd_bus_slot *, release_slot>;
using event = sorvel::detail::unique_handle<sd_event *, release_event>;
// Stops the timer, signal or other source of an event loop when released.
using event_source = sorvel::detail::unique_handle<sd_event_source *, release_event_source>;
// A subscription from sorvel_sub_connection_props or sorvel_sub_channel_props,
// released with the function of the libsorvel that the program links.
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
    // The error's text for a log message: its message, else its name.
    const char *text() const noexcept {
        if (error_.message)
            return error_.message;
        return error_.name ? error_.name : "(no error text)";
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The connection a library call works on: the caller's, left open, or the
// system bus opened here and closed again when the call ends.
class call_bus {
public:
    explicit call_bus(sd_bus *callers) noexcept : bus_(callers) {
        if (bus_)
            return;
        if (sd_bus_open_system(&bus_) >= 0)
            owned_ = true;
        else
            bus_ = nullptr;
    }
    call_bus(const call_bus &) = delete;
    call_bus &operator=(const call_bus &) = delete;
    ~call_bus() {
        if (owned_)
            sd_bus_close_unref(bus_);
    }

    // NULL when the system bus could not be opened.
    sd_bus *get() const noexcept { return bus_; }

private:
    sd_bus *bus_;
    bool owned_ = false;
};

} // namespace sorvel::handles
