// sorvelctl caps: the capability list as JSON, in the form sorvel-sim reads.
#include "commands.h"

#include "document.h"
#include "failure.h"

namespace sorvelctl {

namespace {

// Appends value to array and returns it (borrowed); fails when either is missing.
json_t *append(json_t *array, json_t *value) {
    if (!value || json_array_append_new(array, value) < 0)
        fail("out of memory while building the capability list");
    return value;
}

// The reference to value passes to object, as in append. The returned pointer is borrowed and
// lasts as long as the tree, so a container can be attached first and filled afterwards.
json_t *set(json_t *object, const char *key, json_t *value) {
    if (!value || json_object_set_new(object, key, value) < 0)
        fail("out of memory while building the capability list");
    return value;
}

void connection_caps_to_json(json_t *array, sorvel::array_view<sorvel_connection_cap> connections) {
    for (const sorvel_connection_cap &connection : connections) {
        // Attached before it is filled, so a failure further down leaves no loose node: the tree
        // held by caps_command owns it. A null id becomes "", because json_string returns null for
        // a null pointer and set would take that for a failure.
        json_t *connection_json = append(array, json_object());
        set(connection_json, "id", json_string(connection.id ? connection.id : ""));
        json_t *types_json = set(connection_json, "connection_types", json_array());
        for (const sorvel_connection_type_cap &type : sorvel::view(connection.connection_types)) {
            json_t *type_json = append(types_json, json_object());
            set(type_json, "id", json_string(type.id ? type.id : ""));
            json_t *signalings_json = set(type_json, "signaling_types", json_array());
            for (const sorvel_signaling_type_cap &signaling : sorvel::view(type.signaling_types)) {
                json_t *signaling_json = append(signalings_json, json_object());
                set(signaling_json, "id", json_string(signaling.id ? signaling.id : ""));
                // Both lists are set before their loops, so an empty one still appears: id "x"
                // with integers 1 and 2 and no strings gives
                // {"id":"x","str_list":[],"int_list":[1,2]}.
                json_t *strings = set(signaling_json, "str_list", json_array());
                for (const char *str : sorvel::view(signaling.str_list))
                    append(strings, json_string(str));
                json_t *ints = set(signaling_json, "int_list", json_array());
                for (int32_t value : sorvel::view(signaling.int_list))
                    append(ints, json_integer(value));
            }
        }
    }
}

} // namespace

int caps_command(const Options &options) {
    Service service(options.bus);
    sorvel::capability_list capabilities = service.query_capabilities();
    sorvel::json_document document(json_array());
    if (!document)
        fail("out of memory while building the capability list");
    // One object for each device, in the order of the reply.
    for (const sorvel_device_cap &device : capabilities) {
        json_t *device_json = append(document.get(), json_object());
        set(device_json, "id", json_string(device.id ? device.id : ""));
        connection_caps_to_json(set(device_json, "inputs", json_array()),
                                sorvel::view(device.inputs));
        connection_caps_to_json(set(device_json, "outputs", json_array()),
                                sorvel::view(device.outputs));
    }
    // Printed only once the tree is complete, so a failure while building it leaves no partial
    // JSON on standard output.
    print_json(document.get(), options.compact);
    return exit_ok;
}

} // namespace sorvelctl
