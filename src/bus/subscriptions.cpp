// Property-change subscriptions: a signal match per connection or channel
// path, whose handler reads the notification against the properties it
// recognises and hands them to the caller's callback.
//
// The bus daemon filters only broadcasts by the match's sender: a signal
// addressed to this connection arrives whoever sent it. So each subscription
// also follows who owns the service's name, and delivers a signal only when
// its sender is that owner.
#include <cstddef>
#include <cstdlib>
#include <syslog.h>
#include <type_traits>

#include <sorvel/sorvel.h>

#include "src/contract/contract.h"
#include "src/contract/owner_change.h"
#include "props_changed.h"

namespace sorvel::client {
namespace {

// What the library allocates behind the public record, which comes first so
// that the record's address is this one's.
struct Subscription {
    sorvel_subscription record;
    sd_bus_slot *owner_changes;
    contract::ServiceOwner owner;
};
static_assert(std::is_standard_layout_v<Subscription> && offsetof(Subscription, record) == 0);

Subscription *subscription_of(sorvel_subscription *record) {
    return reinterpret_cast<Subscription *>(record);
}

// A signal from anyone but the service's owner is not a notification: it is
// left alone, for other handlers of the connection.
template <const auto &Table>
int on_props_changed(sd_bus_message *message, void *userdata, sd_bus_error *) {
    const auto *subscription = static_cast<const Subscription *>(userdata);
    if (!subscription->owner.sent(message))
        return 0;
    sorvel_property list[list_capacity(Table)] = {};
    if (!parse_props_changed(message, Table, list, list_capacity(Table)))
        return -1;
    subscription->record.callback(sd_bus_message_get_path(message), list,
                                  subscription->record.user_data);
    return 0;
}

int on_connection_props_changed(sd_bus_message *message, void *userdata, sd_bus_error *error) {
    return on_props_changed<connection_props>(message, userdata, error);
}

int on_channel_props_changed(sd_bus_message *message, void *userdata, sd_bus_error *error) {
    return on_props_changed<channel_props>(message, userdata, error);
}

// The service's name changing hands.
int on_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) {
    static_cast<Subscription *>(userdata)->owner.follow(message);
    return 0;
}

// Follows the owner of the service's name. A service that is not running has
// no owner yet, which is no failure.
bool follow_owner(sd_bus *bus, Subscription &subscription) {
    return sd_bus_add_match(bus, &subscription.owner_changes, contract::service_owner_changes,
                            on_owner_changed, &subscription) >= 0 &&
           subscription.owner.look_up(bus);
}

void release(Subscription *subscription) {
    sd_bus_slot_unref(subscription->record.slot);
    sd_bus_slot_unref(subscription->owner_changes);
    free(subscription);
}

sorvel_subscription *subscribe_props(sd_bus *bus, const char *object_path, sorvel_props_cb callback,
                                     void *user_data, sd_bus_message_handler_t handler) {
    auto *subscription = static_cast<Subscription *>(calloc(1, sizeof(Subscription)));
    if (!subscription)
        return nullptr;
    if (sd_bus_match_signal(bus, &subscription->record.slot, contract::service, object_path,
                            nullptr, nullptr, handler, subscription) < 0 ||
        !follow_owner(bus, *subscription)) {
        syslog(LOG_DEBUG, "Unable to subscribe to dbus signal");
        release(subscription);
        return nullptr;
    }
    subscription->record.user_data = user_data;
    subscription->record.callback = callback;
    return &subscription->record;
}

} // namespace
} // namespace sorvel::client

extern "C" sorvel_subscription *sorvel_sub_connection_props(sd_bus *bus,
                                                            const sorvel_connection *connection,
                                                            sorvel_props_cb callback,
                                                            void *user_data) noexcept {
    return sorvel::client::subscribe_props(bus, connection->object_path, callback, user_data,
                                           sorvel::client::on_connection_props_changed);
}

extern "C" sorvel_subscription *sorvel_sub_channel_props(sd_bus *bus, const sorvel_channel *channel,
                                                         sorvel_props_cb callback,
                                                         void *user_data) noexcept {
    return sorvel::client::subscribe_props(bus, channel->object_path, callback, user_data,
                                           sorvel::client::on_channel_props_changed);
}

extern "C" void sorvel_free_subscription(sorvel_subscription *subscription) noexcept {
    if (subscription)
        sorvel::client::release(sorvel::client::subscription_of(subscription));
}
