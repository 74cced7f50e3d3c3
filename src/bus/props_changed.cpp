#include "props_changed.h"

#include <cstring>

namespace sorvel::client {

namespace {

// The body's signature as far as the invalidated names; more may follow.
constexpr char body_signature[] = "sa{sv}as";

} // namespace

bool parse_props_changed(sd_bus_message *message, const contract::Property *const *table,
                         sorvel_property *list, std::size_t capacity) noexcept {
    // The signature checked, the invalidated names are left unread: nothing
    // is taken from them, and reading them costs as much as a property.
    const char *signature = sd_bus_message_get_signature(message, 1);
    const char *interface;
    if (!signature || std::strncmp(signature, body_signature, sizeof body_signature - 1) != 0 ||
        sd_bus_message_read_basic(message, 's', &interface) <= 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return false;
    std::size_t stored = 0;
    int r;
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char *name;
        if (sd_bus_message_read_basic(message, 's', &name) <= 0)
            return false;
        const contract::Property *const *known = table;
        while (*known && std::strcmp((*known)->name, name) != 0)
            ++known;
        if (*known) {
            sorvel_property entry{};
            entry.name = name;
            if (sd_bus_message_enter_container(message, 'v', (*known)->signature) <= 0 ||
                sd_bus_message_read_basic(message, (*known)->type, &entry.value) <= 0 ||
                sd_bus_message_exit_container(message) < 0)
                return false;
            if (stored + 1 < capacity)
                list[stored++] = entry;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(message) < 0)
            return false;
    }
    return r == 0 && sd_bus_message_exit_container(message) >= 0;
}

} // namespace sorvel::client
