/*
 * Builds the benchmarks' devices as nested records and, beside them, a JSON description of what
 * those devices can do. The loops in build_devices and those under capabilities take their ids
 * from numbered and their counts from the same constants, so a change to the shape of one needs
 * the same change in the other. channels_of flattens a built list into pointers for editing, and
 * both writers end in write_json, which turns the records into JSON and throws when the file
 * cannot be written.
 */
#include "bench_devices.h"

#include <stdexcept>
#include <string>

#include <jansson.h>

#include <sorvel/sorvel.hpp>

namespace bench {
namespace {

// Joins with one slash: "/com/velk/Sorvel" and "device0" give "/com/velk/Sorvel/device0". The
// joined std::string is gone once the statement ends, so a record gets the result of utils_new_str
// and not a pointer into it.
char *child_path(const char *parent, const std::string &child) {
    return utils_new_str((std::string(parent) + "/" + child).c_str());
}

std::string numbered(const char *word, int number) { return word + std::to_string(number); }

// The capabilities of one connection: every connection type and signaling
// type it has, each with two power types and a gain range.
json_t *connection_caps(int connection) {
    // The "o" in the json_pack formats hands the array over to the new object, and
    // json_array_append_new takes over its element, so none of these values is released here.
    json_t *types = json_array();
    for (int t = 0; t < connection_types; ++t) {
        json_t *signalings = json_array();
        for (int s = 0; s < signaling_types; ++s)
            json_array_append_new(signalings, json_pack("{s:s, s:[s,s], s:[i,i]}", "id",
                                                        numbered("signal", s).c_str(), "str_list",
                                                        "phantom", "none", "int_list", -60, 12));
        json_array_append_new(types, json_pack("{s:s, s:o}", "id", numbered("type", t).c_str(),
                                               "signaling_types", signalings));
    }
    return json_pack("{s:s, s:o}", "id", numbered("connection", connection).c_str(),
                     "connection_types", types);
}

json_t *capabilities(int device_count) {
    json_t *devices = json_array();
    for (int d = 0; d < device_count; ++d) {
        json_t *inputs = json_array();
        json_t *outputs = json_array();
        // Connections 0 and 1 become inputs, 2 and 3 outputs, the same split as in build_devices;
        // the numbering runs on, so the outputs start at "connection2".
        for (int c = 0; c < connections_per_device; ++c)
            json_array_append_new(c < connections_per_device / 2 ? inputs : outputs,
                                  connection_caps(c));
        json_array_append_new(devices,
                              json_pack("{s:s, s:o, s:o}", "id", numbered("device", d).c_str(),
                                        "inputs", inputs, "outputs", outputs));
    }
    return devices;
}

} // namespace

sorvel_device **build_devices(int device_count) {
    // Stays null when device_count is 0 or less, and null is then the result.
    sorvel_device **devices = nullptr;
    for (int d = 0; d < device_count; ++d) {
        std::string device_id = numbered("device", d);
        sorvel_device *device =
            sorvel_device_new_device(device_id.c_str(), "Device", true, nullptr, nullptr);
        // Set before the loop below, because the children's paths are built from it; the same
        // order holds at the deeper levels.
        device->object_path = child_path("/com/velk/Sorvel", device_id);
        for (int c = 0; c < connections_per_device; ++c) {
            std::string connection_id = numbered("connection", c);
            // "type0" has to be an id that the loop below creates, here the one for t = 0;
            // "signal0" further down depends on its own loop in the same way.
            sorvel_connection *connection = sorvel_device_new_connection(
                connection_id.c_str(), "Connection", true, "type0", nullptr);
            connection->object_path = child_path(device->object_path, connection_id);
            connection->parent_path = utils_new_str(device->object_path);
            for (int t = 0; t < connection_types; ++t) {
                std::string type_id = numbered("type", t);
                sorvel_connection_type *type =
                    sorvel_device_new_connection_type(type_id.c_str(), "signal0", nullptr);
                type->object_path = child_path(connection->object_path, type_id);
                type->parent_path = utils_new_str(connection->object_path);
                for (int s = 0; s < signaling_types; ++s) {
                    std::string signal_id = numbered("signal", s);
                    sorvel_signaling_type *signal = sorvel_device_new_signaling_type(
                        signal_id.c_str(), s % 2 == 0 ? "phantom" : nullptr, nullptr);
                    signal->object_path = child_path(type->object_path, signal_id);
                    signal->parent_path = utils_new_str(type->object_path);
                    for (int h = 0; h < channels; ++h) {
                        std::string channel_id = numbered("channel", h);
                        // The numbers run from -4 to 3, inside the -60 to 12 of connection_caps,
                        // and stay inside it when a benchmark adds 1 to a gain.
                        sorvel_channel *channel =
                            sorvel_device_new_channel(channel_id.c_str(), h - 4, h % 2 == 0);
                        channel->object_path = child_path(signal->object_path, channel_id);
                        channel->parent_path = utils_new_str(signal->object_path);
                        signal->channels = sorvel_device_add_channel(signal->channels, channel);
                    }
                    type->signaling_types =
                        sorvel_device_add_signaling_type(type->signaling_types, signal);
                }
                connection->connection_types =
                    sorvel_device_add_connection_type(connection->connection_types, type);
            }
            if (c < connections_per_device / 2)
                device->inputs = sorvel_device_add_connection(device->inputs, connection);
            else
                device->outputs = sorvel_device_add_connection(device->outputs, connection);
        }
        // The first call gets a null list, so the returned pointer has to be kept; the lists
        // inside the records are grown in the same way.
        devices = sorvel_device_add_device(devices, device);
    }
    return devices;
}

// The pointers lead to the records themselves, so a write through them changes devices, and they
// are of no use once it is freed. One device gives 4 * 3 * 3 * 8 = 288 of them.
std::vector<sorvel_channel *> channels_of(sorvel_device **devices) {
    std::vector<sorvel_channel *> found;
    for (sorvel_device &device : sorvel::view(devices))
        for (auto connections : {device.inputs, device.outputs})
            for (sorvel_connection &connection : sorvel::view(connections))
                for (auto &type : sorvel::view(connection.connection_types))
                    for (auto &signaling : sorvel::view(type.signaling_types))
                        for (sorvel_channel &channel : sorvel::view(signaling.channels))
                            found.push_back(&channel);
    return found;
}

namespace {

// Writes devices as the library's document, with capabilities (taken) under
// "capabilities" unless it is null.
void write_json(sorvel_device **devices, json_t *capabilities, const std::string &path) {
    sorvel::json_document document{parser_devices_to_json(devices)};
    // Each step runs only if those before it succeeded, so the capabilities are in the document
    // before it is dumped, and one throw covers a failure to build, extend or write it.
    bool written =
        document &&
        (!capabilities || json_object_set_new(document.get(), "capabilities", capabilities) == 0) &&
        json_dump_file(document.get(), path.c_str(), JSON_COMPACT) == 0;
    if (!written)
        throw std::runtime_error("cannot write the document " + path);
}

} // namespace

void write_devices(sorvel_device **devices, const std::string &path) {
    write_json(devices, nullptr, path);
}

void write_document(int device_count, const std::string &path) {
    sorvel::device_list devices{build_devices(device_count)};
    // The same count goes to both builders, so the device ids in the two parts match.
    write_json(devices.get(), capabilities(device_count), path);
}

} // namespace bench
