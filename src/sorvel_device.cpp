// The device list records: construction, release, lookup and comparison.
#include <sorvel/device.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

#include <sorvel/utils.h>

namespace {

// The fields of each record kind, in their order. Strings and boxes are freed;
// arrays of records are released entry by entry, then their block.
template <typename Record> struct Fields;

// release() frees exactly the members named here, so an owned field added to the record must be
// added to this list too or it leaks. The type of each member picks how it is freed: gain and mute
// are boxes, the rest strings.
template <> struct Fields<sorvel_channel> {
    static constexpr auto list =
        std::make_tuple(&sorvel_channel::id, &sorvel_channel::gain, &sorvel_channel::mute,
                        &sorvel_channel::object_path, &sorvel_channel::parent_path);
};
// channels is an array of records, so releasing a signaling type also releases each of its
// channels.
template <> struct Fields<sorvel_signaling_type> {
    static constexpr auto list =
        std::make_tuple(&sorvel_signaling_type::id, &sorvel_signaling_type::power_type,
                        &sorvel_signaling_type::channels, &sorvel_signaling_type::object_path,
                        &sorvel_signaling_type::parent_path);
};
// signaling_type_selected is a string of its own, not a pointer into signaling_types, so both can
// be freed independently.
template <> struct Fields<sorvel_connection_type> {
    static constexpr auto list = std::make_tuple(
        &sorvel_connection_type::id, &sorvel_connection_type::signaling_type_selected,
        &sorvel_connection_type::signaling_types, &sorvel_connection_type::object_path,
        &sorvel_connection_type::parent_path);
};
template <> struct Fields<sorvel_connection> {
    static constexpr auto list = std::make_tuple(
        &sorvel_connection::id, &sorvel_connection::name, &sorvel_connection::enabled,
        &sorvel_connection::connection_type_selected, &sorvel_connection::connection_types,
        &sorvel_connection::object_path, &sorvel_connection::parent_path);
};
// inputs and outputs are released one after the other, so they must be two separate arrays: one
// array stored in both would be freed twice.
template <> struct Fields<sorvel_device> {
    static constexpr auto list = std::make_tuple(
        &sorvel_device::id, &sorvel_device::name, &sorvel_device::enabled, &sorvel_device::inputs,
        &sorvel_device::outputs, &sorvel_device::object_path);
};

// The pattern every record kind follows.

template <typename Record> Record *new_empty() noexcept {
    // Zeroed memory makes every pointer field absent, so a record can be released at any stage of
    // being filled in. NULL when memory runs short.
    return static_cast<Record *>(calloc(1, sizeof(Record)));
}

template <typename Record> Record **append(Record **array, Record *record) noexcept {
    return reinterpret_cast<Record **>(
        utils_ptr_array_append(reinterpret_cast<void **>(array), record));
}

// Declared ahead because the two call each other: a record releases its arrays, and an array
// releases its records.
template <typename Record> void release(Record *record) noexcept;

// A string or a box.
template <typename Value> void release_owned(Value *value) noexcept { free(value); }

// An array of records (chosen over the overload above as the closer match).
template <typename Record> void release_owned(Record **records) noexcept {
    // The lambda captures nothing, so it converts to the plain function pointer the walk takes;
    // Record, known at compile time, gives the cast its type.
    utils_ptr_array_foreach(reinterpret_cast<void **>(records),
                            [](void *entry) { release(static_cast<Record *>(entry)); });
    // The block goes last, since the walk above reads the entries from it.
    free(records);
}

// Recursion through release_owned takes down the whole tree: a device, its connections, their
// connection types, their signaling types and the channels of those.
template <typename Record> void release(Record *record) noexcept {
    if (!record)
        return;
    // apply unpacks the member pointers into a pack, and the fold calls release_owned once for
    // each in list order. Overload resolution does the sorting: a char, int32_t or bool pointer is
    // simply freed, a pointer to record pointers is walked first.
    std::apply([record](auto... field) { (release_owned(record->*field), ...); },
               Fields<Record>::list);
    // Only now, as the fold above still reads the fields from the record.
    free(record);
}

// The first record of array whose string field equals key.
template <auto field, typename Record> Record *find(Record **array, const char *key) noexcept {
    // field is a template argument and needs no capture; the key has to travel through the search
    // as its untyped argument.
    auto matches = [](void *entry, const void *wanted) {
        // A NULL key finds nothing, not even a record whose field is absent. strings_equal below
        // differs here: it takes two absent strings as equal.
        if (!wanted)
            return false;
        const char *value = static_cast<Record *>(entry)->*field;
        return value && strcmp(value, static_cast<const char *>(wanted)) == 0;
    };
    return static_cast<Record *>(
        utils_ptr_array_search(reinterpret_cast<void **>(array), matches, key));
}

// Equality of two optional fields: both absent, or both present and equal.
bool strings_equal(const char *a, const char *b) noexcept {
    // With at least one side NULL, a == b holds only if both are. An absent string therefore
    // differs from an empty one.
    return (!a || !b) ? a == b : strcmp(a, b) == 0;
}

// The boxes are compared by value, and an absent gain differs from a gain of 0.
bool gains_equal(const int32_t *a, const int32_t *b) noexcept {
    return (!a || !b) ? a == b : *a == *b;
}

// A boxed flag is compared by its stored byte: a caller may have stored any byte.
bool flags_equal(const bool *a, const bool *b) noexcept {
    // Reading a bool whose byte is neither 0 nor 1 is undefined, hence the unsigned char. Bytes 1
    // and 2 count as different, though both are nonzero.
    return (!a || !b) ? a == b
                      : *reinterpret_cast<const unsigned char *>(a) ==
                            *reinterpret_cast<const unsigned char *>(b);
}

// Pairs of a and b, as far as the shorter one goes, are all equal; a NULL side is equal.
template <typename Record, typename Equal>
bool pairs_equal(Record **a, Record **b, Equal equal) noexcept {
    if (!a || !b)
        return true;
    // Entries are matched by position, not by id: A, B against B, A is unequal, while A, B against
    // A, B, C is equal because the walk ends at the first NULL on either side. An empty array thus
    // equals any other.
    for (size_t i = 0; a[i] && b[i]; ++i)
        if (!equal(a[i], b[i]))
            return false;
    return true;
}

// The object and parent paths take no part, so the same channel reached under another path still
// compares equal.
bool channels_equal(const sorvel_channel *x, const sorvel_channel *y) noexcept {
    return strings_equal(x->id, y->id) && gains_equal(x->gain, y->gain) &&
           flags_equal(x->mute, y->mute);
}

// The selected connection type of a connection and its selected signaling type.
struct Selection {
    // Both pointers borrow from the connection's own arrays and are valid only as long as those
    // are.
    const sorvel_connection_type *connection_type = nullptr;
    // Set only when connection_type is set as well.
    const sorvel_signaling_type *signaling_type = nullptr;
};

// Resolves the two selected ids in turn: the connection's id picks a connection type, and that
// type's own id picks one of its signaling types. A step that finds nothing leaves its pointer
// NULL.
Selection selection_of(const sorvel_connection *connection) noexcept {
    Selection selection;
    selection.connection_type = sorvel_device_get_connection_type(
        connection->connection_types, connection->connection_type_selected);
    if (selection.connection_type)
        selection.signaling_type =
            sorvel_device_get_signaling_type(selection.connection_type->signaling_types,
                                             selection.connection_type->signaling_type_selected);
    return selection;
}

// Only the selected branch is compared; connection types and signaling types that are not selected
// may differ freely. A connection whose selection cannot be resolved equals no other.
bool connection_equal(const sorvel_connection *x, const sorvel_connection *y) noexcept {
    // The plain fields come first and spare the lookups when they already differ.
    if (!strings_equal(x->id, y->id) || !strings_equal(x->name, y->name) ||
        !flags_equal(x->enabled, y->enabled) ||
        !strings_equal(x->connection_type_selected, y->connection_type_selected))
        return false;
    const Selection sx = selection_of(x);
    // A signaling type is found only through a connection type, so this one test also covers
    // sx.connection_type, which is dereferenced below.
    if (!sx.signaling_type)
        return false;
    const Selection sy = selection_of(y);
    if (!sy.signaling_type)
        return false;
    // Channels go through pairs_equal, so a signaling type without a channel array matches one
    // that has channels.
    return strings_equal(sx.connection_type->id, sy.connection_type->id) &&
           strings_equal(sx.connection_type->signaling_type_selected,
                         sy.connection_type->signaling_type_selected) &&
           strings_equal(sx.signaling_type->id, sy.signaling_type->id) &&
           strings_equal(sx.signaling_type->power_type, sy.signaling_type->power_type) &&
           pairs_equal(sx.signaling_type->channels, sy.signaling_type->channels, channels_equal);
}

// object_path is not compared. Each connection list goes through the public comparison, which
// descends into connection_equal for every pair.
bool device_equal(const sorvel_device *x, const sorvel_device *y) noexcept {
    return strings_equal(x->id, y->id) && strings_equal(x->name, y->name) &&
           flags_equal(x->enabled, y->enabled) &&
           sorvel_device_connections_equal(x->inputs, y->inputs) &&
           sorvel_device_connections_equal(x->outputs, y->outputs);
}

} // namespace

