// Routines the parts of the bus client share.
#pragma once

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

#include "src/contract/contract.h"
#include "src/handles/handles.h"
#include "src/reply/reply_reader.h"

namespace sorvel::client {

// Calls a method that takes no argument on the service: its reply, or NULL
// when the call fails.
inline handles::message call_service(sd_bus *bus, const char *path, const char *interface,
                                     const char *method) noexcept {
    handles::bus_error error;
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(bus, contract::service, path, interface, method, error.get(), &reply,
                           nullptr) < 0)
        return {};
    return handles::message(reply);
}

// The device query on a given connection: a new device list, or NULL when the
// call or the reply fails, or when the service has no device.
sorvel_device **query_devices(sd_bus *bus) noexcept;

} // namespace sorvel::client
