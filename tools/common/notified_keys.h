// The document's key of each property that a change notification carries,
// for sorvelctl watch and the Python module, which report changes by it.
#pragma once

#include <string_view>

#include "src/contract/contract.h"

namespace tools {

struct NotifiedKey {
    const sorvel::contract::Property &property;
    const char *key;
};

inline constexpr NotifiedKey notified_keys[] = {
    {sorvel::contract::connection_name, "name"},
    {sorvel::contract::connection_enabled, "enabled"},
    {sorvel::contract::connection_type_selected, "connection_type_selected"},
    {sorvel::contract::channel_gain, "gain"},
    {sorvel::contract::channel_mute, "mute"},
};

// The entry of a notified property, by its name on the bus; nullptr for another.
inline const NotifiedKey *notified_key(std::string_view property) {
    for (const NotifiedKey &key : notified_keys)
        if (property == key.property.name)
            return &key;
    return nullptr;
}

} // namespace tools
