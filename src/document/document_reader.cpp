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
//
// The rules are written once, over an adapter (JsonAdapter) that reads one
// representation: jansson's tree, or the tools' JsonTree.
#include "document_reader.h"

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sorvel/utils.h>

#include "src/records/owned_record.h"

namespace sorvel::document {

namespace {

// What the reader asks of a JSON value. A null Value is no value; member()
// of one that is not an object gives null, size() of one that is not an
// array 0; string() is null unless the value is a string.
template <typename Json>
concept JsonAdapter = requires(typename Json::Value value, const char *key,
                               typename Json::Elements elements) {
    { Json::member(value, key) } -> std::same_as<typename Json::Value>;
    { Json::is_object(value) } -> std::same_as<bool>;
    { Json::string(value) } -> std::same_as<const char *>;
    { Json::is_boolean(value) } -> std::same_as<bool>;
    { Json::is_true(value) } -> std::same_as<bool>;
    { Json::is_integer(value) } -> std::same_as<bool>;
    { Json::integer(value) } -> std::same_as<long long>; // of an integer
    { Json::is_array(value) } -> std::same_as<bool>;
    { Json::size(value) } -> std::same_as<std::size_t>;
    // An array's elements, one by one in order, size() of them.
    { Json::elements(value) } -> std::same_as<typename Json::Elements>;
    { elements.next() } -> std::same_as<typename Json::Value>;
};

// jansson's tree, as the library and sorvel-sim parse a document.
struct Jansson {
    using Value = const json_t *;
    static Value member(Value object, const char *key) { return json_object_get(object, key); }
    static bool is_object(Value value) { return json_is_object(value); }
    static const char *string(Value value) { return json_string_value(value); }
    static bool is_boolean(Value value) { return json_is_boolean(value); }
    static bool is_true(Value value) { return json_is_true(value); }
    static bool is_integer(Value value) { return json_is_integer(value); }
    static long long integer(Value value) { return json_integer_value(value); }
    static bool is_array(Value value) { return json_is_array(value); }
    static std::size_t size(Value array) { return json_array_size(array); }
    struct Elements {
        Value array;
        std::size_t index;
        Value next() { return json_array_get(array, index++); }
    };
    static Elements elements(Value array) { return {array, 0}; }
};

// The JsonTree of sorvelctl's strict parser.
struct Tree {
    using Value = const JsonValue *;
    using Kind = JsonValue::Kind;
    static bool is(Value value, Kind kind) { return value != nullptr && value->kind == kind; }
    // Keys are few; each is compared whole, as a C string holds no NUL.
    static Value member(Value object, const char *key) {
        if (!is(object, Kind::Object))
            return nullptr;
        const JsonValue *name = object + 1;
        for (std::uint32_t i = 0; i < object->count; ++i, name = (name + 1)->next())
            if (std::strcmp(name->string, key) == 0)
                return name + 1;
        return nullptr;
    }
    static bool is_object(Value value) { return is(value, Kind::Object); }
    static const char *string(Value value) {
        return is(value, Kind::String) ? value->string : nullptr;
    }
    static bool is_boolean(Value value) { return is(value, Kind::True) || is(value, Kind::False); }
    static bool is_true(Value value) { return is(value, Kind::True); }
    static bool is_integer(Value value) { return is(value, Kind::Integer); }
    static long long integer(Value value) { return value->integer; }
    static bool is_array(Value value) { return is(value, Kind::Array); }
    static std::size_t size(Value array) { return is(array, Kind::Array) ? array->count : 0; }
    struct Elements {
        Value element;
        Value next() {
            Value value = element;
            element = element->next();
            return value;
        }
    };
    static Elements elements(Value array) { return {array + 1}; }
};

static_assert(JsonAdapter<Jansson> && JsonAdapter<Tree>);

// Records fault at key; always false, to end the read.
bool refuse(Refusal &refusal, Fault fault, const char *key = nullptr) {
    refusal.fault = fault;
    refusal.key = key;
    return false;
}

// The two paths that every record but a device holds.
struct RecordPaths {
    const char *object_path;
    const char *parent_path;
};

// The reader of one representation, through its adapter; with
// Paths::Checked the records get no paths.
template <JsonAdapter Json, Paths kept> struct Reader {
    using Value = typename Json::Value;

    // Stores copies of paths in record, when they are kept; false when a copy failed.
    template <typename Record> static bool copy_paths(const RecordPaths &paths, Record &record) {
        if constexpr (kept == Paths::Checked)
            return true;
        record.object_path = utils_new_str(paths.object_path);
        record.parent_path = utils_new_str(paths.parent_path);
        return record.object_path != nullptr && record.parent_path != nullptr;
    }

    // Each of these fetches one member of a record; false, with the fault
    // recorded, when the key is missing or its value has another JSON type.

    static bool get_string(Value record, const char *key, const char *&value, Refusal &refusal) {
        Value member = Json::member(record, key);
        value = Json::string(member);
        return value != nullptr ||
               refuse(refusal, member ? Fault::NotAString : Fault::Missing, key);
    }

    // A missing key leaves value absent; a value that is not a string (null
    // included) is refused.
    static bool get_optional_string(Value record, const char *key, const char *&value,
                                    Refusal &refusal) {
        Value member = Json::member(record, key);
        value = Json::string(member);
        return member == nullptr || value != nullptr || refuse(refusal, Fault::NotAString, key);
    }

    // An integer that a 32-bit box can hold; a larger one is refused, not truncated.
    static bool get_int32(Value record, const char *key, int32_t &value, Refusal &refusal) {
        Value member = Json::member(record, key);
        if (!Json::is_integer(member))
            return refuse(refusal, member ? Fault::NotAnInteger : Fault::Missing, key);
        long long integer = Json::integer(member);
        if (integer < INT32_MIN || integer > INT32_MAX)
            return refuse(refusal, Fault::OutOfRange, key);
        value = static_cast<int32_t>(integer);
        return true;
    }

    // true or false, and nothing else.
    static bool get_flag(Value record, const char *key, bool &value, Refusal &refusal) {
        Value member = Json::member(record, key);
        value = Json::is_true(member);
        return Json::is_boolean(member) ||
               refuse(refusal, member ? Fault::NotABoolean : Fault::Missing, key);
    }

    // Any value: a child array, where any other value reads as an empty one.
    static bool get_value(Value record, const char *key, Value &value, Refusal &refusal) {
        value = Json::member(record, key);
        return value != nullptr || refuse(refusal, Fault::Missing, key);
    }

    static bool is_record(Value value, Refusal &refusal) {
        return Json::is_object(value) || refuse(refusal, Fault::NotAnObject);
    }

    static bool get_paths(Value record, RecordPaths &paths, Refusal &refusal) {
        return get_string(record, "object_path", paths.object_path, refusal) &&
               get_string(record, "parent_path", paths.parent_path, refusal);
    }

    template <typename Record> using ReadRecord = Owned<Record> (*)(Value, Refusal &);

    // Reads each element of array, the value of key, in order, and hands it
    // to take(index, record), which owns it from then on and returns false
    // when it cannot keep it. A refused element adds its step to the refusal.
    template <typename Record, typename Take>
    static bool read_each(Value array, const char *key, ReadRecord<Record> read, Refusal &refusal,
                          Take take) {
        const size_t count = Json::size(array);
        auto elements = Json::elements(array);
        for (size_t i = 0; i < count; ++i) {
            Owned<Record> record = read(elements.next(), refusal);
            if (!record) {
                if (refusal.depth < Refusal::max_depth)
                    refusal.steps[refusal.depth++] = {key, i};
                return false;
            }
            if (!take(i, record.release()))
                return false;
        }
        return true;
    }

    // Reads each element of array, the value of key, in order, into a pointer
    // array made at its final size. A value that is not an array, or an empty
    // array, holds no element and gives no array. The array stays
    // NULL-terminated while it fills, so that a failure releases it with its
    // owner.
    template <typename Record>
    static bool read_all(Value array, const char *key, Record **&into, ReadRecord<Record> read,
                         Refusal &refusal) {
        const size_t count = Json::size(array);
        if (count == 0)
            return true;
        into = static_cast<Record **>(calloc(count + 1, sizeof(Record *)));
        if (into == nullptr)
            return false;
        return read_each(array, key, read, refusal, [into](size_t i, Record *record) {
            into[i] = record;
            return true;
        });
    }

    // A constructor that cannot copy a string or box a flag still makes the
    // record, with that field absent; such a record counts as a failed build.

    static Owned<sorvel_channel> read_channel(Value json, Refusal &refusal) {
        const char *id;
        int32_t gain;
        bool mute;
        RecordPaths paths;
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

    static Owned<sorvel_signaling_type> read_signaling_type(Value json, Refusal &refusal) {
        const char *id, *power_type;
        Value channels;
        RecordPaths paths;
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

    static Owned<sorvel_connection_type> read_connection_type(Value json, Refusal &refusal) {
        const char *id, *signaling_type_selected;
        Value signaling_types;
        RecordPaths paths;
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
    static Owned<sorvel_connection> read_connection(Value json, Refusal &refusal) {
        const char *id, *name, *connection_type_selected;
        bool enabled;
        Value connection_types;
        RecordPaths paths;
        if (!is_record(json, refusal) || !get_string(json, "id", id, refusal) ||
            !get_string(json, "name", name, refusal) ||
            !get_flag(json, "enabled", enabled, refusal) ||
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
    static Owned<sorvel_device> read_device(Value json, Refusal &refusal) {
        const char *id, *name, *object_path;
        bool enabled;
        Value inputs, outputs;
        if (!is_record(json, refusal) || !get_string(json, "id", id, refusal) ||
            !get_string(json, "name", name, refusal) ||
            !get_flag(json, "enabled", enabled, refusal) ||
            !get_value(json, "inputs", inputs, refusal) ||
            !get_value(json, "outputs", outputs, refusal) ||
            !get_string(json, "object_path", object_path, refusal))
            return nullptr;
        Owned<sorvel_device> device{sorvel_device_new_device(id, name, enabled, nullptr, nullptr)};
        if (!device || device->id == nullptr || device->name == nullptr ||
            device->enabled == nullptr)
            return nullptr;
        if constexpr (kept == Paths::Kept) {
            device->object_path = utils_new_str(object_path);
            if (device->object_path == nullptr)
                return nullptr;
        }
        if (!read_all(inputs, "inputs", device->inputs, read_connection, refusal) ||
            !read_all(outputs, "outputs", device->outputs, read_connection, refusal))
            return nullptr;
        return device;
    }

    // The document's "devices" array; null, with the fault recorded when
    // empty refuses it, when it holds no device.
    static Value device_array(Value document, EmptyList empty, Refusal &refusal) {
        refusal = Refusal{};
        Value array = Json::member(document, "devices"); // null unless an object holds it
        if (Json::size(array) > 0)
            return array;
        if (!Json::is_array(array) || empty == EmptyList::Refused)
            refuse(refusal, empty == EmptyList::Refused ? Fault::NoDevice : Fault::NoDeviceList);
        return nullptr;
    }

    // A read that ended without a fault ran out of memory.
    static bool out_of_memory(Refusal &refusal) {
        if (refusal.fault == Fault::None)
            refusal.fault = Fault::OutOfMemory;
        return false;
    }

    // The document's device list: the records of its "devices" array.
    static sorvel_device **read_devices(Value document, EmptyList empty, Refusal &refusal) {
        Value array = device_array(document, empty, refusal);
        if (!array)
            return nullptr;
        sorvel_device **devices = nullptr;
        if (!read_all(array, "devices", devices, read_device, refusal)) {
            sorvel_device_free_devices(devices);
            out_of_memory(refusal);
            return nullptr;
        }
        return devices;
    }

    static bool read_each_device(Value document, Refusal &refusal, DeviceSink &sink) {
        Value array = device_array(document, EmptyList::Refused, refusal);
        return array &&
               (read_each(array, "devices", read_device, refusal,
                          [&sink](size_t, sorvel_device *device) { return sink.take(device); }) ||
                out_of_memory(refusal));
    }
};

} // namespace

sorvel_device **read_devices(const json_t *document, EmptyList empty, Refusal &refusal,
                             Paths paths) noexcept {
    return paths == Paths::Kept
               ? Reader<Jansson, Paths::Kept>::read_devices(document, empty, refusal)
               : Reader<Jansson, Paths::Checked>::read_devices(document, empty, refusal);
}

sorvel_device **read_devices(const JsonValue *document, EmptyList empty, Refusal &refusal,
                             Paths paths) noexcept {
    return paths == Paths::Kept
               ? Reader<Tree, Paths::Kept>::read_devices(document, empty, refusal)
               : Reader<Tree, Paths::Checked>::read_devices(document, empty, refusal);
}

bool read_each_device(const json_t *document, Refusal &refusal, DeviceSink &sink) noexcept {
    return Reader<Jansson, Paths::Checked>::read_each_device(document, refusal, sink);
}

bool read_each_device(const JsonValue *document, Refusal &refusal, DeviceSink &sink) noexcept {
    return Reader<Tree, Paths::Checked>::read_each_device(document, refusal, sink);
}

} // namespace sorvel::document
