// Reading the bus daemon's NameOwnerChanged signal of the service's name,
// which a match on contract::service_owner_changes delivers.
#pragma once

#include <cstring>

#include <systemd/sd-bus.h>

#include "contract.h"

namespace sorvel::contract {

// The service's new owner ("" when it has none), or NULL when message is not
// the bus daemon's own owner change of the service's name: anyone may send a
// signal to a connection, whatever its match rules say.
inline const char *service_owner_change(sd_bus_message *message) noexcept {
    const char *sender = sd_bus_message_get_sender(message);
    const char *name, *old_owner, *new_owner;
    if (!sender || std::strcmp(sender, bus_daemon) != 0 ||
        sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) <= 0 ||
        std::strcmp(name, service) != 0)
        return nullptr;
    return new_owner;
}

} // namespace sorvel::contract
