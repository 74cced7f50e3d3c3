/*
 * Reads and writes the service's data through plain sd-bus calls, doing little beyond counting, as
 * a measure for other clients. The readers walk a reply from the outer array inwards: read_array
 * handles the containers and calls a reader for each element, and the counts add up on the way
 * out. A failure at any depth comes back as -1. The writer keeps a limited number of calls
 * unanswered and takes their answers in the order of sending.
 */
#include "floors.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>

#include "src/contract/contract.h"

namespace bench {
namespace {

// The reply of a method without arguments on the service, or NULL.
sd_bus_message *call(sd_bus *bus, const char *path, const char *interface, const char *method) {
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(bus, "com.velk.Sorvel", path, interface, method, nullptr, &reply,
                           nullptr) < 0)
        return nullptr;
    return reply;
}

// Each of these reads what the reply holds next and returns the number of
// values read, or -1.

// The type of the property name as the service publishes it: each is read
// with its known signature, as the library reads the properties it wants.
char type_of(const char *name) {
    namespace contract = sorvel::contract;
    // A name not listed is read as a string. If its variant holds another type, entering it fails
    // and the whole read returns -1.
    for (const contract::Property &typed :
         {contract::device_enabled, contract::connection_device,
          contract::connection_type_connection, contract::signaling_type_connection_type,
          contract::channel_signaling_type, contract::channel_gain, contract::channel_mute})
        if (std::strcmp(typed.name, name) == 0)
            return typed.type;
    return 's';
}

long read_property(sd_bus_message *reply) {
    const char *name;
    // The read stores a pointer, a 32-bit integer or an int, depending on the type; sd-bus hands a
    // boolean out as an int.
    union {
        const char *s;
        int32_t i;
        int b;
    } value;
    if (sd_bus_message_read_basic(reply, 's', &name) < 0)
        return -1;
    const char signature[2] = {type_of(name), '\0'};
    if (sd_bus_message_enter_container(reply, 'v', signature) < 0 ||
        sd_bus_message_read_basic(reply, signature[0], &value) <= 0 ||
        sd_bus_message_exit_container(reply) < 0)
        return -1;
    return 1;
}

// One kind of array: its contents signature, and that of its elements, which
// are dictionary entries ('e') or structures ('r').
struct Array {
    const char *contents;
    char element_type;
    const char *element_contents;
};

// The contents keep the brackets around an element and the element's contents drop them, as sd-bus
// expects when entering an array and then an entry.
constexpr Array objects{"{oa{sa{sv}}}", 'e', "oa{sa{sv}}"};
constexpr Array interfaces{"{sa{sv}}", 'e', "sa{sv}"};
constexpr Array properties{"{sv}", 'e', "sv"};
constexpr Array devices{"(sa(sa(sa(sasai)))a(sa(sa(sasai))))", 'r',
                        "sa(sa(sa(sasai)))a(sa(sa(sasai)))"};
constexpr Array connections{"(sa(sa(sasai)))", 'r', "sa(sa(sasai))"};
constexpr Array connection_types{"(sa(sasai))", 'r', "sa(sasai)"};
constexpr Array signaling_types{"(sasai)", 'r', "sasai"};

// Enters the array of the given kind that the reply holds next, reads each
// element with read_element and leaves the array.
long read_array(sd_bus_message *reply, const Array &array, long (*read_element)(sd_bus_message *)) {
    if (sd_bus_message_enter_container(reply, 'a', array.contents) < 0)
        return -1;
    long values = 0;
    int r;
    // Entering gives 0 at the end of the array and a negative value on failure, so an empty array
    // counts 0 values and is no error.
    while ((r = sd_bus_message_enter_container(reply, array.element_type, array.element_contents)) >
           0) {
        long read = read_element(reply);
        if (read < 0 || sd_bus_message_exit_container(reply) < 0)
            return -1;
        values += read;
    }
    return r < 0 || sd_bus_message_exit_container(reply) < 0 ? -1 : values;
}

// An entry of a name (type 's' or 'o') and one array, read with read_child.
template <char type, const Array &children, long (*read_child)(sd_bus_message *)>
long read_named(sd_bus_message *reply) {
    const char *name;
    if (sd_bus_message_read_basic(reply, type, &name) < 0)
        return -1;
    long read = read_array(reply, children, read_child);
    // The name counts as one value: an interface with 3 properties gives 1 + 3 = 4, and an object
    // with 2 of these gives 1 + 2 * 4 = 9.
    return read < 0 ? -1 : 1 + read;
}

constexpr auto read_interface = read_named<'s', properties, read_property>;
constexpr auto read_object = read_named<'o', interfaces, read_interface>;

long read_signaling_type(sd_bus_message *reply) {
    const char *text;
    const void *numbers;
    std::size_t size;
    long values = 0;
    int r;
    if (sd_bus_message_read_basic(reply, 's', &text) < 0 ||
        sd_bus_message_enter_container(reply, 'a', "s") < 0)
        return -1;
    while ((r = sd_bus_message_read_basic(reply, 's', &text)) > 0)
        ++values;
    if (r < 0 || sd_bus_message_exit_container(reply) < 0 ||
        sd_bus_message_read_array(reply, 'i', &numbers, &size) < 0)
        return -1;
    // The array's size comes in bytes: a name, 8 strings and 8 bytes of integers give 1 + 8 + 8 /
    // 4 = 11 values.
    return 1 + values + static_cast<long>(size / sizeof(int32_t));
}

constexpr auto read_connection_type = read_named<'s', signaling_types, read_signaling_type>;
constexpr auto read_connection = read_named<'s', connection_types, read_connection_type>;

long read_device(sd_bus_message *reply) {
    const char *id;
    if (sd_bus_message_read_basic(reply, 's', &id) < 0)
        return -1;
    long inputs = read_array(reply, connections, read_connection);
    // The second array is read only if the first one succeeded, as a failed read leaves the
    // position in the message undefined for the next.
    long outputs = inputs < 0 ? -1 : read_array(reply, connections, read_connection);
    return outputs < 0 ? -1 : 1 + inputs + outputs;
}

// Takes over the reply and releases it whether the reading succeeds or not.
long read_reply(sd_bus_message *reply, const Array &array, long (*read_element)(sd_bus_message *)) {
    if (!reply)
        return -1;
    long values = read_array(reply, array, read_element);
    sd_bus_message_unref(reply);
    return values;
}

} // namespace

