#include "document.h"

#include <cstdint>
#include <vector>

#include "failure.h"
#include "json_file.h"

namespace sorvelctl {

namespace {

// What the library's reader requires of each record of the document.
enum class Expect { String, OptionalString, Boolean, Int32, Anything };

struct Key {
    const char *name;
    Expect expect;
};

struct Level {
    std::vector<Key> keys;
    std::vector<const char *> child_arrays; // arrays of the next level; a non-array counts as empty
    const Level *child;
};

const Level channel_level{{{"id", Expect::String},
                           {"gain", Expect::Int32},
                           {"mute", Expect::Boolean},
                           {"object_path", Expect::String},
                           {"parent_path", Expect::String}},
                          {},
                          nullptr};
const Level signaling_type_level{{{"id", Expect::String},
                                  {"power_type", Expect::OptionalString},
                                  {"channels", Expect::Anything},
                                  {"object_path", Expect::String},
                                  {"parent_path", Expect::String}},
                                 {"channels"},
                                 &channel_level};
const Level connection_type_level{{{"id", Expect::String},
                                   {"signaling_type_selected", Expect::String},
                                   {"signaling_types", Expect::Anything},
                                   {"object_path", Expect::String},
                                   {"parent_path", Expect::String}},
                                  {"signaling_types"},
                                  &signaling_type_level};
const Level connection_level{{{"id", Expect::String},
                              {"name", Expect::String},
                              {"enabled", Expect::Boolean},
                              {"connection_type_selected", Expect::String},
                              {"connection_types", Expect::Anything},
                              {"object_path", Expect::String},
                              {"parent_path", Expect::String}},
                             {"connection_types"},
                             &connection_type_level};
const Level device_level{{{"id", Expect::String},
                          {"name", Expect::String},
                          {"enabled", Expect::Boolean},
                          {"inputs", Expect::Anything},
                          {"outputs", Expect::Anything},
                          {"object_path", Expect::String}},
                         {"inputs", "outputs"},
                         &connection_level};

std::string key_fault(const Key &key, const json_t *value) {
    std::string quoted = std::string("\"") + key.name + "\"";
    if (!value)
        return key.expect == Expect::OptionalString ? std::string() : quoted + " is missing";
    switch (key.expect) {
    case Expect::String:
    case Expect::OptionalString:
        return json_is_string(value) ? std::string() : quoted + " must be a string";
    case Expect::Boolean:
        return json_is_boolean(value) ? std::string() : quoted + " must be true or false";
    case Expect::Int32:
        if (!json_is_integer(value))
            return quoted + " must be an integer";
        if (json_integer_value(value) < INT32_MIN || json_integer_value(value) > INT32_MAX)
            return quoted + " is out of the 32-bit range";
        return {};
    case Expect::Anything:
        return {};
    }
    return {};
}

std::string record_fault(const json_t *record, const Level &level, const std::string &place) {
    if (!json_is_object(record))
        return place + ": must be an object";
    for (const Key &key : level.keys) {
        std::string fault = key_fault(key, json_object_get(record, key.name));
        if (!fault.empty())
            return place + ": " + fault;
    }
    for (const char *array_key : level.child_arrays) {
        const json_t *children = json_object_get(record, array_key);
        for (std::size_t i = 0; json_is_array(children) && i < json_array_size(children); ++i) {
            std::string fault =
                record_fault(json_array_get(children, i), *level.child,
                             place + "." + array_key + "[" + std::to_string(i) + "]");
            if (!fault.empty())
                return fault;
        }
    }
    return {};
}

} // namespace

std::string find_document_fault(const json_t *document) {
    const json_t *devices = json_object_get(document, "devices");
    if (!json_is_array(devices) || json_array_size(devices) == 0)
        return "it holds no device (expected {\"devices\": [...]} with at least one device)";
    for (std::size_t i = 0; i < json_array_size(devices); ++i) {
        std::string fault = record_fault(json_array_get(devices, i), device_level,
                                         "devices[" + std::to_string(i) + "]");
        if (!fault.empty())
            return fault;
    }
    return {};
}

sorvel::device_list load_device_document(const std::string &path) {
    std::string name = path == "-" ? std::string("standard input") : path;
    tools::JsonProblem problem;
    sorvel::json_document document(tools::load_json_document(path, problem));
    if (!document && problem.kind == tools::JsonProblem::File)
        fail("cannot read " + name + ": " + problem.text);
    if (!document) {
        std::string place = " at line " + std::to_string(problem.line) + ", column " +
                            std::to_string(problem.column);
        bool syntax = problem.kind == tools::JsonProblem::Syntax;
        fail((syntax ? "invalid JSON in " + name : name + " is not a device document") + place +
             ": " + problem.text);
    }
    sorvel::device_list devices = sorvel::device_list::from_json(document.get());
    if (!devices) {
        std::string fault = find_document_fault(document.get());
        fail(name + " is not a device document: " +
             (fault.empty() ? "it could not be read (out of memory?)" : fault));
    }
    return devices;
}

} // namespace sorvelctl
