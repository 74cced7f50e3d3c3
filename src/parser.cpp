// The device list as a JSON document and back.
//
// Both directions are all or nothing: the first failure releases everything
// built so far and the result is NULL.
#include <sorvel/parser.h>

#include <cstdint>
#include <memory>

#include <sorvel/device.h>
#include <sorvel/sorvel.h>
#include <sorvel/utils.h>

#include "record_kind.h"

namespace {

using sorvel::append_owned;
using sorvel::Owned;

// ---------------------------------------------------------------- writing

struct JsonRelease {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};
// The writer's own reference to a JSON value.
using JsonRef = std::unique_ptr<json_t, JsonRelease>;

// A boxed bool may hold any byte; read the byte, not the bool.
int byte_of(const bool *box) { return *reinterpret_cast<const unsigned char *>(box); }

// Appends the object of each record, in order, to array; stops at the first
// record whose object cannot be made or appended.
template <typename Record>
bool append_objects(json_t *array, Record *const *records, json_t *(*to_json)(const Record &)) {
    if (array == nullptr)
        return false;
    for (Record *const *entry = records; entry != nullptr && *entry != nullptr; ++entry)
        if (json_array_append_new(array, to_json(**entry)) != 0)
            return false;
    return true;
}

// A record whose boxed enabled, gain or mute is absent cannot be written: the
// object is not made, and so the whole conversion yields NULL.

json_t *channel_to_json(const sorvel_channel &channel) {
    if (channel.gain == nullptr || channel.mute == nullptr)
        return nullptr;
    return json_pack("{ s:s, s:i, s:b, s:s, s:s }", "id", channel.id, "gain", static_cast<int>(*channel.gain),
                     "mute", byte_of(channel.mute), "object_path", channel.object_path, "parent_path",
                     channel.parent_path);
}

json_t *signaling_type_to_json(const sorvel_signaling_type &signaling_type) {
    JsonRef channels{json_array()};
    if (!append_objects(channels.get(), signaling_type.channels, channel_to_json))
        return nullptr;
    JsonRef object{json_pack("{ s:s, s:s*, s:O, s:s, s:s }", "id", signaling_type.id, "power_type",
                             signaling_type.power_type, "channels", channels.get(), "object_path",
                             signaling_type.object_path, "parent_path", signaling_type.parent_path)};
    // "s*" leaves the key out not only for an absent power type but also when
    // the JSON string for a present one cannot be allocated.
    if (object && signaling_type.power_type != nullptr && json_object_get(object.get(), "power_type") == nullptr)
        return nullptr;
    return object.release();
}

json_t *connection_type_to_json(const sorvel_connection_type &connection_type) {
    JsonRef signaling_types{json_array()};
    if (!append_objects(signaling_types.get(), connection_type.signaling_types, signaling_type_to_json))
        return nullptr;
    return json_pack("{ s:s, s:s, s:O, s:s, s:s }", "id", connection_type.id, "signaling_type_selected",
                     connection_type.signaling_type_selected, "signaling_types", signaling_types.get(),
                     "object_path", connection_type.object_path, "parent_path", connection_type.parent_path);
}

json_t *connection_to_json(const sorvel_connection &connection) {
    if (connection.enabled == nullptr)
        return nullptr;
    JsonRef connection_types{json_array()};
    if (!append_objects(connection_types.get(), connection.connection_types, connection_type_to_json))
        return nullptr;
    return json_pack("{ s:s, s:s, s:b, s:s, s:O, s:s, s:s }", "id", connection.id, "name", connection.name,
                     "enabled", byte_of(connection.enabled), "connection_type_selected",
                     connection.connection_type_selected, "connection_types", connection_types.get(),
                     "object_path", connection.object_path, "parent_path", connection.parent_path);
}

json_t *device_to_json(const sorvel_device &device) {
    if (device.enabled == nullptr)
        return nullptr;
    JsonRef inputs{json_array()};
    JsonRef outputs{json_array()};
    if (!append_objects(inputs.get(), device.inputs, connection_to_json) ||
        !append_objects(outputs.get(), device.outputs, connection_to_json))
        return nullptr;
    return json_pack("{ s:s, s:s, s:b, s:O, s:O, s:s }", "id", device.id, "name", device.name, "enabled",
                     byte_of(device.enabled), "inputs", inputs.get(), "outputs", outputs.get(), "object_path",
                     device.object_path);
}

// ---------------------------------------------------------------- reading

// Reads each element of a JSON array, in order, and appends the record to
// into. A value that is not an array holds no element.
template <typename Record> bool read_all(json_t *array, Record **&into, Owned<Record> (*read)(json_t *)) {
    for (size_t i = 0; i < json_array_size(array); ++i) {
        Owned<Record> record = read(json_array_get(array, i));
        if (!record || !append_owned(into, std::move(record)))
            return false;
    }
    return true;
}

// Stores copies of both paths; false when either copy failed.
template <typename Record> bool copy_paths(Record &record, const char *object_path, const char *parent_path) {
    record.object_path = utils_new_str(object_path);
    record.parent_path = utils_new_str(parent_path);
    return record.object_path != nullptr && record.parent_path != nullptr;
}

// A constructor that cannot copy a string or box a flag still makes the
// record, with that field absent; such a record counts as a failed build.

Owned<sorvel_channel> parser_json_to_channel(json_t *json) {
    const char *id, *object_path, *parent_path;
    json_int_t gain;
    int mute;
    if (json_unpack(json, "{ s:s, s:I, s:b, s:s, s:s }", "id", &id, "gain", &gain, "mute", &mute, "object_path",
                    &object_path, "parent_path", &parent_path) != 0)
        return nullptr;
    // A gain that a 32-bit box cannot hold is refused, not truncated.
    if (gain < INT32_MIN || gain > INT32_MAX)
        return nullptr;
    Owned<sorvel_channel> channel{sorvel_device_new_channel(id, static_cast<int32_t>(gain), mute != 0)};
    if (!channel || channel->id == nullptr || channel->mute == nullptr ||
        !copy_paths(*channel, object_path, parent_path))
        return nullptr;
    return channel;
}

Owned<sorvel_signaling_type> parser_json_to_signaling_type(json_t *json) {
    const char *id, *object_path, *parent_path;
    const char *power_type = nullptr; // stays absent when the key is missing
    json_t *channels;
    if (json_unpack(json, "{ s:s, s?s, s:o, s:s, s:s }", "id", &id, "power_type", &power_type, "channels",
                    &channels, "object_path", &object_path, "parent_path", &parent_path) != 0)
        return nullptr;
    Owned<sorvel_signaling_type> signaling_type{sorvel_device_new_signaling_type(id, power_type, nullptr)};
    if (!signaling_type || signaling_type->id == nullptr ||
        (power_type != nullptr && signaling_type->power_type == nullptr) ||
        !copy_paths(*signaling_type, object_path, parent_path) ||
        !read_all(channels, signaling_type->channels, parser_json_to_channel))
        return nullptr;
    return signaling_type;
}

Owned<sorvel_connection_type> parser_json_to_connection_type(json_t *json) {
    const char *id, *signaling_type_selected, *object_path, *parent_path;
    json_t *signaling_types;
    if (json_unpack(json, "{ s:s, s:s, s:o, s:s, s:s }", "id", &id, "signaling_type_selected",
                    &signaling_type_selected, "signaling_types", &signaling_types, "object_path", &object_path,
                    "parent_path", &parent_path) != 0)
        return nullptr;
    Owned<sorvel_connection_type> connection_type{
        sorvel_device_new_connection_type(id, signaling_type_selected, nullptr)};
    if (!connection_type || connection_type->id == nullptr || connection_type->signaling_type_selected == nullptr ||
        !copy_paths(*connection_type, object_path, parent_path) ||
        !read_all(signaling_types, connection_type->signaling_types, parser_json_to_signaling_type))
        return nullptr;
    return connection_type;
}

// One input or output connection with everything below it.
Owned<sorvel_connection> parser_json_to_connection(json_t *json) {
    const char *id, *name, *connection_type_selected, *object_path, *parent_path;
    int enabled;
    json_t *connection_types;
    if (json_unpack(json, "{ s:s, s:s, s:b, s:s, s:o, s:s, s:s }", "id", &id, "name", &name, "enabled", &enabled,
                    "connection_type_selected", &connection_type_selected, "connection_types", &connection_types,
                    "object_path", &object_path, "parent_path", &parent_path) != 0)
        return nullptr;
    Owned<sorvel_connection> connection{
        sorvel_device_new_connection(id, name, enabled != 0, connection_type_selected, nullptr)};
    if (!connection || connection->id == nullptr || connection->name == nullptr || connection->enabled == nullptr ||
        connection->connection_type_selected == nullptr || !copy_paths(*connection, object_path, parent_path) ||
        !read_all(connection_types, connection->connection_types, parser_json_to_connection_type))
        return nullptr;
    return connection;
}

// A device gets no parent path; a "parent_path" key on it is ignored.
Owned<sorvel_device> parser_json_to_device(json_t *json) {
    const char *id, *name, *object_path;
    int enabled;
    json_t *inputs, *outputs;
    if (json_unpack(json, "{ s:s, s:s, s:b, s:o, s:o, s:s }", "id", &id, "name", &name, "enabled", &enabled,
                    "inputs", &inputs, "outputs", &outputs, "object_path", &object_path) != 0)
        return nullptr;
    Owned<sorvel_device> device{sorvel_device_new_device(id, name, enabled != 0, nullptr, nullptr)};
    if (!device || device->id == nullptr || device->name == nullptr || device->enabled == nullptr)
        return nullptr;
    device->object_path = utils_new_str(object_path);
    if (device->object_path == nullptr || !read_all(inputs, device->inputs, parser_json_to_connection) ||
        !read_all(outputs, device->outputs, parser_json_to_connection))
        return nullptr;
    return device;
}

} // namespace

json_t *parser_devices_to_json(sorvel_device **devices) noexcept {
    JsonRef devices_array{json_array()};
    if (!devices_array || devices == nullptr)
        return nullptr;
    if (!append_objects(devices_array.get(), devices, device_to_json))
        return nullptr;
    return json_pack("{ s:O }", "devices", devices_array.get());
}

sorvel_device **parser_json_to_devices(json_t *json) noexcept {
    if (json == nullptr)
        return nullptr;
    sorvel_device **devices = nullptr;
    if (!read_all(json_object_get(json, "devices"), devices, parser_json_to_device)) {
        sorvel_device_free_devices(devices);
        return nullptr;
    }
    return devices;
}

json_t *sorvel_parse_devices_to_json(sorvel_device **devices) noexcept { return parser_devices_to_json(devices); }

sorvel_device **sorvel_parse_json_to_devices(json_t *json) noexcept { return parser_json_to_devices(json); }
