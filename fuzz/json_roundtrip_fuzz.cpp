// Feeds arbitrary text to the JSON reader. Whatever it accepts must write back
// into a document that reads into the very same records.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sorvel/sorvel.h>

#include "support/device_records.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    json_error_t error;
    json_t *input = json_loadb(reinterpret_cast<const char *>(data), size, JSON_DECODE_ANY, &error);
    if (!input)
        return 0;
    sorvel_device **devices = sorvel_parse_json_to_devices(input);
    json_decref(input);
    if (!devices)
        return 0;

    json_t *document = sorvel_parse_devices_to_json(devices);
    if (!document) {
        std::fprintf(stderr, "a device list the reader made could not be written\n");
        std::abort();
    }
    sorvel_device **again = sorvel_parse_json_to_devices(document);
    json_decref(document);
    std::string differences = records::differences(devices, again);
    if (!again || !differences.empty()) {
        std::fprintf(stderr, "the written document reads back differently:\n%s\n",
                     differences.c_str());
        std::abort();
    }
    sorvel_device_free_devices(again);
    sorvel_device_free_devices(devices);
    return 0;
}