// Full constructors: a string copy or a flag box that cannot be allocated
// leaves its field absent; a gain box that cannot be allocated is fatal.

sorvel_channel *sorvel_device_new_channel(const char *id, int32_t gain, bool mute) noexcept {
    sorvel_channel *channel = new_empty<sorvel_channel>();
    if (!channel)
        return nullptr;
    channel->id = utils_new_str(id);
    channel->gain = utils_new_int(gain);
    channel->mute = utils_new_bool(mute);
    return channel;
}

// The strings are copied, but the channels array is stored as it is and is released with the
// record.
sorvel_signaling_type *sorvel_device_new_signaling_type(const char *id, const char *power_type,
                                                        sorvel_channel **channels) noexcept {
    sorvel_signaling_type *signaling_type = new_empty<sorvel_signaling_type>();
    // Nothing has been taken over yet, so on NULL the channels remain the caller's to release. The
    // constructors below behave alike with their arrays.
    if (!signaling_type)
        return nullptr;
    signaling_type->id = utils_new_str(id);
    signaling_type->power_type = utils_new_str(power_type);
    signaling_type->channels = channels;
    return signaling_type;
}

// The selected id is not checked against signaling_types here; a mismatch shows only when the
// selection is looked up.
sorvel_connection_type *
sorvel_device_new_connection_type(const char *id, const char *signaling_type_selected,
                                  sorvel_signaling_type **signaling_types) noexcept {
    sorvel_connection_type *connection_type = new_empty<sorvel_connection_type>();
    if (!connection_type)
        return nullptr;
    connection_type->id = utils_new_str(id);
    connection_type->signaling_type_selected = utils_new_str(signaling_type_selected);
    connection_type->signaling_types = signaling_types;
    return connection_type;
}

