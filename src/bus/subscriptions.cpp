// Property-change subscriptions: a signal match per connection or channel
// path, whose handler reads the notification against the properties it
// recognises and hands them to the caller's callback.
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include <sorvel/sorvel.h>

#include "bus/contract.h"

namespace sorvel::bus {
namespace {

// Reads one PropertiesChanged body (s, a{sv}, as) into list, which holds
// capacity entries and was zeroed: the recognised properties in the order of
// the dictionary, as many as fit before the end entry. Every recognised
// property must have its type, stored or not.
bool parse_props_changed(sd_bus_message *message, const contract::Property *const *table, sorvel_property *list,
                         std::size_t capacity)
{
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
    return r == 0 && sd_bus_message_exit_container(message) >= 0 && sd_bus_message_skip(message, "as") >= 0;
}

// The handler of one kind of record: Table lists the recognised properties,
// ended by NULL; the list has room for one more than that, plus the end entry.
template <const contract::Property *const *Table, std::size_t Recognised>
int on_props_changed(sd_bus_message *message, void *userdata, sd_bus_error *)
{
    const auto *subscription = static_cast<const sorvel_subscription *>(userdata);
    sorvel_property list[Recognised + 2] = {};
    if (!parse_props_changed(message, Table, list, Recognised + 2))
        return -1;
    subscription->callback(sd_bus_message_get_path(message), list, subscription->user_data);
    return 0;
}

constexpr const contract::Property *connection_table[] = {&contract::connection_type_selected,
                                                          &contract::connection_name,
                                                          &contract::connection_enabled, nullptr};
constexpr const contract::Property *channel_table[] = {&contract::channel_gain, &contract::channel_mute,
                                                       nullptr};

int on_connection_props_changed(sd_bus_message *message, void *userdata, sd_bus_error *error)
{
    return on_props_changed<connection_table, 3>(message, userdata, error);
}

int on_channel_props_changed(sd_bus_message *message, void *userdata, sd_bus_error *error)
{
    return on_props_changed<channel_table, 2>(message, userdata, error);
}

sorvel_subscription *subscribe_props(sd_bus *bus, const char *object_path, sorvel_props_cb callback,
                                     void *user_data, sd_bus_message_handler_t handler)
{
    auto *subscription = static_cast<sorvel_subscription *>(calloc(1, sizeof(sorvel_subscription)));
    if (!subscription)
        return nullptr;
    if (sd_bus_match_signal(bus, &subscription->slot, contract::service, object_path, nullptr, nullptr, handler,
                            subscription) < 0) {
        syslog(LOG_DEBUG, "Unable to subscribe to dbus signal");
        free(subscription);
        return nullptr;
    }
    subscription->user_data = user_data;
    subscription->callback = callback;
    return subscription;
}

} // namespace
} // namespace sorvel::bus

extern "C" sorvel_subscription *sorvel_sub_connection_props(sd_bus *bus, const sorvel_connection *connection,
                                                            sorvel_props_cb callback, void *user_data) noexcept
{
    return sorvel::bus::subscribe_props(bus, connection->object_path, callback, user_data,
                                        sorvel::bus::on_connection_props_changed);
}

extern "C" sorvel_subscription *sorvel_sub_channel_props(sd_bus *bus, const sorvel_channel *channel,
                                                         sorvel_props_cb callback, void *user_data) noexcept
{
    return sorvel::bus::subscribe_props(bus, channel->object_path, callback, user_data,
                                        sorvel::bus::on_channel_props_changed);
}

extern "C" void sorvel_free_subscription(sorvel_subscription *subscription) noexcept
{
    if (!subscription)
        return;
    sd_bus_slot_unref(subscription->slot);
    free(subscription);
}
