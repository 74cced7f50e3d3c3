/*
 * Puts the simulated service's objects on a bus connection and looks at incoming messages ahead of
 * their normal dispatch. publish() hands the object table and the control object to the bus, and
 * on_message() later answers from those same members, so the Service must stay alive while the
 * connection still processes messages.
 */
#include "service.h"

#include <cstring>

#include "src/contract/contract.h"
#include "guarded.h"
#include "replies.h"

namespace sim {

namespace contract = sorvel::contract;

Service::Service(Document &document, bool verbose) : document_(document), control_(verbose) {}

int Service::publish(sd_bus *bus) {
    int r = sd_bus_add_object_manager(bus, nullptr, contract::objects_path);
    // The null slot ties the filter to the connection, which keeps the raw this pointer as its
    // userdata.
    if (r >= 0)
        r = sd_bus_add_filter(bus, nullptr, on_message, this);
    if (r >= 0)
        r = objects_.publish(bus, document_.devices.get());
    if (r >= 0)
        r = publish_capabilities(bus, document_.capabilities);
    if (r >= 0)
        r = control_.publish(bus);
    return r;
}

bool Service::replies_fit(sd_bus *bus, std::string &problem) {
    return sim::replies_fit(bus, objects_, document_.capabilities, problem);
}

// Sees every incoming message before sd-bus dispatches it: the object list is
// answered here, and each write to an audio object is logged first.
int Service::on_message(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Service *>(userdata);
    const char *path = sd_bus_message_get_path(message);
    // Method returns and errors carry no path, which the comparisons below need.
    if (!path)
        return 0;
    return guarded([&] {
        // A call with other arguments matches neither test and returns 0, which leaves it to
        // sd-bus.
        if (sd_bus_message_is_method_call(message, contract::object_manager_interface,
                                          contract::get_managed_objects) > 0 &&
            sd_bus_message_has_signature(message, "") > 0 &&
            std::strcmp(path, contract::objects_path) == 0)
            return reply_managed_objects(message, self->objects_);
        if (sd_bus_message_is_method_call(message, contract::properties_interface,
                                          contract::set_method) > 0 &&
            sd_bus_message_has_signature(message, "ssv") > 0 && self->objects_.contains(path))
            return self->control_.record_write(message);
        return 0;
    });
}

} // namespace sim
