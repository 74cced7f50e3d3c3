// Reading the device document, all or nothing: the first fault or failed
// allocation releases everything built so far.
//
// Members are read one by one with jansson's object calls, not with
// json_unpack, which parses its format string at every call and gathers the
// keys it met into a table of its own. Every key must be there with its JSON
// type, only "power_type" being optional; other keys are ignored, a device's
// "parent_path" among them. A record's keys are checked in order before the
// records below it are read, and the first fault found is the one reported.
// The success path builds no text: a refusal records its fault and, while
// the read unwinds, the array steps to the record.
#include "document_reader.h"

#include <cstdint>
#include <cstdlib>

#include <sorvel/utils.h>

#include "record_kind.h"

namespace sorvel::document {

namespace {

// Records fault at key; always false, to end the read.
bool refuse(Refusal &refusal, Fault fault, const char *key = nullptr) {
    refusal.fault = fault;
    refusal.key = key;
    return false;
}

// Each of these fetches one member of a record; false, with the fault
// recorded, when the key is missing or its value has another JSON type.

bool get_string(const json_t *record, const char *key, const char *&value, Refusal &refusal) {
    json_t *member = json_object_get(record, key);
    value = json_string_value(member);
    return json_is_string(member) ||
           refuse(refusal, member ? Fault::NotAString : Fault::Missing, key);
}

// A missing key leaves value absent; a value that is not a string (null
// included) is refused.
bool get_optional_string(const json_t *record, const char *key, const char *&value,
                         Refusal &refusal) {
    json_t *member = json_object_get(record, key);
    value = json_string_value(member);
    return member == nullptr || json_is_string(member) || refuse(refusal, Fault::NotAString, key);
}

// An integer that a 32-bit box can hold; a larger one is refused, not truncated.
bool get_int32(const json_t *record, const char *key, int32_t &value, Refusal &refusal) {
    json_t *member = json_object_get(record, key);
    if (!json_is_integer(member))
        return refuse(refusal, member ? Fault::NotAnInteger : Fault::Missing, key);
    json_int_t integer = json_integer_value(member);
    if (integer < INT32_MIN || integer > INT32_MAX)
        return refuse(refusal, Fault::OutOfRange, key);
    value = static_cast<int32_t>(integer);
    return true;
}

// true or false, and nothing else.
bool get_flag(const json_t *record, const char *key, bool &value, Refusal &refusal) {
    json_t *member = json_object_get(record, key);
    value = json_is_true(member);
    return json_is_boolean(member) ||
           refuse(refusal, member ? Fault::NotABoolean : Fault::Missing, key);
}

// Any value: a child array, where any other value reads as an empty one.
bool get_value(const json_t *record, const char *key, const json_t *&value, Refusal &refusal) {
    value = json_object_get(record, key);
    return value != nullptr || refuse(refusal, Fault::Missing, key);
}

bool is_record(const json_t *value, Refusal &refusal) {
    return json_is_object(value) || refuse(refusal, Fault::NotAnObject);
}

// The two paths that every record but a device holds.
struct Paths {
    const char *object_path;
    const char *parent_path;
};

bool get_paths(const json_t *record, Paths &paths, Refusal &refusal) {
    return get_string(record, "object_path", paths.object_path, refusal) &&
           get_string(record, "parent_path", paths.parent_path, refusal);
}

// Stores copies of paths in record; false when a copy failed.
template <typename Record> bool copy_paths(const Paths &paths, Record &record) {
    record.object_path = utils_new_str(paths.object_path);
    record.parent_path = utils_new_str(paths.parent_path);
    return record.object_path != nullptr && record.parent_path != nullptr;
}

template <typename Record> using ReadRecord = Owned<Record> (*)(const json_t *, Refusal &);

// Reads each element of array, the value of key, in order, into a pointer
// array made at its final size. A value that is not an array, or an empty
// array, holds no element and gives no array. The array stays
// NULL-terminated while it fills, so that a failure releases it with its
// owner. A refused element adds its step to the refusal.
template <typename Record>
bool read_all(const json_t *array, const char *key, Record **&into, ReadRecord<Record> read,
              Refusal &refusal) {
    const size_t count = json_array_size(array);
    if (count == 0)
        return true;
    into = static_cast<Record **>(calloc(count + 1, sizeof(Record *)));
    if (into == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i) {
        Owned<Record> record = read(json_array_get(array, i), refusal);
        if (!record) {
            if (refusal.depth < Refusal::max_depth)
                refusal.steps[refusal.depth++] = {key, i};
            return false;
        }
        into[i] = record.release();
    }
    return true;
}

// A constructor that cannot copy a string or box a flag still makes the
// record, with that field absent; such a record counts as a failed build.

Owned<sorvel_channel> read_channel(const json_t *json, Refusal &refusal) {
    const char *id;
    int32_t gain;
    bool mute;
    Paths paths;
    if (!is_record(json, refusal) || !get_string(json, "id", id, refusal) ||
        !get_int32(json, "gain", gain, refusal) || !get_flag(json, "mute", mute, refusal) ||
        !get_paths(json, paths, refusal))
        return nullptr;
    Owned<sorvel_channel> channel{sorvel_device_new_channel(id, gain, mute)};
    if (!channel || channel->id == nullptr || channel->mute == nullptr ||
        !copy_paths(paths, *channel))
        return nullptr;
    return channel;
}

Owned<sorvel_signaling_type> read_signaling_type(const json_t *json, Refusal &refusal) {
    const char *id, *power_type;
    const json_t *channels;
    Paths paths;
    if (!is_record(json, refusal) || !get_string(json, "id", id, refusal) ||
        !get_optional_string(json, "power_type", power_type, refusal) ||
        !get_value(json, "channels", channels, refusal) || !get_paths(json, paths, refusal))
        return nullptr;
    Owned<sorvel_signaling_type> signaling_type{
        sorvel_device_new_signaling_type(id, power_type, nullptr)};
    if (!signaling_type || signaling_type->id == nullptr ||
        (power_type != nullptr && signaling_type->power_type == nullptr) ||
        !copy_paths(paths, *signaling_type) ||
        !read_all(channels, "channels", signaling_type->channels, read_channel, refusal))
        return nullptr;
    return signaling_type;
}

Owned<sorvel_connection_type> read_connection_type(const json_t *json, Refusal &refusal) {
    const char *id, *signaling_type_selected;
    const json_t *signaling_types;
    Paths paths;
    if (!is_record(json, refusal) || !get_string(json, "id", id, refusal) ||
        !get_string(json, "signaling_type_selected", signaling_type_selected, refusal) ||
        !get_value(json, "signaling_types", signaling_types, refusal) ||
        !get_paths(json, paths, refusal))
        return nullptr;
    Owned<sorvel_connection_type> connection_type{
        sorvel_device_new_connection_type(id, signaling_type_selected, nullptr)};
    if (!connection_type || connection_type->id == nullptr ||
        connection_type->signaling_type_selected == nullptr ||
        !copy_paths(paths, *connection_type) ||
        !read_all(signaling_types, "signaling_types", connection_type->signaling_types,
                  read_signaling_type, refusal))
        return nullptr;
    return connection_type;
}

// One input or output connection with everything below it.
Owned<sorvel_connection> read_connection(const json_t *json, Refusal &refusal) {
    const char *id, *name, *connection_type_selected;
    bool enabled;
    const json_t *connection_types;
    Paths paths;
    if (!is_record(json, refusal) || !get_string(json, "id", id, refusal) ||
        !get_string(json, "name", name, refusal) || !get_flag(json, "enabled", enabled, refusal) ||
        !get_string(json, "connection_type_selected", connection_type_selected, refusal) ||
        !get_value(json, "connection_types", connection_types, refusal) ||
        !get_paths(json, paths, refusal))
        return nullptr;
    Owned<sorvel_connection> connection{
        sorvel_device_new_connection(id, name, enabled, connection_type_selected, nullptr)};
    if (!connection || connection->id == nullptr || connection->name == nullptr ||
        connection->enabled == nullptr || connection->connection_type_selected == nullptr ||
        !copy_paths(paths, *connection) ||
        !read_all(connection_types, "connection_types", connection->connection_types,
                  read_connection_type, refusal))
        return nullptr;
    return connection;
}

// A device gets no parent path.
Owned<sorvel_device> read_device(const json_t *json, Refusal &refusal) {
    const char *id, *name, *object_path;
    bool enabled;
    const json_t *inputs, *outputs;
    if (!is_record(json, refusal) || !get_string(json, "id", id, refusal) ||
        !get_string(json, "name", name, refusal) || !get_flag(json, "enabled", enabled, refusal) ||
        !get_value(json, "inputs", inputs, refusal) ||
        !get_value(json, "outputs", outputs, refusal) ||
        !get_string(json, "object_path", object_path, refusal))
        return nullptr;
    Owned<sorvel_device> device{sorvel_device_new_device(id, name, enabled, nullptr, nullptr)};
    if (!device || device->id == nullptr || device->name == nullptr || device->enabled == nullptr)
        return nullptr;
    device->object_path = utils_new_str(object_path);
    if (device->object_path == nullptr ||
        !read_all(inputs, "inputs", device->inputs, read_connection, refusal) ||
        !read_all(outputs, "outputs", device->outputs, read_connection, refusal))
        return nullptr;
    return device;
}

} // namespace

sorvel_device **read_devices(const json_t *document, EmptyList empty, Refusal &refusal) noexcept {
    refusal = Refusal{};
    const json_t *array = json_object_get(document, "devices"); // NULL unless an object holds it
    if (json_array_size(array) == 0) {
        if (!json_is_array(array) || empty == EmptyList::Refused)
            refuse(refusal, empty == EmptyList::Refused ? Fault::NoDevice : Fault::NoDeviceList);
        return nullptr;
    }
    sorvel_device **devices = nullptr;
    if (!read_all(array, "devices", devices, read_device, refusal)) {
        sorvel_device_free_devices(devices);
        if (refusal.fault == Fault::None)
            refusal.fault = Fault::OutOfMemory;
        return nullptr;
    }
    return devices;
}

} // namespace sorvel::document
