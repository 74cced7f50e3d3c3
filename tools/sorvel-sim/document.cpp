/*
 * Turns a JSON file into the device records and capability lists that the simulator publishes, or
 * into a one-line problem. Both entry points, load_document and load_capabilities, hand a reader
 * to read_file, which parses the file, runs the reader and is the one place where a thrown Invalid
 * is caught. The checks therefore just throw at the first fault, and the nested readers pass a
 * growing "where" string down so that the message can name the place. Devices come from the shared
 * document reader and are then checked as a whole by check_records, while capabilities are read
 * here, one function per level of nesting.
 */
#include "document.h"

#include <cstring>
#include <initializer_list>
#include <map>
#include <utility>

#include <jansson.h>
#include <systemd/sd-bus.h>

#include <sorvel/sorvel.hpp>

#include "src/contract/contract.h"
#include "src/document/document_reader.h"
#include "tools/common/json_file.h"
#include "tools/common/sibling_ids.h"
#include "tools/common/utf8.h"

namespace sim {

namespace contract = sorvel::contract;
namespace {

// Thrown while checking; load_document turns it into the one-line problem.
struct Invalid {
    std::string text;
    std::string position = {}; // "line:column" of a JSON syntax error
};

std::string quoted(const char *text) { return std::string("\"") + text + "\""; }

// --- capabilities ---------------------------------------------------------

void check_keys(json_t *object, const std::string &where,
                std::initializer_list<const char *> known) {
    // A misspelt optional key would otherwise read as a missing one and quietly give an empty
    // list. The comparison is exact, so "Inputs" is refused where "inputs" is known.
    const char *key;
    json_t *value;
    json_object_foreach(object, key, value) {
        bool found = false;
        for (const char *name : known)
            found = found || std::strcmp(name, key) == 0;
        if (!found)
            throw Invalid{"unknown key " + quoted(key) + " in " + where};
    }
}

// Hands the value back unchanged, so a reader can check and name its object in one step before it
// looks up any key.
json_t *object_at(json_t *value, const std::string &where) {
    if (!json_is_object(value))
        throw Invalid{where + " must be an object"};
    return value;
}

// Refuses what sd-bus would not put into the reply.
void check_bus_text(const char *text, const std::string &what) {
    if (!tools::is_bus_text(text))
        throw Invalid{what + " holds a Unicode noncharacter, which the bus does not carry"};
}

std::string id_of(json_t *object, const std::string &where) {
    // A missing key gives NULL here, which json_is_string rejects, so absent and wrongly typed ids
    // share one message. The value is borrowed from object and needs no release.
    json_t *id = json_object_get(object, "id");
    if (!json_is_string(id))
        throw Invalid{where + ": \"id\" must be a string"};
    check_bus_text(json_string_value(id), where + ": \"id\"");
    return json_string_value(id);
}

// Reads the array under key (missing: empty) with read(element, where).
template <typename Element, typename Read>
std::vector<Element> array_of(json_t *object, const char *key, const std::string &where,
                              Read read) {
    std::vector<Element> elements;
    // Only an absent key counts as empty. An explicit JSON null is a value of its own and is
    // refused below as not being an array.
    json_t *array = json_object_get(object, key);
    if (!array)
        return elements;
    // Builds the place for messages. At the top level where is empty and the name is just
    // "capabilities"; its first element is then "capabilities[0]", and the second input of that
    // one is "capabilities[0].inputs[1]".
    std::string array_where = where.empty() ? std::string(key) : where + "." + key;
    if (!json_is_array(array))
        throw Invalid{array_where + " must be an array"};
    size_t index;
    json_t *element;
    json_array_foreach(array, index, element) {
        elements.push_back(read(element, array_where + "[" + std::to_string(index) + "]"));
    }
    return elements;
}

SignalingTypeCap read_signaling_type_cap(json_t *value, const std::string &where) {
    json_t *object = object_at(value, where);
    check_keys(object, where, {"id", "str_list", "int_list"});
    // The members of a braced list are evaluated from left to right, so a bad id is reported
    // before anything wrong in the lists that follow it. The readers of the levels above rely on
    // the same order.
    return {
        id_of(object, where),
        array_of<std::string>(object, "str_list", where,
                              [](json_t *element, const std::string &at) {
                                  if (!json_is_string(element))
                                      throw Invalid{at + " must be a string"};
                                  check_bus_text(json_string_value(element), at);
                                  return std::string(json_string_value(element));
                              }),
        array_of<int32_t>(object, "int_list", where, [](json_t *element, const std::string &at) {
            // The range is tested on Jansson's wider integer before the cast, which would
            // otherwise change the value: 2147483648 is refused, 2147483647 is kept. A real such
            // as 1.0 is refused too, as it is not a JSON integer.
            if (!json_is_integer(element) || json_integer_value(element) < INT32_MIN ||
                json_integer_value(element) > INT32_MAX)
                throw Invalid{at + " must be a 32-bit signed integer"};
            return static_cast<int32_t>(json_integer_value(element));
        })};
}

ConnectionTypeCap read_connection_type_cap(json_t *value, const std::string &where) {
    json_t *object = object_at(value, where);
    check_keys(object, where, {"id", "signaling_types"});
    return {id_of(object, where),
            array_of<SignalingTypeCap>(object, "signaling_types", where, read_signaling_type_cap)};
}

ConnectionCap read_connection_cap(json_t *value, const std::string &where) {
    json_t *object = object_at(value, where);
    check_keys(object, where, {"id", "connection_types"});
    return {id_of(object, where), array_of<ConnectionTypeCap>(object, "connection_types", where,
                                                              read_connection_type_cap)};
}

DeviceCap read_device_cap(json_t *value, const std::string &where) {
    json_t *object = object_at(value, where);
    check_keys(object, where, {"id", "inputs", "outputs"});
    return {id_of(object, where),
            array_of<ConnectionCap>(object, "inputs", where, read_connection_cap),
            array_of<ConnectionCap>(object, "outputs", where, read_connection_cap)};
}

// --- devices --------------------------------------------------------------

// Reads "devices" with the document reader; an empty list serves no device.
sorvel_device **read_devices(const json_t *document) {
    sorvel::document::Refusal refusal;
    sorvel_device **devices =
        sorvel::document::read_devices(document, sorvel::document::EmptyList::Accepted, refusal);
    // Success is judged by the fault, not by the pointer. The list returned is a raw pointer that
    // the caller has to take over, as load_document does with reset.
    if (refusal.fault != sorvel::document::Fault::None)
        throw Invalid{refusal.text()};
    return devices;
}

// A text of a record that goes on the bus, with its key.
struct Text {
    const char *key;
    const char *value; // may be NULL
};

// Checks the paths and texts of every record: valid object paths, each object
// below the root, no two records of one interface on one object, and texts
// that the bus carries.
class PathCheck {
public:
    void record(const char *kind, const char *id, const char *object_path, const char *parent_path,
                const char *interface, std::initializer_list<Text> texts) {
        // Names the record in each message, as in: device "a". It is also stored in owners_, so
        // that a later clash can name both sides.
        std::string who = std::string(kind) + " " + quoted(id);
        // A null text is an unset one and has nothing to check.
        for (const Text &text : texts)
            if (text.value)
                check_bus_text(text.value,
                               std::string(text.key) + " " + quoted(text.value) + " of " + who);
        // Validity is checked before the root, so a malformed path is reported as such even when
        // it also lies elsewhere.
        if (!sd_bus_object_path_is_valid(object_path))
            throw Invalid{"object_path " + quoted(object_path) + " of " + who +
                          " is not a valid D-Bus object path"};
        if (!is_below_root(object_path))
            throw Invalid{"object_path " + quoted(object_path) + " of " + who + " is not below " +
                          contract::objects_path};
        // A null parent_path is skipped, which is how check_records passes a device. Only the
        // syntax is checked here, not whether the parent is among the records.
        if (parent_path && !sd_bus_object_path_is_valid(parent_path))
            throw Invalid{"parent_path " + quoted(parent_path) + " of " + who +
                          " is not a valid D-Bus object path"};
        // The key is the pair of interface and path, so one object may carry several interfaces,
        // but each of them once. On a clash try_emplace leaves the first entry in place, and
        // existing still names the earlier record.
        auto [existing, added] = owners_.try_emplace({interface, object_path}, who);
        if (!added)
            throw Invalid{existing->second + " and " + who + " share the object path " +
                          quoted(object_path)};
    }

private:
    static bool is_below_root(const char *path) {
        size_t length = std::strlen(contract::objects_path);
        // The slash after the prefix keeps out the root itself and names that merely start like
        // it: for a root "/r", "/r/a" passes while "/r" and "/rx" do not. Reading path[length] is
        // within the string, because the prefix has matched in full by then.
        return std::strncmp(path, contract::objects_path, length) == 0 && path[length] == '/';
    }

