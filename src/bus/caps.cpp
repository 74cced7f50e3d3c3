// The capability query: one "GetDevicesCapabilities" call read into a
// capability list. Each record hangs from its parent as soon as it is made,
// so releasing the list on a failure releases everything made so far. The
// capability model stops the process when it runs out of memory, except for
// an identifier it could not copy: that record is left without one, and the
// read fails rather than pass such a list off as complete.
#include <sorvel/sorvel.h>

#include "bus/bus_client.h"
#include "bus/contract.h"
#include "bus/handles.h"

namespace sorvel::bus {
namespace {

bool enter(sd_bus_message *reply, char type, const char *contents)
{
    return sd_bus_message_enter_container(reply, type, contents) > 0;
}

bool leave(sd_bus_message *reply) { return sd_bus_message_exit_container(reply) >= 0; }

// Inside a device entry an error from the end test ends a loop like the end
// of the container; the leave step that follows then fails.
bool more(sd_bus_message *reply) { return sd_bus_message_at_end(reply, false) == 0; }

bool read_string(sd_bus_message *reply, const char **value)
{
    return sd_bus_message_read_basic(reply, 's', value) > 0;
}

bool read_signaling_type(sd_bus_message *reply, sorvel_connection_type_cap *connection_type)
{
    const char *id;
    if (!enter(reply, 'r', "sasai") || !read_string(reply, &id) || !enter(reply, 'a', "s"))
        return false;
    sorvel_signaling_type_cap *signaling_type = sorvel_device_cap_new_signaling_type_cap(id, nullptr, nullptr);
    sorvel_device_cap_add_signaling_type(connection_type, signaling_type);
    if (!signaling_type->id)
        return false;
    signaling_type->str_list = sorvel_device_cap_new_str_list();
    while (more(reply)) {
        const char *text;
        if (!read_string(reply, &text))
            return false;
        signaling_type->str_list = sorvel_device_cap_add_str(signaling_type->str_list, text);
    }
    if (!leave(reply) || !enter(reply, 'a', "i"))
        return false;
    signaling_type->int_list = sorvel_device_cap_new_int_list();
    while (more(reply)) {
        int32_t number;
        if (sd_bus_message_read_basic(reply, 'i', &number) <= 0)
            return false;
        signaling_type->int_list = sorvel_device_cap_add_int(signaling_type->int_list, number);
    }
    return leave(reply) && leave(reply);
}

bool read_connection_type(sd_bus_message *reply, sorvel_connection_cap *connection)
{
    const char *id;
    if (!enter(reply, 'r', "sa(sasai)") || !read_string(reply, &id) || !enter(reply, 'a', "(sasai)"))
        return false;
    sorvel_connection_type_cap *connection_type = sorvel_device_cap_new_connection_type_cap(id, nullptr);
    sorvel_device_cap_add_connection_type(connection, connection_type);
    if (!connection_type->id)
        return false;
    while (more(reply))
        if (!read_signaling_type(reply, connection_type))
            return false;
    return leave(reply) && leave(reply);
}

// Reads one connection entry into connections (a device's inputs or outputs).
bool read_connection(sd_bus_message *reply, sorvel_connection_cap **&connections)
{
    const char *id;
    if (!enter(reply, 'r', "sa(sa(sasai))") || !read_string(reply, &id) || !enter(reply, 'a', "(sa(sasai))"))
        return false;
    sorvel_connection_cap *connection = sorvel_device_cap_new_connection_cap(id, nullptr);
    connections = sorvel_device_cap_add_connection(connections, connection);
    if (!connection->id)
        return false;
    while (more(reply))
        if (!read_connection_type(reply, connection))
            return false;
    return leave(reply) && leave(reply);
}

bool read_connections(sd_bus_message *reply, sorvel_connection_cap **&connections)
{
    while (more(reply))
        if (!read_connection(reply, connections))
            return false;
    return leave(reply);
}

bool read_device(sd_bus_message *reply, sorvel_device_cap **&devices)
{
    const char *id;
    if (!enter(reply, 'r', "sa(sa(sa(sasai)))a(sa(sa(sasai)))") || !read_string(reply, &id) ||
        !enter(reply, 'a', "(sa(sa(sasai)))"))
        return false;
    sorvel_device_cap *device = sorvel_device_cap_new_device_cap(id, nullptr, nullptr);
    devices = sorvel_device_cap_add_device_cap(devices, device);
    if (!device->id)
        return false;
    return read_connections(reply, device->inputs) && enter(reply, 'a', "(sa(sa(sasai)))") &&
           read_connections(reply, device->outputs) && leave(reply);
}

sorvel_device_cap **read_capabilities(sd_bus *bus)
{
    Message reply = call_service(bus, contract::capabilities_path, contract::capabilities_interface,
                                 contract::get_capabilities);
    if (!reply || !enter(reply.get(), 'a', "(sa(sa(sa(sasai)))a(sa(sa(sasai))))"))
        return nullptr;

    sorvel_device_cap **devices = nullptr;
    for (;;) {
        int end = sd_bus_message_at_end(reply.get(), false);
        if (end > 0)
            break;
        if (end < 0 || !read_device(reply.get(), devices)) {
            sorvel_device_cap_free_devices_capabilities(devices);
            return nullptr;
        }
    }
    if (!leave(reply.get())) {
        sorvel_device_cap_free_devices_capabilities(devices);
        return nullptr;
    }
    return devices;
}

} // namespace
} // namespace sorvel::bus

extern "C" sorvel_device_cap **sorvel_get_devices_caps(sd_bus *bus) noexcept
{
    sorvel::bus::CallBus call_bus(bus);
    if (!call_bus.get())
        return nullptr;
    return sorvel::bus::read_capabilities(call_bus.get());
}
