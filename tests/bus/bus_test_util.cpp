/*
 * Turns device and capability lists into one line of text, and builds the objects that scripted
 * bus replies are made of. For the text, each describe passes describe_devices a function for one
 * connection, and every level below hands its child array to join together with the function of
 * the next level down, which therefore has to be declared first. The arrays carry no length and
 * end at a null pointer. The builders are separate from this: they fill one interface through
 * single, and a child names its parent by an object path property.
 */
#include "bus_test_util.h"

#include <algorithm>

namespace sorvel::test {
namespace {

// Building a std::string from a null pointer is undefined, so a missing id becomes visible text
// instead.
std::string text(const char *s) { return s ? s : "(null)"; }

// A null array adds nothing while an empty one still gets its parentheses, which lets a test tell
// the two apart: with open "in", null gives "" and an array holding just the terminator gives
// "in()".
template <typename Record, typename Show>
std::string join(Record **records, const std::string &open, Show show,
                 const char *separator = ",") {
    if (!records)
        return "";
    std::string out = open + "(";
    for (int k = 0; records[k]; ++k)
        out += (k ? separator : "") + show(records[k]);
    return out + ")";
}

// Gain 5 with a mute byte of 0 on channel "c" reads "c=5/0"; a null pointer reads "?". The byte is
// read as unsigned char so that the stored number itself is printed.
std::string show(sorvel_channel *channel) {
    return text(channel->id) + "=" + (channel->gain ? std::to_string(*channel->gain) : "?") + "/" +
           (channel->mute ? std::to_string(*reinterpret_cast<unsigned char *>(channel->mute))
                          : "?");
}

std::string show(sorvel_signaling_type *type) {
    return text(type->id) + (type->power_type ? "^" + std::string(type->power_type) : "") +
           join(type->channels, "", [](sorvel_channel *c) { return show(c); });
}

std::string show(sorvel_connection_type *type) {
    return text(type->id) +
           join(type->signaling_types, "", [](sorvel_signaling_type *s) { return show(s); });
}

std::string show(sorvel_connection *connection) {
    return text(connection->id) + join(connection->connection_types, "",
                                       [](sorvel_connection_type *t) { return show(t); });
}

// Unlike join, this marks an absent list with "-", because the caller's brackets are printed in
// either case: "[-|-]" has no lists, "[|]" has two empty ones.
template <typename Entry, typename Show> std::string list_text(Entry **list, Show show) {
    if (!list)
        return "-";
    std::string out;
    for (int k = 0; list[k]; ++k)
        out += (k ? "," : "") + show(list[k]);
    return out;
}

// The integers are reached through pointers, so a value of 0 is printed like any other and does
// not end the list.
std::string show_caps(sorvel_signaling_type_cap *type) {
    return text(type->id) + "[" +
           list_text(type->str_list, [](char *s) { return std::string(s); }) + "|" +
           list_text(type->int_list, [](int32_t *i) { return std::to_string(*i); }) + "]";
}

std::string show_caps(sorvel_connection_type_cap *type) {
    return text(type->id) + join(type->signaling_types, "",
                                 [](sorvel_signaling_type_cap *s) { return show_caps(s); });
}

std::string show_caps(sorvel_connection_cap *connection) {
    return text(connection->id) + join(connection->connection_types, "",
                                       [](sorvel_connection_type_cap *t) { return show_caps(t); });
}

Object single(const std::string &path, const char *interface, std::vector<Property> properties) {
    return Object{path, {Interface{interface, std::move(properties)}}};
}

// "dev in(...) out(...); ...", each connection shown by show_connection.
template <typename Device, typename Show>
std::string describe_devices(Device **devices, Show show_connection) {
    if (!devices)
        return "NULL";
    std::string out;
    for (int k = 0; devices[k]; ++k) {
        Device *device = devices[k];
        out += (k ? "; " : "") + text(device->id);
        // join would return "" for a null array, but the space before it would remain; the check
        // keeps a device without connections as plain "d".
        if (device->inputs)
            out += " " + join(device->inputs, "in", show_connection);
        if (device->outputs)
            out += " " + join(device->outputs, "out", show_connection);
    }
    return out;
}

} // namespace

std::string describe(sorvel_device **devices) {
    return describe_devices(devices, [](sorvel_connection *c) { return show(c); });
}

std::string describe(sorvel_device_cap **devices) {
    return describe_devices(devices, [](sorvel_connection_cap *c) { return show_caps(c); });
}

Object device_object(const std::string &path, const std::string &id) {
    return single(path, "com.velk.AudioDevice",
                  {{"Id", id}, {"Name", "Device " + id}, {"Enabled", true}});
}

// The interface name alone makes the object an input or an output. The parent goes in as
// ObjectPath, since a plain string would have another type on the bus.
Object connection_object(const char *interface, const std::string &path, const std::string &id,
                         const std::string &device_path) {
    return single(path, interface,
                  {{"Id", id},
                   {"Name", "Connection " + id},
                   {"Enabled", true},
                   {"ConnectionTypeSelected", std::string("t")},
                   {"Device", ObjectPath{device_path}}});
}

Object connection_type_object(const std::string &path, const std::string &id,
                              const std::string &connection_path) {
    return single(path, "com.velk.AudioConnectionType",
                  {{"Id", id},
                   {"SignalingTypeSelected", std::string("s")},
                   {"Connection", ObjectPath{connection_path}}});
}

Object signaling_type_object(const std::string &path, const std::string &id,
                             const std::string &connection_type_path) {
    return single(path, "com.velk.AudioSignalingType",
                  {{"Id", id}, {"ConnectionType", ObjectPath{connection_type_path}}});
}

Object channel_object(const std::string &path, const std::string &id,
                      const std::string &signaling_type_path, int32_t gain, bool mute) {
    return single(path, "com.velk.AudioChannel",
                  {{"Id", id},
                   {"SignalingType", ObjectPath{signaling_type_path}},
                   {"Gain", gain},
                   {"Mute", mute}});
}

// Yields an interface, not an object, because it is added to an object that already has one.
Interface power_interface(const std::string &power_type) {
    return Interface{"com.velk.AudioPower", {{"PowerType", power_type}}};
}

// Works on its own copy, so the argument stays as it was and calls can be nested to drop several
// properties. A name that is not there changes nothing.
Object without(Object object, const std::string &property) {
    for (Interface &interface : object.interfaces)
        std::erase_if(interface.properties, [&](const Property &p) { return p.name == property; });
    return object;
}

} // namespace sorvel::test
