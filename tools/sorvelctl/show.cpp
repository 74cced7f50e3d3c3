// sorvelctl show and get: the document of a reading, or one record of it, or
// one value of a record.
#include "commands.h"

#include <cstdio>

#include "document.h"
#include "failure.h"
#include "tools/common/printable.h"
#include "reading.h"

namespace sorvelctl {

int show_command(const Options &options) {
    Service service(options.bus);
    if (options.arguments.empty()) {
        // Without an argument the whole reading is printed and the selector code below is never
        // reached.
        Reading(service).print(options.compact);
        return exit_ok;
    }
    sorvel::json_document document;
    print_json(record_json(service, parse_selector(options.arguments[0]), document),
               options.compact);
    return exit_ok;
}

int get_command(const Options &options) {
    // Both arguments are indexed unchecked, so the caller must have made sure that there are two.
    Selector selector = parse_selector(options.arguments[0]);
    const std::string &key = options.arguments[1];
    Service service(options.bus);
    sorvel::json_document document;
    json_t *record = record_json(service, selector, document);
    // The pointer is borrowed from record, and is null when the key is missing. The type tests
    // below are false for null, so a missing key falls through to its own message.
    json_t *value = json_object_get(record, key.c_str());
    if (json_is_array(value) || json_is_object(value))
        fail(key + " of " + selector.text + " is a list of records: sorvelctl show " +
             selector.text + " prints it");
    if (!value) {
        std::string keys;
        const char *name;
        json_t *member;
        // Lists just the keys that get would print, leaving out arrays and objects.
        json_object_foreach(record, name, member) {
            if (!json_is_array(member) && !json_is_object(member))
                keys += (keys.empty() ? "" : ", ") + std::string(name);
        }
        usage_error(selector.text + " has no " + key + " (it has: " + keys + ")");
    }
    // A string is printed bare: a name Desk comes out as Desk, without the JSON quotes that
    // json_text would give.
    if (json_is_string(value))
        std::printf("%s\n", tools::printable(json_string_value(value)).c_str());
    else
        std::fputs(json_text(value, true).c_str(), stdout);
    return exit_ok;
}

} // namespace sorvelctl
