// Owning handles for the sd-bus resources of one call, so that each is
// released on every path by construction. A connection of its own and a
// device list are held in sorvel.hpp's sorvel::bus and sorvel::device_list.
#pragma once

#include <memory>

#include <systemd/sd-bus.h>

namespace sorvel::client {

struct MessageUnref {
    void operator()(sd_bus_message *message) const noexcept { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A bus error record, freed when it goes out of scope.
class Error {
public:
    Error() noexcept = default;
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;
    ~Error() { sd_bus_error_free(&error_); }

    sd_bus_error *get() noexcept { return &error_; }
    // The error's text for a log message: its message, else its name.
    const char *text() const noexcept {
        if (error_.message)
            return error_.message;
        return error_.name ? error_.name : "(no error text)";
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// The connection a call works on: the caller's, left open, or the system bus
// opened here and closed again when the call ends.
class CallBus {
public:
    explicit CallBus(sd_bus *callers) noexcept : bus_(callers) {
        if (bus_)
            return;
        if (sd_bus_open_system(&bus_) >= 0)
            owned_ = true;
        else
            bus_ = nullptr;
    }
    CallBus(const CallBus &) = delete;
    CallBus &operator=(const CallBus &) = delete;
    ~CallBus() {
        if (owned_)
            sd_bus_close_unref(bus_);
    }

    // NULL when the system bus could not be opened.
    sd_bus *get() const noexcept { return bus_; }

private:
    sd_bus *bus_;
    bool owned_ = false;
};

} // namespace sorvel::client
