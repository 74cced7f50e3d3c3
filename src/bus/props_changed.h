// Reading a change notification (the PropertiesChanged body s, a{sv}, as)
// into the list of changed properties that a subscription's callback gets.
#pragma once

#include <cstddef>

#include <systemd/sd-bus.h>

#include <sorvel/sorvel.h>

#include "src/contract/contract.h"

namespace sorvel::client {

// The properties each kind of subscription recognises, ended by NULL.
inline constexpr const contract::Property *connection_props[] = {
    &contract::connection_type_selected, &contract::connection_name, &contract::connection_enabled,
    nullptr};
inline constexpr const contract::Property *channel_props[] = {&contract::channel_gain,
                                                              &contract::channel_mute, nullptr};

// Entries of the list read against table: room for one more than it
// recognises, plus the end entry.
template <std::size_t TableSize>
constexpr std::size_t list_capacity(const contract::Property *const (&)[TableSize]) {
    return TableSize + 1;
}

// Reads one notification body into list, which holds capacity entries and was
// zeroed: the recognised properties in the order of the dictionary, as many as
// fit before the end entry. Every recognised property must have its type,
// stored or not. False when the body cannot be read that way.
bool parse_props_changed(sd_bus_message *message, const contract::Property *const *table,
                         sorvel_property *list, std::size_t capacity) noexcept;

} // namespace sorvel::client
