/*
 * Turns selector text into a list of ids, finds the record those ids name, and walks a device list
 * the other way to give each record its selector. parse_selector checks only the syntax;
 * resolve_selector then follows the ids through a device list, and find_record_json through a JSON
 * document. Both rely on ids holding one to five entries with the in: or out: prefix already moved
 * into output. visit_records writes that prefix back when it builds its selectors.
 */
#include "selector.h"

#include "failure.h"

namespace sorvelctl {

const char *depth_name(Depth depth) {
    switch (depth) {
    case Depth::Device:
        return "device";
    case Depth::Connection:
        return "connection";
    case Depth::ConnectionType:
        return "connection type";
    case Depth::SignalingType:
        return "signaling type";
    case Depth::Channel:
        return "channel";
    }
    // Reached only by a value outside the enumerators. Selector::depth() casts the number of ids
    // unchecked, so a Selector with no ids gives 0, while Device starts at 1.
    return "record";
}

Selector parse_selector(const std::string &text) {
    Selector selector{text, {}, false};
    std::size_t start = 0;
    // Empty pieces are kept so that the check below can refuse them: "a//b" gives "a", "" and "b",
    // and an empty text gives one empty id. ids therefore has at least one entry.
    for (;;) {
        std::size_t slash = text.find('/', start);
        selector.ids.push_back(
            text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    const std::string syntax =
        " (expected "
        "DEVICE[/in:CONNECTION|/out:CONNECTION[/CONNECTION_TYPE[/SIGNALING_TYPE[/CHANNEL]]]])";
    // Five is the depth of Channel, and also the length of the arrays table that find_record_json
    // indexes by level.
    if (selector.ids.size() > 5)
        usage_error("selector \"" + text + "\" has more than five parts" + syntax);
    for (const std::string &id : selector.ids)
        if (id.empty())
            usage_error("selector \"" + text + "\" has an empty part" + syntax);
    // The prefix is cut off so that ids[1] compares equal to a record's id: "speaker/out:line"
    // leaves "speaker" and "line" with output true. text keeps the prefix for messages.
    if (selector.ids.size() >= 2) {
        std::string &connection = selector.ids[1];
        if (connection.rfind("in:", 0) == 0) {
            connection.erase(0, 3);
        } else if (connection.rfind("out:", 0) == 0) {
            connection.erase(0, 4);
            selector.output = true;
        } else {
            usage_error("selector \"" + text +
                        "\": the connection must be written in:ID or out:ID" + syntax);
        }
        // "in:" alone passes the empty-part check above and becomes empty only once its prefix is
        // gone.
        if (connection.empty())
            usage_error("selector \"" + text + "\" names no connection after in: or out:" + syntax);
    }
    return selector;
}

namespace {

template <typename T>
T *find_or_fail(sorvel::array_view<T> records, const std::string &id, const std::string &owner,
                const char *kind) {
    T *record = sorvel::find(records, id.c_str());
    if (!record)
        fail(owner + " has no " + kind + " \"" + id + "\" (it has: " + list_ids(records) + ")");
    return record;
}

} // namespace

// Each id is looked up only among the children of the record found before it, so equal ids under
// different parents don't clash. The pointers returned lead into devices, which must outlive them.
Selection resolve_selector(const Selector &selector, const sorvel::device_list &devices) {
    Selection found;
    const std::vector<std::string> &ids = selector.ids;
    found.device = find_or_fail(devices.devices(), ids[0], "the service", "device");
    if (ids.size() < 2)
        return found;
    std::string owner = "device \"" + ids[0] + "\"";
    found.connection =
        selector.output ? find_or_fail(sorvel::view(found.device->outputs), ids[1], owner, "output")
                        : find_or_fail(sorvel::view(found.device->inputs), ids[1], owner, "input");
    if (ids.size() < 3)
        return found;
    owner = std::string(selector.output ? "output" : "input") + " \"" + ids[1] + "\"";
    found.connection_type = find_or_fail(sorvel::view(found.connection->connection_types), ids[2],
                                         owner, "connection type");
    if (ids.size() < 4)
        return found;
    owner = "connection type \"" + ids[2] + "\"";
    found.signaling_type = find_or_fail(sorvel::view(found.connection_type->signaling_types),
                                        ids[3], owner, "signaling type");
    if (ids.size() < 5)
        return found;
    owner = "signaling type \"" + ids[3] + "\"";
    found.channel =
        find_or_fail(sorvel::view(found.signaling_type->channels), ids[4], owner, "channel");
    return found;
}

void visit_records(const sorvel::device_list &devices,
                   const std::function<void(const Located &)> &visit) {
    // One record at a time, from the top down: each level appends its part
    // to the one selector, and cuts it off again when its records are done.
    Located at{Depth::Device, {}, {}, false};
    // Returns the selector's length before the append, which the caller passes to resize to undo
    // it. With "speaker", entering "/in:mic" returns 7, and resize(7) leaves "speaker" for the
    // next connection.
    auto enter = [&at](Depth depth, const char *separator, const char *id) {
        std::size_t above = at.selector.size();
        at.depth = depth;
        at.selector += separator;
        at.selector += id ? id : "(no id)";
        return above;
    };
    for (sorvel_device &device : devices) {
        at.selector.clear();
        enter(Depth::Device, "", device.id);
        // Assigning a whole Selection also nulls the deeper pointers left over from the previous
        // device.
        at.records = {&device};
        // The loop below ends with output true, so each new device has to reset it.
        at.output = false;
        visit(at);
        for (bool output : {false, true}) {
            at.output = output;
            for (sorvel_connection &connection :
                 sorvel::view(output ? device.outputs : device.inputs)) {
                std::size_t at_device =
                    enter(Depth::Connection, output ? "/out:" : "/in:", connection.id);
                at.records = {&device, &connection};
                visit(at);
                for (sorvel_connection_type &type : sorvel::view(connection.connection_types)) {
                    std::size_t at_connection = enter(Depth::ConnectionType, "/", type.id);
                    at.records = {&device, &connection, &type};
                    visit(at);
                    for (sorvel_signaling_type &signaling : sorvel::view(type.signaling_types)) {
                        std::size_t at_type = enter(Depth::SignalingType, "/", signaling.id);
                        at.records = {&device, &connection, &type, &signaling};
                        visit(at);
                        for (sorvel_channel &channel : sorvel::view(signaling.channels)) {
                            std::size_t at_signaling = enter(Depth::Channel, "/", channel.id);
                            // The four records above stay the same for every channel here, so only
                            // this pointer changes; the next signaling type's assignment clears
                            // it.
                            at.records.channel = &channel;
                            visit(at);
                            at.selector.resize(at_signaling);
                        }
                        at.selector.resize(at_type);
                    }
                    at.selector.resize(at_connection);
                }
                at.selector.resize(at_device);
            }
        }
    }
}

// With jansson, a lookup in something that is not an object gives null, and the size of a null
// array is 0, so a missing or misshapen level ends in nullptr.
json_t *find_record_json(json_t *document, const Selector &selector) {
    // The array that holds the records of each level, from the device down.
    const char *arrays[] = {"devices", selector.output ? "outputs" : "inputs", "connection_types",
                            "signaling_types", "channels"};
    json_t *record = document;
    for (std::size_t level = 0; record && level < selector.ids.size(); ++level) {
        json_t *children = json_object_get(record, arrays[level]);
        // Cleared before the search, so a level without a match stops the outer loop, and the
        // inner loop ends at the first match.
        record = nullptr;
        for (std::size_t i = 0; !record && i < json_array_size(children); ++i) {
            json_t *child = json_array_get(children, i);
            const char *id = json_string_value(json_object_get(child, "id"));
            if (id && selector.ids[level] == id)
                record = child;
        }
    }
    return record;
}

} // namespace sorvelctl
