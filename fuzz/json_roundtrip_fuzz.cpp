// Feeds arbitrary text to the JSON reader. Whatever it accepts must write back
// into a document that reads into the very same records, and the document
// writer's text must be json_dumps of its tree, indented and compact.
// The same bytes, cut at their first NUL, also go raw into one string field
// of a small list: both sinks must refuse it exactly when json_string does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sorvel/sorvel.h>

#include "tests/support/device_records.h"
#include "tests/support/document_text.h"

namespace {

[[noreturn]] void report(const char *what, const std::string &details) {
    std::fprintf(stderr, "%s:\n%s\n", what, details.c_str());
    std::abort();
}

void check_round_trip(const unsigned char *data, size_t size) {
    json_error_t error;
    json_t *input = json_loadb(reinterpret_cast<const char *>(data), size, JSON_DECODE_ANY, &error);
    if (!input)
        return;
    sorvel_device **devices = sorvel_parse_json_to_devices(input);
    json_decref(input);
    if (!devices)
        return;

    json_t *document = sorvel_parse_devices_to_json(devices);
    if (!document)
        report("a device list the reader made could not be written", "");
    sorvel_device **again = sorvel_parse_json_to_devices(document);
    json_decref(document);
    std::string differences = records::differences(devices, again);
    if (!again || !differences.empty())
        report("the written document reads back differently", differences);
    if (std::string text = document_text::differences(devices); !text.empty())
        report("the text written differs from the tree's", text);
    sorvel_device_free_devices(again);
    sorvel_device_free_devices(devices);
}

// Every string field of a list with one record of each kind.
std::vector<char **> string_fields(sorvel_device *device) {
    sorvel_connection *connection = device->inputs[0];
    sorvel_connection_type *type = connection->connection_types[0];
    sorvel_signaling_type *signal = type->signaling_types[0];
    sorvel_channel *channel = signal->channels[0];
    return {&device->id,
            &device->name,
            &device->object_path,
            &connection->id,
            &connection->name,
            &connection->connection_type_selected,
            &connection->object_path,
            &connection->parent_path,
            &type->id,
            &type->signaling_type_selected,
            &type->object_path,
            &type->parent_path,
            &signal->id,
            &signal->power_type,
            &signal->object_path,
            &signal->parent_path,
            &channel->id,
            &channel->object_path,
            &channel->parent_path};
}

void check_raw_string(const unsigned char *data, size_t size) {
    if (size == 0)
        return;
    sorvel_device **devices = records::build_devices({1, 1, 0, 1, 1, 1});
    std::vector<char **> fields = string_fields(devices[0]);
    char **field = fields[data[0] % fields.size()];
    std::free(*field);
    *field = utils_new_str(std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str());

    json_t *string = json_string(*field);
    json_t *tree = sorvel_parse_devices_to_json(devices);
    if ((string == nullptr) != (tree == nullptr))
        report(string ? "a string json_string takes was refused"
                      : "a string json_string refuses "
                        "was written",
               *field);
    json_decref(string);
    json_decref(tree);
    if (std::string text = document_text::differences(devices); !text.empty())
        report("the text written differs from the tree's", text);
    sorvel_device_free_devices(devices);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    check_round_trip(data, size);
    check_raw_string(data, size);
    return 0;
}
