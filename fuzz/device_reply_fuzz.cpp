// Turns arbitrary bytes into a reply of the device query's signature
// ("a{oa{sa{sv}}}") and reads it into a device list. Objects sit on a few
// paths, so that children find parents and paths are shared; interfaces and
// properties are the contract's and some others, their values mostly of
// the contract's types. The list read must hold no record twice, and every
// linked child's parent path must be its parent's object path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include <systemd/sd-bus.h>

#include <sorvel/sorvel.h>

#include "src/bus/bus_client.h"
#include "message_bus.h"

namespace {

// Hands out the fuzzer's input one byte at a time; the builders below share one instance by
// reference, so each choice depends on how many bytes the earlier ones used. The data is borrowed
// and must outlive the object.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    uint8_t next() {
        // Exhausted input reads as zeros: counts become 0 and picks take the first entry, so a
        // message already begun can still be finished.
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    template <typename T, size_t N> const T &pick(const T (&choices)[N]) {
        // The byte wraps around the table: 10 on eight entries picks index 2. Reordering or
        // resizing a table therefore changes what a saved input means.
        return choices[next() % N];
    }

private:
    const uint8_t *data_;
    size_t size_;
};

// Both the objects' own paths and the values of type 'o' are picked from this table, which is what
// lets a parent reference hit an object in the same reply.
const char *const paths[] = {"/com/velk/Sorvel/d",         "/com/velk/Sorvel/d/c",
                             "/com/velk/Sorvel/d/c/t",     "/com/velk/Sorvel/d/c/t/s",
                             "/com/velk/Sorvel/d/c/t/s/h", "/com/velk/Sorvel/e",
                             "/com/velk/Sorvel/e/c",       "/"};
const char *const interfaces[] = {"com.velk.AudioDevice",           "com.velk.AudioInputConnection",
                                  "com.velk.AudioOutputConnection", "com.velk.AudioConnectionType",
                                  "com.velk.AudioSignalingType",    "com.velk.AudioPower",
                                  "com.velk.AudioChannel",          "org.example.Other"};
struct Property {
    const char *name;
    char type;
};
const Property properties[] = {{"Id", 's'},         {"Name", 's'},
                               {"Enabled", 'b'},    {"ConnectionTypeSelected", 's'},
                               {"Device", 'o'},     {"SignalingTypeSelected", 's'},
                               {"Connection", 'o'}, {"ConnectionType", 'o'},
                               {"PowerType", 's'},  {"SignalingType", 'o'},
                               {"Gain", 'i'},       {"Mute", 'b'},
                               {"Extra", 's'}};
const char *const strings[] = {"a", "b", ""};
// Replacement types for a property's value. The draw can land on the property's own type again, so
// a replacement is not always a mismatch; 'u' is a type that no property above has.
const char other_types[] = {'s', 'o', 'b', 'i', 'u'};

