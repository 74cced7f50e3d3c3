// The capability query: one "GetDevicesCapabilities" call read into a
// capability list. Each record hangs from its parent as soon as it is made,
// so releasing the list on a failure releases everything made so far. The
// capability model stops the process when it runs out of memory, except for
// an identifier it could not copy: that record is left without one, and the
// read fails rather than pass such a list off as complete.
//
// Arrays grow through an appender that keeps room, and are cut to their
// exact size once their container has been read, so that a reply of n
// entries costs O(n).
#include <iterator>

#include <sorvel/sorvel.h>

#include "src/records/array_appender.h"
#include "bus_client.h"
#include "src/contract/contract.h"
#include "src/handles/handles.h"
#include "src/fatal_check.h"

namespace sorvel::client {
namespace {

// Enters the next container; false at the end of the enclosing array and on
// an error, which the leave step that follows then reports.
bool enter(sd_bus_message *reply, char type, const char *contents) {
    return sd_bus_message_enter_container(reply, type, contents) > 0;
}

bool leave(sd_bus_message *reply) { return sd_bus_message_exit_container(reply) >= 0; }

bool read_string(sd_bus_message *reply, const char **value) {
    return sd_bus_message_read_basic(reply, 's', value) > 0;
}

// Reads the strings of the array the reply has entered into a new string
// list. The first strings are gathered before the list is made, so that a
// short list is allocated once; the strings stay in the reply until copied.
char **read_str_list(sd_bus_message *reply) {
    const char *first[16];
    size_t count = 0;
    const char *text;
    while (count < std::size(first) && read_string(reply, &text))
        first[count++] = text;
    auto **str_list = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    SORVEL_CHECK(str_list != NULL);
    for (size_t k = 0; k < count; ++k)
        str_list[k] = sorvel_device_cap_new_str(first[k]);
    if (count < std::size(first))
        return str_list;
    ArrayAppender<char> strings(str_list);
    while (read_string(reply, &text)) {
        str_list = strings.append(sorvel_device_cap_new_str(text));
        SORVEL_CHECK(str_list != NULL);
    }
    strings.fit();
    return str_list;
}

// Reads the integers of the array the reply has entered into a new int list,
// allocated once at its size; NULL when they cannot be read.
int32_t **read_int_list(sd_bus_message *reply) {
    const void *numbers;
    size_t size;
    if (sd_bus_message_read_array(reply, 'i', &numbers, &size) < 0)
        return nullptr;
    const size_t count = size / sizeof(int32_t);
    auto **int_list = static_cast<int32_t **>(calloc(count + 1, sizeof(int32_t *)));
    SORVEL_CHECK(int_list != NULL);
    for (size_t k = 0; k < count; ++k)
        int_list[k] = sorvel_device_cap_new_int(static_cast<const int32_t *>(numbers)[k]);
    return int_list;
}

bool read_signaling_type(sd_bus_message *reply,
                         ArrayAppender<sorvel_signaling_type_cap> &signaling_types_of_type) {
    const char *id;
    if (!read_string(reply, &id) || !enter(reply, 'a', "s"))
        return false;
    sorvel_signaling_type_cap *signaling_type =
        sorvel_device_cap_new_signaling_type_cap(id, nullptr, nullptr);
    sorvel_signaling_type_cap **signaling_types = signaling_types_of_type.append(signaling_type);
    SORVEL_CHECK(signaling_types != NULL);
    if (!signaling_type->id)
        return false;
    signaling_type->str_list = read_str_list(reply);
    if (!leave(reply))
        return false;
    signaling_type->int_list = read_int_list(reply);
    return signaling_type->int_list != nullptr;
}

bool read_connection_type(
    sd_bus_message *reply,
    ArrayAppender<sorvel_connection_type_cap> &connection_types_of_connection) {
    const char *id;
    if (!read_string(reply, &id) || !enter(reply, 'a', "(sasai)"))
        return false;
    sorvel_connection_type_cap *connection_type =
        sorvel_device_cap_new_connection_type_cap(id, nullptr);
    sorvel_connection_type_cap **connection_types =
        connection_types_of_connection.append(connection_type);
    SORVEL_CHECK(connection_types != NULL);
    if (!connection_type->id)
        return false;
    ArrayAppender<sorvel_signaling_type_cap> signaling_types(connection_type->signaling_types);
    while (enter(reply, 'r', "sasai"))
        if (!read_signaling_type(reply, signaling_types) || !leave(reply))
            return false;
    signaling_types.fit();
    return leave(reply);
}

// Reads one connection entry, which the reply has entered, into a device's
// inputs or outputs.
bool read_connection(sd_bus_message *reply,
                     ArrayAppender<sorvel_connection_cap> &connections_of_device) {
    const char *id;
    if (!read_string(reply, &id) || !enter(reply, 'a', "(sa(sasai))"))
        return false;
    sorvel_connection_cap *connection = sorvel_device_cap_new_connection_cap(id, nullptr);
    sorvel_connection_cap **connections = connections_of_device.append(connection);
    SORVEL_CHECK(connections != NULL);
    if (!connection->id)
        return false;
    ArrayAppender<sorvel_connection_type_cap> connection_types(connection->connection_types);
    while (enter(reply, 'r', "sa(sasai)"))
        if (!read_connection_type(reply, connection_types) || !leave(reply))
            return false;
    connection_types.fit();
    return leave(reply);
}

// Reads the array of connection entries the reply holds next into connections.
bool read_connections(sd_bus_message *reply, sorvel_connection_cap **&connections) {
    if (!enter(reply, 'a', "(sa(sa(sasai)))"))
        return false;
    ArrayAppender<sorvel_connection_cap> appender(connections);
    while (enter(reply, 'r', "sa(sa(sasai))"))
        if (!read_connection(reply, appender) || !leave(reply))
            return false;
    appender.fit();
    return leave(reply);
}

// Reads one device entry, which the reply has entered.
bool read_device(sd_bus_message *reply, ArrayAppender<sorvel_device_cap> &devices) {
    const char *id;
    if (!read_string(reply, &id))
        return false;
    sorvel_device_cap *device = sorvel_device_cap_new_device_cap(id, nullptr, nullptr);
    sorvel_device_cap **devices_capabilities = devices.append(device);
    SORVEL_CHECK(devices_capabilities != NULL);
    if (!device->id)
        return false;
    return read_connections(reply, device->inputs) && read_connections(reply, device->outputs);
}

sorvel_device_cap **read_capabilities(sd_bus *bus) {
    handles::message reply =
        call_service(bus, contract::capabilities_path, contract::capabilities_interface,
                     contract::get_capabilities);
    if (!reply || sd_bus_message_enter_container(reply.get(), 'a',
                                                 "(sa(sa(sa(sasai)))a(sa(sa(sasai))))") <= 0)
        return nullptr;

    sorvel_device_cap **devices = nullptr;
    ArrayAppender<sorvel_device_cap> appender(devices);
    int r;
    while ((r = sd_bus_message_enter_container(reply.get(), 'r',
                                               "sa(sa(sa(sasai)))a(sa(sa(sasai)))")) > 0)
        if (!read_device(reply.get(), appender) || !leave(reply.get())) {
            r = -EBADMSG;
            break;
        }
    if (r < 0 || !leave(reply.get())) {
        sorvel_device_cap_free_devices_capabilities(devices);
        return nullptr;
    }
    appender.fit();
    return devices;
}

} // namespace
} // namespace sorvel::client

extern "C" sorvel_device_cap **sorvel_get_devices_caps(sd_bus *bus) noexcept {
    sorvel::handles::call_bus call_bus(bus);
    if (!call_bus.get())
        return nullptr;
    return sorvel::client::read_capabilities(call_bus.get());
}
