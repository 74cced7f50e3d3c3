// The device list as a JSON document and back.
//
// Both directions are all or nothing: the first failure releases everything
// built so far and the result is NULL.
//
// Objects are built and read member by member with jansson's object calls,
// not with json_pack and json_unpack: those parse their format string at
// every call, and json_unpack also gathers the keys it met into a table of
// its own, which together cost as much again as the document itself. The
// checks stay theirs: every string written must be UTF-8 ("s"), an absent
// optional string leaves its key out ("s*"), and every key read must be
// there with its JSON type ("s", "I", "b", "o"), only "power_type" being
// optional ("s?").
#include <sorvel/parser.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <sorvel/device.h>
#include <sorvel/sorvel.h>
#include <sorvel/utils.h>

#include "record_kind.h"

namespace {

using sorvel::Owned;

// ---------------------------------------------------------------- writing

struct JsonRelease {
    void operator()(json_t *value) const noexcept { json_decref(value); }
};
// The writer's own reference to a JSON value.
using JsonRef = std::unique_ptr<json_t, JsonRelease>;

// A boxed bool may hold any byte; read the byte, not the bool.
int byte_of(const bool *box) { return *reinterpret_cast<const unsigned char *>(box); }

// Adds value (a new reference, taken over) to object under key, after the
// keys added before; false when either is missing or the member cannot be
// added.
bool add(json_t *object, const char *key, json_t *value) {
    return json_object_set_new_nocheck(object, key, value) == 0;
}

// The JSON string of text; NULL when text is absent, not UTF-8 or out of memory.
json_t *string_of(const char *text) { return json_string(text); }

// Adds the keys every record but a device has, after its other keys.
template <typename Record> bool add_paths(json_t *object, const Record &record) {
    return add(object, "object_path", string_of(record.object_path)) &&
           add(object, "parent_path", string_of(record.parent_path));
}

// Appends the object of each record, in order, to a new array; NULL when a
// record's object cannot be made or appended.
template <typename Record>
json_t *array_of(Record *const *records, json_t *(*to_json)(const Record &)) {
    JsonRef array{json_array()};
    if (array == nullptr)
        return nullptr;
    for (Record *const *entry = records; entry != nullptr && *entry != nullptr; ++entry)
        if (json_array_append_new(array.get(), to_json(**entry)) != 0)
            return nullptr;
    return array.release();
}

// A record whose boxed enabled, gain or mute is absent cannot be written: the
// object is not made, and so the whole conversion yields NULL.

json_t *channel_to_json(const sorvel_channel &channel) {
    if (channel.gain == nullptr || channel.mute == nullptr)
        return nullptr;
    JsonRef object{json_object()};
    if (!object || !add(object.get(), "id", string_of(channel.id)) ||
        !add(object.get(), "gain", json_integer(*channel.gain)) ||
        !add(object.get(), "mute", json_boolean(byte_of(channel.mute))) ||
        !add_paths(object.get(), channel))
        return nullptr;
    return object.release();
}

json_t *signaling_type_to_json(const sorvel_signaling_type &signaling_type) {
    JsonRef object{json_object()};
    if (!object || !add(object.get(), "id", string_of(signaling_type.id)) ||
        (signaling_type.power_type != nullptr &&
         !add(object.get(), "power_type", string_of(signaling_type.power_type))) ||
        !add(object.get(), "channels", array_of(signaling_type.channels, channel_to_json)) ||
        !add_paths(object.get(), signaling_type))
        return nullptr;
    return object.release();
}

json_t *connection_type_to_json(const sorvel_connection_type &connection_type) {
    JsonRef object{json_object()};
    if (!object || !add(object.get(), "id", string_of(connection_type.id)) ||
        !add(object.get(), "signaling_type_selected",
             string_of(connection_type.signaling_type_selected)) ||
        !add(object.get(), "signaling_types",
             array_of(connection_type.signaling_types, signaling_type_to_json)) ||
        !add_paths(object.get(), connection_type))
        return nullptr;
    return object.release();
}

json_t *connection_to_json(const sorvel_connection &connection) {
    if (connection.enabled == nullptr)
        return nullptr;
    JsonRef object{json_object()};
    if (!object || !add(object.get(), "id", string_of(connection.id)) ||
        !add(object.get(), "name", string_of(connection.name)) ||
        !add(object.get(), "enabled", json_boolean(byte_of(connection.enabled))) ||
        !add(object.get(), "connection_type_selected",
             string_of(connection.connection_type_selected)) ||
        !add(object.get(), "connection_types",
             array_of(connection.connection_types, connection_type_to_json)) ||
        !add_paths(object.get(), connection))
        return nullptr;
    return object.release();
}

json_t *device_to_json(const sorvel_device &device) {
    if (device.enabled == nullptr)
        return nullptr;
    JsonRef object{json_object()};
    if (!object || !add(object.get(), "id", string_of(device.id)) ||
        !add(object.get(), "name", string_of(device.name)) ||
        !add(object.get(), "enabled", json_boolean(byte_of(device.enabled))) ||
        !add(object.get(), "inputs", array_of(device.inputs, connection_to_json)) ||
        !add(object.get(), "outputs", array_of(device.outputs, connection_to_json)) ||
        !add(object.get(), "object_path", string_of(device.object_path)))
        return nullptr;
    return object.release();
}

// ---------------------------------------------------------------- reading

// Each of these fetches one member of a JSON object; false when the value is
// not an object, the key is missing or its value has another JSON type.

bool get_string(json_t *object, const char *key, const char *&value) {
    json_t *member = json_object_get(object, key);
    value = json_string_value(member);
    return json_is_string(member);
}

// A missing key leaves value absent; a value that is not a string (null
// included) fails.
bool get_optional_string(json_t *object, const char *key, const char *&value) {
    json_t *member = json_object_get(object, key);
    value = json_string_value(member);
    return member == nullptr || json_is_string(member);
}

bool get_integer(json_t *object, const char *key, json_int_t &value) {
    json_t *member = json_object_get(object, key);
    value = json_integer_value(member);
    return json_is_integer(member);
}

// true or false, and nothing else.
bool get_flag(json_t *object, const char *key, bool &value) {
    json_t *member = json_object_get(object, key);
    value = json_is_true(member);
    return json_is_boolean(member);
}

// Any value.
bool get_value(json_t *object, const char *key, json_t *&value) {
    value = json_object_get(object, key);
    return value != nullptr;
}

// Reads each element of a JSON array, in order, into a pointer array made
// at its final size. A value that is not an array, or an empty array, holds
// no element and gives no array. The array stays NULL-terminated while it
// fills, so that a failure releases it with its owner.
template <typename Record>
bool read_all(json_t *array, Record **&into, Owned<Record> (*read)(json_t *)) {
    const size_t count = json_array_size(array);
    if (count == 0)
        return true;
    into = static_cast<Record **>(calloc(count + 1, sizeof(Record *)));
    if (into == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i) {
        Owned<Record> record = read(json_array_get(array, i));
        if (!record)
            return false;
        into[i] = record.release();
    }
    return true;
}

// Fetches both paths and stores copies of them; false when either is
// missing or a copy failed.
template <typename Record> bool copy_paths(json_t *json, Record &record) {
    const char *object_path, *parent_path;
    if (!get_string(json, "object_path", object_path) ||
        !get_string(json, "parent_path", parent_path))
        return false;
    record.object_path = utils_new_str(object_path);
    record.parent_path = utils_new_str(parent_path);
    return record.object_path != nullptr && record.parent_path != nullptr;
}

// A constructor that cannot copy a string or box a flag still makes the
// record, with that field absent; such a record counts as a failed build.

Owned<sorvel_channel> parser_json_to_channel(json_t *json) {
    const char *id;
    json_int_t gain;
    bool mute;
    if (!get_string(json, "id", id) || !get_integer(json, "gain", gain) ||
        !get_flag(json, "mute", mute))
        return nullptr;
    // A gain that a 32-bit box cannot hold is refused, not truncated.
    if (gain < INT32_MIN || gain > INT32_MAX)
        return nullptr;
    Owned<sorvel_channel> channel{sorvel_device_new_channel(id, static_cast<int32_t>(gain), mute)};
    if (!channel || channel->id == nullptr || channel->mute == nullptr ||
        !copy_paths(json, *channel))
        return nullptr;
    return channel;
}

Owned<sorvel_signaling_type> parser_json_to_signaling_type(json_t *json) {
    const char *id, *power_type;
    json_t *channels;
    if (!get_string(json, "id", id) || !get_optional_string(json, "power_type", power_type) ||
        !get_value(json, "channels", channels))
        return nullptr;
    Owned<sorvel_signaling_type> signaling_type{
        sorvel_device_new_signaling_type(id, power_type, nullptr)};
    if (!signaling_type || signaling_type->id == nullptr ||
        (power_type != nullptr && signaling_type->power_type == nullptr) ||
        !copy_paths(json, *signaling_type) ||
        !read_all(channels, signaling_type->channels, parser_json_to_channel))
        return nullptr;
    return signaling_type;
}

Owned<sorvel_connection_type> parser_json_to_connection_type(json_t *json) {
    const char *id, *signaling_type_selected;
    json_t *signaling_types;
    if (!get_string(json, "id", id) ||
        !get_string(json, "signaling_type_selected", signaling_type_selected) ||
        !get_value(json, "signaling_types", signaling_types))
        return nullptr;
    Owned<sorvel_connection_type> connection_type{
        sorvel_device_new_connection_type(id, signaling_type_selected, nullptr)};
    if (!connection_type || connection_type->id == nullptr ||
        connection_type->signaling_type_selected == nullptr ||
        !copy_paths(json, *connection_type) ||
        !read_all(signaling_types, connection_type->signaling_types, parser_json_to_signaling_type))
        return nullptr;
    return connection_type;
}

// One input or output connection with everything below it.
Owned<sorvel_connection> parser_json_to_connection(json_t *json) {
    const char *id, *name, *connection_type_selected;
    bool enabled;
    json_t *connection_types;
    if (!get_string(json, "id", id) || !get_string(json, "name", name) ||
        !get_flag(json, "enabled", enabled) ||
        !get_string(json, "connection_type_selected", connection_type_selected) ||
        !get_value(json, "connection_types", connection_types))
        return nullptr;
    Owned<sorvel_connection> connection{
        sorvel_device_new_connection(id, name, enabled, connection_type_selected, nullptr)};
    if (!connection || connection->id == nullptr || connection->name == nullptr ||
        connection->enabled == nullptr || connection->connection_type_selected == nullptr ||
        !copy_paths(json, *connection) ||
        !read_all(connection_types, connection->connection_types, parser_json_to_connection_type))
        return nullptr;
    return connection;
}

// A device gets no parent path; a "parent_path" key on it is ignored.
Owned<sorvel_device> parser_json_to_device(json_t *json) {
    const char *id, *name, *object_path;
    bool enabled;
    json_t *inputs, *outputs;
    if (!get_string(json, "id", id) || !get_string(json, "name", name) ||
        !get_flag(json, "enabled", enabled) || !get_value(json, "inputs", inputs) ||
        !get_value(json, "outputs", outputs) || !get_string(json, "object_path", object_path))
        return nullptr;
    Owned<sorvel_device> device{sorvel_device_new_device(id, name, enabled, nullptr, nullptr)};
    if (!device || device->id == nullptr || device->name == nullptr || device->enabled == nullptr)
        return nullptr;
    device->object_path = utils_new_str(object_path);
    if (device->object_path == nullptr ||
        !read_all(inputs, device->inputs, parser_json_to_connection) ||
        !read_all(outputs, device->outputs, parser_json_to_connection))
        return nullptr;
    return device;
}

} // namespace

json_t *parser_devices_to_json(sorvel_device **devices) noexcept {
    if (devices == nullptr)
        return nullptr;
    JsonRef document{json_object()};
    if (!document || !add(document.get(), "devices", array_of(devices, device_to_json)))
        return nullptr;
    return document.release();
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

json_t *sorvel_parse_devices_to_json(sorvel_device **devices) noexcept {
    return parser_devices_to_json(devices);
}

sorvel_device **sorvel_parse_json_to_devices(json_t *json) noexcept {
    return parser_json_to_devices(json);
}
