#include "props_changed.h"

#include <cstring>

namespace sorvel::client {

bool parse_props_changed(sd_bus_message *message, const contract::Property *const *table,
                         sorvel_property *list, std::size_t capacity) noexcept {
    const char *interface;
    if (sd_bus_message_read_basic(message, 's', &interface) <= 0 ||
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
            if (sd_bus_message_read(message, "v", (*known)->signature, &entry.value) <= 0)
                return false;
            if (stored + 1 < capacity)
                list[stored++] = entry;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(message) < 0)
            return false;
    }
    return r == 0 && sd_bus_message_exit_container(message) >= 0 &&
           sd_bus_message_skip(message, "as") >= 0;
}

} // namespace sorvel::client