// Appends one variant holding a single value of the given type. After a failure the container
// stays open, which is harmless because reply_of drops the whole message.
int append_value(sd_bus_message *m, Bytes &bytes, char type) {
    const char signature[2] = {type, '\0'};
    int r = sd_bus_message_open_container(m, 'v', signature);
    if (r < 0)
        return r;
    switch (type) {
    case 's':
        r = sd_bus_message_append_basic(m, 's', bytes.pick(strings));
        break;
    case 'o':
        r = sd_bus_message_append_basic(m, 'o', bytes.pick(paths));
        break;
    case 'b': {
        // sd-bus reads a boolean through a pointer to int, so a bool variable would be too small
        // here.
        int flag = bytes.next() & 1;
        r = sd_bus_message_append_basic(m, 'b', &flag);
        break;
    }
    default: {
        // Serves both 'i' and 'u', which are 32 bits wide. One byte fills the top eight bits and
        // the other the lowest eight, so 255 above 2 gives 0xFF000002, which is -16777214 as 'i'.
        uint32_t number = static_cast<uint32_t>(bytes.next()) << 24 | bytes.next();
        r = sd_bus_message_append_basic(m, type, &number);
        break;
    }
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

int append_interface(sd_bus_message *m, Bytes &bytes) {
    int r = sd_bus_message_open_container(m, 'e', "sa{sv}");
    if (r >= 0)
        r = sd_bus_message_append_basic(m, 's', bytes.pick(interfaces));
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "{sv}");
    // Up to six properties, drawn independently, so one name may occur twice in an interface. A
    // negative r ends the loop and skips the remaining steps.
    for (int count = bytes.next() % 7; r >= 0 && count > 0; --count) {
        const Property &property = bytes.pick(properties);
        const uint8_t kind = bytes.next();
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0)
            r = sd_bus_message_append_basic(m, 's', property.name);
        // 224 of the 256 values of kind, seven in eight, keep the property's own type. The rest
        // choose a replacement: 226 % 5 is 1, which gives 'o'.
        if (r >= 0)
            r = append_value(
                m, bytes, kind < 224 ? property.type : other_types[kind % std::size(other_types)]);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// The reply the bytes describe, sealed for reading; NULL if it cannot be built.
sd_bus_message *reply_of(sd_bus *bus, Bytes &bytes) {
    sd_bus_message *m = nullptr;
    int r =
        sd_bus_message_new_method_call(bus, &m, "com.velk.Sorvel", "/com/velk/Sorvel",
                                       "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}");
    // The bytes 0 1 0 1 0 0 1 make one object at the first path with one interface,
    // com.velk.AudioDevice, whose Id is the string "b". Empty input gives an empty array, still a
    // valid reply. Paths may repeat between objects, and 64 objects bound the message on long
    // inputs.
    for (int objects = 0; r >= 0 && objects < 64 && !bytes.empty(); ++objects) {
        r = sd_bus_message_open_container(m, 'e', "oa{sa{sv}}");
        if (r >= 0)
            r = sd_bus_message_append_basic(m, 'o', bytes.pick(paths));
        if (r >= 0)
            r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
        for (int count = bytes.next() % 5; r >= 0 && count > 0; --count)
            r = append_interface(m, bytes);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    // A message can be read only once it is sealed, and rewound only then. The 1 is its serial
    // number, which D-Bus requires to be non-zero.
    if (r >= 0)
        r = sd_bus_message_seal(m, 1, 0);
    if (r >= 0)
        r = sd_bus_message_rewind(m, true);
    if (r < 0) {
        // Frees a half-built message too, and does nothing if m was never created.
        sd_bus_message_unref(m);
        return nullptr;
    }
    return m;
}

[[noreturn]] void broken(const char *what, const char *path) {
    std::fprintf(stderr, "%s: %s\n", what, path ? path : "(no path)");
    // Aborting makes the fuzzer report the input as a crash and keep it.
    std::abort();
}

// Walks one device list from devices down to channels and aborts at the first broken rule. Use a
// new object for each list: the addresses seen are kept, and a later list could reuse them.
class Check {
public:
    void devices(sorvel_device **list) {
        if (!list[0])
            broken("an empty device list instead of NULL", nullptr);
        for (sorvel_device **device = list; *device; ++device) {
            once(*device, (*device)->object_path);
            // Both sides feed the same set, so a connection linked as input and output at once is
            // caught as well.
            for (sorvel_connection **side : {(*device)->inputs, (*device)->outputs})
                children(*device, side, [this](sorvel_connection *connection) {
                    children(connection, connection->connection_types,
                             [this](sorvel_connection_type *type) {
                                 children(type, type->signaling_types,
                                          [this](sorvel_signaling_type *signaling) {
                                              children(signaling, signaling->channels,
                                                       [](sorvel_channel *) {});
                                          });
                             });
                });
        }
    }

private:
    // Identity is the record's address, not its path: two records with equal paths pass, one
    // record reached twice does not.
    void once(const void *record, const char *path) {
        if (!seen_.insert(record).second)
            broken("a record sits in two arrays", path);
    }

    // Checks each child against its parent, then hands it to below, which descends one level. A
    // null array counts as no children.
    template <typename Parent, typename Child, typename Below>
    void children(const Parent *parent, Child **array, Below below) {
        for (Child **child = array; child && *child; ++child) {
            once(*child, (*child)->object_path);
            // The null tests come first because strcmp must not get a null pointer; a linked child
            // with either path missing counts as broken.
            if (!(*child)->parent_path || !parent->object_path ||
                std::strcmp((*child)->parent_path, parent->object_path) != 0)
                broken("a child linked into a parent its parent path does not name",
                       (*child)->object_path);
            below(*child);
        }
    }

    std::set<const void *> seen_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes bytes(data, size);
    sd_bus_message *reply = reply_of(message_bus(), bytes);
    // A reply that could not be built says nothing about the reader, so the input is passed over.
    if (!reply)
        return 0;
    sorvel_device **devices = sorvel::client::read_query_reply(reply); // takes reply over
    // A null list is a permitted result and is not checked, since Check reads the first element
    // straight away.
    if (devices)
        Check().devices(devices);
    sorvel_device_free_devices(devices);
    return 0;
}