long read_objects_floor(sd_bus *bus) {
    return read_reply(
        call(bus, "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
        objects, read_object);
}

long read_capabilities_floor(sd_bus *bus) {
    return read_reply(
        call(bus, "/com/velk/Sorvel/Device", "com.velk.Sorvel.Devices", "GetDevicesCapabilities"),
        devices, read_device);
}

// Needs a gain for each path and in_flight of at least 1, since with 0 take_oldest would look for
// a call in an empty queue. With 16, the 17th write waits until the first is answered.
long write_gains_floor(sd_bus *bus, const std::vector<std::string> &paths,
                       const std::vector<int32_t> &gains, unsigned in_flight) {
    struct Call {
        sd_bus_slot *slot = nullptr;
        int answer = 0; // 1 taken, -1 refused, 0 not yet
    };
    auto on_answer = [](sd_bus_message *reply, void *call, sd_bus_error *) {
        static_cast<Call *>(call)->answer = sd_bus_message_is_method_error(reply, nullptr) ? -1 : 1;
        return 0;
    };
    std::deque<Call> calls; // a deque keeps each call where its callback finds it
    long taken = 0;
    bool failed = false;
    auto take_oldest = [&] {
        Call &oldest = calls.front();
        // While this waits for the oldest call, answers to later ones may arrive; their callbacks
        // record them, and their turn then ends without waiting. The bus is waited on only when
        // sd_bus_process had nothing to do.
        while (oldest.answer == 0) {
            int r = sd_bus_process(bus, nullptr);
            if (r == 0 && oldest.answer == 0)
                r = sd_bus_wait(bus, UINT64_MAX);
            if (r < 0) {
                // A broken connection counts as a refusal, so that the loop ends instead of
                // waiting for an answer that cannot come.
                oldest.answer = -1;
                break;
            }
        }
        taken += oldest.answer > 0;
        failed = failed || oldest.answer < 0;
        // The slot goes before the call it points to, so that no callback can reach a removed
        // element.
        sd_bus_slot_unref(oldest.slot);
        calls.pop_front();
    };
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if (calls.size() >= in_flight)
            take_oldest();
        sd_bus_message *raw = nullptr;
        // Queued before it is sent, because the callback gets its address. A call that cannot be
        // built or sent stays in the queue as refused.
        Call &call = calls.emplace_back();
        if (sd_bus_message_new_method_call(bus, &raw, "com.velk.Sorvel", paths[k].c_str(),
                                           "org.freedesktop.DBus.Properties", "Set") < 0 ||
            sd_bus_message_append(raw, "ssv", "com.velk.AudioChannel", "Gain", "i", gains[k]) < 0 ||
            sd_bus_call_async(bus, &call.slot, raw, on_answer, &call, 0) < 0)
            call.answer = -1;
        sd_bus_message_unref(raw);
    }
    // Runs even after a failure, so that no callback is left with a pointer into calls when the
    // function returns.
    while (!calls.empty())
        take_oldest();
    return failed ? -1 : taken;
}

} // namespace bench
