// The device list as a JSON document and back. Reading is the document
// reader's; the public reader only drops the reason of a refusal.
//
// Writing is all or nothing: the first failure releases everything built so
// far and the result is NULL. Objects are built member by member with
// jansson's object calls, not with json_pack, which parses its format string
// at every call and would cost as much again as the document itself. The
// checks stay its own: every string written must be UTF-8 ("s"), and an
// absent optional string leaves its key out ("s*").
#include <sorvel/parser.h>

#include <memory>

#include <sorvel/device.h>
#include <sorvel/sorvel.h>

#include "document_reader.h"

namespace {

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
    sorvel::document::Refusal refusal;
    return sorvel::document::read_devices(json, sorvel::document::EmptyList::Refused, refusal);
}

json_t *sorvel_parse_devices_to_json(sorvel_device **devices) noexcept {
    return parser_devices_to_json(devices);
}

sorvel_device **sorvel_parse_json_to_devices(json_t *json) noexcept {
    return parser_json_to_devices(json);
}