    // Maps interface and object path to the description of the record that took them first. It has
    // to span the whole document, so check_records uses a single PathCheck for all devices.
    std::map<std::pair<std::string, std::string>, std::string> owners_;
};

// Checks the paths and texts of each record below connections.
void check_connections(PathCheck &check, sorvel_connection **connections, const char *kind,
                       const char *interface) {
    // Each list ends with a null pointer, and a null list counts as empty; the loops for the
    // deeper levels follow the same rule.
    for (auto **c = connections; c && *c; ++c) {
        check.record(kind, (*c)->id, (*c)->object_path, (*c)->parent_path, interface,
                     {{"id", (*c)->id},
                      {"name", (*c)->name},
                      {"connection_type_selected", (*c)->connection_type_selected}});
        for (auto **type = (*c)->connection_types; type && *type; ++type) {
            check.record("connection type", (*type)->id, (*type)->object_path, (*type)->parent_path,
                         contract::connection_type_interface,
                         {{"id", (*type)->id},
                          {"signaling_type_selected", (*type)->signaling_type_selected}});
            for (auto **signaling = (*type)->signaling_types; signaling && *signaling;
                 ++signaling) {
                check.record("signaling type", (*signaling)->id, (*signaling)->object_path,
                             (*signaling)->parent_path, contract::signaling_type_interface,
                             {{"id", (*signaling)->id}, {"power_type", (*signaling)->power_type}});
                for (auto **channel = (*signaling)->channels; channel && *channel; ++channel)
                    check.record("channel", (*channel)->id, (*channel)->object_path,
                                 (*channel)->parent_path, contract::channel_interface,
                                 {{"id", (*channel)->id}});
            }
        }
    }
}

void check_records(sorvel_device **devices) {
    // Looks for repeated ids among siblings before any path is checked. The returned text is the
    // finished message, and an empty one means that no pair was found.
    if (std::string pair = tools::duplicate_sibling_id(devices); !pair.empty())
        throw Invalid{pair};
    PathCheck check;
    for (auto **device = devices; device && *device; ++device) {
        check.record("device", (*device)->id, (*device)->object_path, nullptr,
                     contract::device_interface,
                     {{"id", (*device)->id}, {"name", (*device)->name}});
        check_connections(check, (*device)->inputs, "input connection", contract::input_interface);
        check_connections(check, (*device)->outputs, "output connection",
                          contract::output_interface);
    }
}

sorvel::json_document parse_file(const char *file) {
    tools::JsonProblem problem;
    sorvel::json_document document(tools::load_json_document(file, problem));
    if (document)
        return document;
    // These two kinds concern the file or memory, not a spot in the text, so they are thrown
    // without a position. Other kinds keep line and column, but only a syntax error gets the
    // "invalid JSON" prefix.
    if (problem.kind == tools::JsonProblem::File || problem.kind == tools::JsonProblem::OutOfMemory)
        throw Invalid{problem.text};
    throw Invalid{(problem.kind == tools::JsonProblem::Syntax ? "invalid JSON: " : "") +
                      problem.text,
                  std::to_string(problem.line) + ":" + std::to_string(problem.column)};
}

// Runs read on the JSON of file; false, with problem naming file and the
// place, when it is refused.
template <typename Read> bool read_file(const char *file, std::string &problem, Read read) {
    try {
        sorvel::json_document json = parse_file(file);
        // The parsed JSON lives only until read returns, so a reader must not keep the borrowed
        // pointer.
        read(json.get());
        return true;
    } catch (const Invalid &invalid) {
        // With a position the line reads like "caps.json:3:7: invalid JSON: ...", without one like
        // "caps.json: ...".
        problem = std::string(file) + (invalid.position.empty() ? "" : ":" + invalid.position) +
                  ": " + invalid.text;
        return false;
    }
}

} // namespace

bool load_document(const char *file, Document &document, std::string &problem) {
    return read_file(file, problem, [&document](json_t *json) {
        // What the reader refuses is told first, as sorvelctl tells it; the
        // simulator's own checks follow.
        document.devices.reset(read_devices(json));
        check_keys(json, "the document", {"devices", "capabilities"});
        // The devices are already stored in document at this point, so after a failure it may be
        // partly filled and should not be used.
        check_records(document.devices.get());
        document.capabilities = array_of<DeviceCap>(json, "capabilities", "", read_device_cap);
    });
}

bool load_capabilities(const char *file, std::vector<DeviceCap> &capabilities,
                       std::string &problem) {
    return read_file(file, problem, [&capabilities](json_t *json) {
        if (!json_is_array(json))
            throw Invalid{"the capabilities must be a JSON array, as sorvelctl caps prints them"};
        // Wraps the bare array in an object, so that array_of can read it and name places just as
        // in a full document. The "O" format takes a new reference, leaving the caller's own
        // reference to json intact.
        sorvel::json_document document(json_pack("{s:O}", "capabilities", json));
        if (!document)
            throw Invalid{"out of memory"};
        // Assigned only once the whole list has been read, so a refused file leaves the previous
        // capabilities as they were.
        capabilities = array_of<DeviceCap>(document.get(), "capabilities", "", read_device_cap);
    });
}

} // namespace sim
