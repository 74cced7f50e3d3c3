// The capability records, with their own lists, walk, search and appenders.
// Allocation failures and missing parents stop the process.
#include <sorvel/device_capability.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "fatal_check.h"

namespace {

// A NULL array counts as empty. The length is stored nowhere, so each append walks the whole list
// again.
size_t count_entries(void **array) noexcept {
    size_t count = 0;
    if (array)
        while (array[count])
            ++count;
    return count;
}

// The append step of every appender here: resizes the block to exactly its
// entries, one more and the terminator, then stores make_entry() in the new
// slot. NULL when the block cannot be resized; array is then left as it was
// and make_entry is not called.
template <typename Entry, typename Make>
Entry **append_made(Entry **array, Make make_entry) noexcept {
    // With 3 entries the block is resized to 5 pointers: slot 3 takes the new entry and slot 4 the
    // terminator. A NULL array counts 0, and realloc then allocates a fresh block of 2.
    const size_t count = count_entries(reinterpret_cast<void **>(array));
    // Kept apart from array, because a failed realloc leaves the old block allocated and in use.
    auto **grown = static_cast<Entry **>(realloc(array, (count + 2) * sizeof(Entry *)));
    if (!grown)
        return nullptr;
    // Made only once its slot exists, so a failed resize leaves no new entry without an owner. A
    // NULL entry would read as the terminator, and the list would seem no longer than before.
    grown[count] = make_entry();
    grown[count + 1] = nullptr;
    return grown;
}

// For an entry that exists already. On NULL it has not been stored and is still the caller's.
template <typename Entry> Entry **append_entry(Entry **array, Entry *entry) noexcept {
    return append_made(array, [entry] { return entry; });
}

// Applies release to each entry, then frees the block.
template <typename Entry, void (*release)(Entry *) noexcept>
void release_all(Entry **array) noexcept {
    // release is a template argument, so the lambda needs no capture and converts to the function
    // pointer expected. A NULL array is walked zero times, and free accepts it.
    sorvel_device_cap_foreach_ptr(reinterpret_cast<void **>(array),
                                  [](void *entry) { release(static_cast<Entry *>(entry)); });
    free(array);
}

// Record identifiers are copied without a check: a copy that cannot be made
// leaves the identifier absent, as a NULL one does.
char *copy_id(const char *id) noexcept { return id ? strdup(id) : nullptr; }

// The cast fixes the entry type, so this matcher fits only arrays of device capabilities. A NULL
// key matches nothing.
bool id_matches(void *entry, const void *key) noexcept {
    const char *id = static_cast<sorvel_device_cap *>(entry)->id;
    return key && id && strcmp(id, static_cast<const char *>(key)) == 0;
}

} // namespace

// Integers are boxed because the lists end at a NULL pointer: that way a value of 0 can be an
// entry without ending the list.
int32_t *sorvel_device_cap_new_int(int32_t value) noexcept {
    auto *new_int = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    // SORVEL_CHECK stays active under NDEBUG, so callers never receive NULL.
    SORVEL_CHECK(new_int != NULL);
    *new_int = value;
    return new_int;
}

void sorvel_device_cap_free_int(int32_t *value) noexcept { free(value); }

// An empty list is a block holding just the zeroed terminator. The appenders take it or a NULL
// list alike.
int32_t **sorvel_device_cap_new_int_list(void) noexcept {
    auto **new_int_list = static_cast<int32_t **>(calloc(1, sizeof(int32_t *)));
    SORVEL_CHECK(new_int_list != NULL);
    return new_int_list;
}

// The block may move when it grows, so the caller must go on with the returned pointer and drop
// the one passed in.
int32_t **sorvel_device_cap_add_int(int32_t **int_list, int32_t value) noexcept {
    int_list = append_made(int_list, [value] { return sorvel_device_cap_new_int(value); });
    SORVEL_CHECK(int_list != NULL);
    return int_list;
}

void sorvel_device_cap_free_int_list(int32_t **int_list) noexcept {
    release_all<int32_t, sorvel_device_cap_free_int>(int_list);
}

// A missing string is a broken contract, like a failed copy.
char *sorvel_device_cap_new_str(const char *str) noexcept {
    // Checked first, since strdup must not be given NULL. The record constructors use copy_id
    // instead, where a NULL identifier is allowed.
    SORVEL_CHECK(str != NULL);
    char *new_str = strdup(str);
    SORVEL_CHECK(new_str != NULL);
    return new_str;
}

void sorvel_device_cap_free_str(char *str) noexcept { free(str); }

