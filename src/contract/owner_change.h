// Who owns the service's name: reading the bus daemon's NameOwnerChanged
// signal of it, which a match on contract::service_owner_changes delivers,
// and the owner that a listener follows through those changes, so that it
// takes a signal only from the service itself.
#pragma once

#include <cstring>
#include <memory>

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

// The unique name that owns the service's name, empty while nobody does. A
// plain record, so that the library can keep it in memory of its own.
struct ServiceOwner {
    // A bus name is at most 255 characters long.
    char name[256];

    // Sets the owner to unique_name, or to nobody when that is NULL, empty or too long.
    void set(const char *unique_name) noexcept {
        if (!unique_name || std::strlen(unique_name) >= sizeof name)
            unique_name = "";
        std::strcpy(name, unique_name);
    }

    // Takes the new owner from an owner change of the service's name; false,
    // leaving the owner as it is, when message is none.
    bool follow(sd_bus_message *message) noexcept {
        const char *new_owner = service_owner_change(message);
        if (new_owner)
            set(new_owner);
        return new_owner != nullptr;
    }

    // Asks the bus daemon who owns the service's name now. Call it once the
    // match on the owner changes is in place, so that no change after it is
    // missed. No owner is no failure; false when the bus gives no answer.
    bool look_up(sd_bus *bus) noexcept {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::unique_ptr<sd_bus_error, void (*)(sd_bus_error *)> error_owner(&error,
                                                                            sd_bus_error_free);
        sd_bus_message *raw_reply = nullptr;
        int r = sd_bus_call_method(bus, bus_daemon, bus_daemon_path, bus_daemon_interface,
                                   get_name_owner, &error, &raw_reply, "s", service);
        std::unique_ptr<sd_bus_message, sd_bus_message *(*)(sd_bus_message *)> reply(
            raw_reply, sd_bus_message_unref);
        if (r < 0) {
            set(nullptr);
            return sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        }
        const char *owner;
        if (sd_bus_message_read_basic(reply.get(), 's', &owner) <= 0)
            return false;
        set(owner);
        return true;
    }

    // Whether message comes from the owner.
    bool sent(sd_bus_message *message) const noexcept {
        const char *sender = sd_bus_message_get_sender(message);
        return name[0] && sender && std::strcmp(sender, name) == 0;
    }
};

} // namespace sorvel::contract