sorvel_connection *
sorvel_device_new_connection(const char *id, const char *name, bool enabled,
                             const char *connection_type_selected,
                             sorvel_connection_type **connection_types) noexcept {
    sorvel_connection *connection = new_empty<sorvel_connection>();
    if (!connection)
        return nullptr;
    connection->id = utils_new_str(id);
    connection->name = utils_new_str(name);
    connection->enabled = utils_new_bool(enabled);
    connection->connection_type_selected = utils_new_str(connection_type_selected);
    connection->connection_types = connection_types;
    return connection;
}

// Takes over both arrays on success, and neither when it returns NULL.
sorvel_device *sorvel_device_new_device(const char *id, const char *name, bool enabled,
                                        sorvel_connection **inputs,
                                        sorvel_connection **outputs) noexcept {
    sorvel_device *device = new_empty<sorvel_device>();
    if (!device)
        return nullptr;
    device->id = utils_new_str(id);
    device->name = utils_new_str(name);
    device->enabled = utils_new_bool(enabled);
    device->inputs = inputs;
    device->outputs = outputs;
    return device;
}

// The empty constructors leave every field absent, for callers that fill the record in themselves;
// the matching free function accepts it at any point.
sorvel_channel *sorvel_device_new_channel_empty(void) noexcept {
    return new_empty<sorvel_channel>();
}
sorvel_signaling_type *sorvel_device_new_signaling_type_empty(void) noexcept {
    return new_empty<sorvel_signaling_type>();
}
sorvel_connection_type *sorvel_device_new_connection_type_empty(void) noexcept {
    return new_empty<sorvel_connection_type>();
}
sorvel_connection *sorvel_device_new_connection_empty(void) noexcept {
    return new_empty<sorvel_connection>();
}
sorvel_device *sorvel_device_new_device_empty(void) noexcept { return new_empty<sorvel_device>(); }