char **sorvel_device_cap_new_str_list(void) noexcept {
    auto **new_str_list = static_cast<char **>(calloc(1, sizeof(char *)));
    SORVEL_CHECK(new_str_list != NULL);
    return new_str_list;
}

char **sorvel_device_cap_add_str(char **str_list, const char *str) noexcept {
    // Checked before the list is touched; sorvel_device_cap_new_str checks as well, but runs only
    // after the block has grown.
    SORVEL_CHECK(str != NULL);
    // The list gets its own copy, so the caller keeps str.
    str_list = append_made(str_list, [str] { return sorvel_device_cap_new_str(str); });
    SORVEL_CHECK(str_list != NULL);
    return str_list;
}

void sorvel_device_cap_free_str_list(char **str_list) noexcept {
    release_all<char, sorvel_device_cap_free_str>(str_list);
}

// The id is copied while both lists are stored as they are, so they belong to the record from here
// on and are freed with it.
sorvel_signaling_type_cap *sorvel_device_cap_new_signaling_type_cap(const char *id, char **str_list,
                                                                    int32_t **int_list) noexcept {
    auto *signaling_type =
        static_cast<sorvel_signaling_type_cap *>(calloc(1, sizeof(sorvel_signaling_type_cap)));
    SORVEL_CHECK(signaling_type != NULL);
    signaling_type->id = copy_id(id);
    signaling_type->str_list = str_list;
    signaling_type->int_list = int_list;
    return signaling_type;
}

// Takes over signaling_types in the same way; NULL is fine, as a later append starts the list.
sorvel_connection_type_cap *
sorvel_device_cap_new_connection_type_cap(const char *id,
                                          sorvel_signaling_type_cap **signaling_types) noexcept {
    auto *connection_type =
        static_cast<sorvel_connection_type_cap *>(calloc(1, sizeof(sorvel_connection_type_cap)));
    SORVEL_CHECK(connection_type != NULL);
    connection_type->id = copy_id(id);
    connection_type->signaling_types = signaling_types;
    return connection_type;
}

sorvel_connection_cap *
sorvel_device_cap_new_connection_cap(const char *id,
                                     sorvel_connection_type_cap **connection_types) noexcept {
    auto *connection =
        static_cast<sorvel_connection_cap *>(calloc(1, sizeof(sorvel_connection_cap)));
    SORVEL_CHECK(connection != NULL);
    connection->id = copy_id(id);
    connection->connection_types = connection_types;
    return connection;
}

// inputs and outputs must be separate lists, because each is released in full with the record.
sorvel_device_cap *sorvel_device_cap_new_device_cap(const char *id, sorvel_connection_cap **inputs,
                                                    sorvel_connection_cap **outputs) noexcept {
    auto *device_capability =
        static_cast<sorvel_device_cap *>(calloc(1, sizeof(sorvel_device_cap)));
    SORVEL_CHECK(device_capability != NULL);
    device_capability->id = copy_id(id);
    device_capability->inputs = inputs;
    device_capability->outputs = outputs;
    return device_capability;
}

// The record appenders stop the process when the array cannot be grown, as
// the int and string list appenders do.

sorvel_signaling_type_cap **
sorvel_device_cap_add_signaling_type(sorvel_connection_type_cap *connection_type,
                                     sorvel_signaling_type_cap *signaling_type) noexcept {
    // The parent is checked before its list is read.
    SORVEL_CHECK(connection_type != NULL);
    sorvel_signaling_type_cap **signaling_types =
        append_entry(connection_type->signaling_types, signaling_type);
    // Checked before the store below, so the parent's list is never replaced by NULL.
    SORVEL_CHECK(signaling_types != NULL);
    // The append may have moved the block, so the parent must be given the new address. Any
    // pointer to the list fetched earlier is then stale.
    connection_type->signaling_types = signaling_types;
    // This is the parent's own list, not a copy: the caller may read it but must not free it.
    return signaling_types;
}

sorvel_connection_type_cap **
sorvel_device_cap_add_connection_type(sorvel_connection_cap *connection,
                                      sorvel_connection_type_cap *connection_type) noexcept {
    SORVEL_CHECK(connection != NULL);
    sorvel_connection_type_cap **connection_types =
        append_entry(connection->connection_types, connection_type);
    SORVEL_CHECK(connection_types != NULL);
    // Stored back for the same reason as in sorvel_device_cap_add_signaling_type.
    connection->connection_types = connection_types;
    return connection_types;
}