sorvel_channel **sorvel_device_add_channel(sorvel_channel **channels,
                                           sorvel_channel *channel) noexcept {
    return append(channels, channel);
}
sorvel_signaling_type **
sorvel_device_add_signaling_type(sorvel_signaling_type **signaling_types,
                                 sorvel_signaling_type *signaling_type) noexcept {
    return append(signaling_types, signaling_type);
}
sorvel_connection_type **
sorvel_device_add_connection_type(sorvel_connection_type **connection_types,
                                  sorvel_connection_type *connection_type) noexcept {
    return append(connection_types, connection_type);
}
sorvel_connection **sorvel_device_add_connection(sorvel_connection **connections,
                                                 sorvel_connection *connection) noexcept {
    return append(connections, connection);
}
sorvel_device **sorvel_device_add_device(sorvel_device **devices, sorvel_device *device) noexcept {
    return append(devices, device);
}

// RecordKind gives these functions to Owned as deleters, so a handle that goes out of scope
// releases everything below its record too. NULL is ignored.
void sorvel_device_free_channel(sorvel_channel *channel) noexcept { release(channel); }
void sorvel_device_free_signaling_type(sorvel_signaling_type *signaling_type) noexcept {
    release(signaling_type);
}
void sorvel_device_free_connection_type(sorvel_connection_type *connection_type) noexcept {
    release(connection_type);
}
void sorvel_device_free_connection(sorvel_connection *connection) noexcept { release(connection); }
void sorvel_device_free_device(sorvel_device *device) noexcept { release(device); }
// The argument is an array, so this picks the array overload: every device is released, then the
// block.
void sorvel_device_free_devices(sorvel_device **devices) noexcept { release_owned(devices); }

// The device returned still belongs to the array and must not be released on its own.
sorvel_device *sorvel_device_get_device(sorvel_device **devices, const char *id) noexcept {
    return find<&sorvel_device::id>(devices, id);
}
sorvel_connection *sorvel_device_get_connection(sorvel_connection **connections,
                                                const char *id) noexcept {
    return find<&sorvel_connection::id>(connections, id);
}
// Same search on another field; connections without an object path are never found this way.
sorvel_connection *sorvel_device_get_connection_by_object_path(sorvel_connection **connections,
                                                               const char *object_path) noexcept {
    return find<&sorvel_connection::object_path>(connections, object_path);
}
sorvel_connection_type *sorvel_device_get_connection_type(sorvel_connection_type **connection_types,
                                                          const char *id) noexcept {
    return find<&sorvel_connection_type::id>(connection_types, id);
}
sorvel_signaling_type *sorvel_device_get_signaling_type(sorvel_signaling_type **signaling_types,
                                                        const char *id) noexcept {
    return find<&sorvel_signaling_type::id>(signaling_types, id);
}
sorvel_channel *sorvel_device_get_channel(sorvel_channel **channels, const char *id) noexcept {
    return find<&sorvel_channel::id>(channels, id);
}

// The pair rules carry over: a NULL list equals any list, and entries beyond the shorter list are
// not looked at.
bool sorvel_device_connections_equal(sorvel_connection **a, sorvel_connection **b) noexcept {
    return pairs_equal(a, b, connection_equal);
}

bool sorvel_device_devices_equal(sorvel_device **a, sorvel_device **b) noexcept {
    return pairs_equal(a, b, device_equal);
}