// Works on a bare list without a parent, so the caller has to store the result; the input and
// output appenders below do that for a device.
sorvel_connection_cap **
sorvel_device_cap_add_connection(sorvel_connection_cap **connections,
                                 sorvel_connection_cap *connection) noexcept {
    connections = append_entry(connections, connection);
    SORVEL_CHECK(connections != NULL);
    return connections;
}

sorvel_connection_cap **sorvel_device_cap_add_input(sorvel_device_cap *device_capability,
                                                    sorvel_connection_cap *connection) noexcept {
    SORVEL_CHECK(device_capability != NULL);
    // The result can be assigned directly, since the call stops the process rather than return
    // NULL.
    device_capability->inputs =
        sorvel_device_cap_add_connection(device_capability->inputs, connection);
    return device_capability->inputs;
}

sorvel_connection_cap **sorvel_device_cap_add_output(sorvel_device_cap *device_capability,
                                                     sorvel_connection_cap *connection) noexcept {
    SORVEL_CHECK(device_capability != NULL);
    device_capability->outputs =
        sorvel_device_cap_add_connection(device_capability->outputs, connection);
    return device_capability->outputs;
}

// The list of devices has no parent record either, so the returned pointer replaces the caller's.
sorvel_device_cap **
sorvel_device_cap_add_device_cap(sorvel_device_cap **devices_capabilities,
                                 sorvel_device_cap *device_capability) noexcept {
    devices_capabilities = append_entry(devices_capabilities, device_capability);
    SORVEL_CHECK(devices_capabilities != NULL);
    return devices_capabilities;
}

// The lists and the id are freed before the record that points to them; both lists may be NULL.
void sorvel_device_cap_free_signaling_type_cap(sorvel_signaling_type_cap *signaling_type) noexcept {
    if (!signaling_type)
        return;
    sorvel_device_cap_free_str_list(signaling_type->str_list);
    sorvel_device_cap_free_int_list(signaling_type->int_list);
    free(signaling_type->id);
    free(signaling_type);
}

// Releases the signaling types through their own free function, so the string and integer lists
// below them go too.
void sorvel_device_cap_free_connection_type_cap(
    sorvel_connection_type_cap *connection_type) noexcept {
    if (!connection_type)
        return;
    free(connection_type->id);
    release_all<sorvel_signaling_type_cap, sorvel_device_cap_free_signaling_type_cap>(
        connection_type->signaling_types);
    free(connection_type);
}

void sorvel_device_cap_free_connection_cap(sorvel_connection_cap *connection) noexcept {
    if (!connection)
        return;
    free(connection->id);
    release_all<sorvel_connection_type_cap, sorvel_device_cap_free_connection_type_cap>(
        connection->connection_types);
    free(connection);
}

// Entry to the release chain for one device: both connection lists are taken down to their last
// string and integer. NULL is ignored, as by the other record functions.
void sorvel_device_cap_free_device_cap(sorvel_device_cap *device_capability) noexcept {
    if (!device_capability)
        return;
    free(device_capability->id);
    release_all<sorvel_connection_cap, sorvel_device_cap_free_connection_cap>(
        device_capability->inputs);
    release_all<sorvel_connection_cap, sorvel_device_cap_free_connection_cap>(
        device_capability->outputs);
    free(device_capability);
}

void sorvel_device_cap_free_devices_capabilities(
    sorvel_device_cap **devices_capabilities) noexcept {
    release_all<sorvel_device_cap, sorvel_device_cap_free_device_cap>(devices_capabilities);
}

// Each entry is read once and never again after fn, so fn may free it, as release_all relies on.
// It must not free the array itself. The test on array makes a NULL one an empty walk.
void sorvel_device_cap_foreach_ptr(void **array, void (*fn)(void *entry)) noexcept {
    for (size_t i = 0; array && array[i]; ++i)
        fn(array[i]);
}

// Entries are tried in order and the first match wins. The key is handed to match unread, so what
// a NULL key means is up to the matcher.
void *sorvel_device_cap_search_ptr(void **array, bool (*match)(void *entry, const void *key),
                                   const void *key) noexcept {
    for (size_t i = 0; array && array[i]; ++i)
        if (match(array[i], key))
            return array[i];
    return nullptr;
}

// Device capabilities without an identifier match no key and are skipped.
sorvel_device_cap *sorvel_device_cap_get_device_cap(sorvel_device_cap **devices_capabilities,
                                                    const char *id) noexcept {
    // The result is borrowed from the array; NULL when no identifier matches, or when id or the
    // array is NULL.
    return static_cast<sorvel_device_cap *>(sorvel_device_cap_search_ptr(
        reinterpret_cast<void **>(devices_capabilities), id_matches, id));
}
