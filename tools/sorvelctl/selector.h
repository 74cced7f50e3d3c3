// Naming one record of the configuration on the command line:
//
//   DEVICE[/in:CONNECTION|/out:CONNECTION[/CONNECTION_TYPE[/SIGNALING_TYPE[/CHANNEL]]]]
//
// e.g. "speaker/out:line/analog/stereo/left" is the channel "left" of the
// signaling type "stereo" of the connection type "analog" of the output
// connection "line" of the device "speaker". Every part is an "id".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sorvel/sorvel.hpp>

namespace sorvelctl {

// The kind of record a selector ends at, from the top down.
enum class Depth { Device = 1, Connection, ConnectionType, SignalingType, Channel };

const char *depth_name(Depth depth); // "device", "connection", ...

struct Selector {
    std::string text;
    std::vector<std::string> ids; // one per level, device first
    bool output = false;          // the connection is one of the device's outputs
    Depth depth() const { return static_cast<Depth>(ids.size()); }
};

// Parses the text; a malformed selector is a usage error.
Selector parse_selector(const std::string &text);

// The records a selector names in one reading, down to its depth (the rest null).
struct Selection {
    sorvel_device *device = nullptr;
    sorvel_connection *connection = nullptr;
    sorvel_connection_type *connection_type = nullptr;
    sorvel_signaling_type *signaling_type = nullptr;
    sorvel_channel *channel = nullptr;
};

// Finds the records in devices; an identifier that is not there fails with a
// line naming it and the identifiers that are.
Selection resolve_selector(const Selector &selector, const sorvel::device_list &devices);

// A record of a device list and the selector that names it.
struct Located {
    Depth depth;
    std::string selector;
    Selection records; // the record and those above it; the rest null
    bool output;       // below an output connection
};

// Calls visit for each record of devices in the document's order: a device,
// then each of its inputs and then its outputs, each followed by what is
// below it.
void visit_records(const sorvel::device_list &devices,
                   const std::function<void(const Located &)> &visit);

// The object of the record the selector names in a document as show prints
// it (borrowed), or nullptr when there is none.
json_t *find_record_json(json_t *document, const Selector &selector);

// "a, b, c" of the ids of records (for messages).
template <typename T> std::string list_ids(sorvel::array_view<T> records) {
    std::string ids;
    for (const T &record : records)
        ids += (ids.empty() ? "" : ", ") + std::string(record.id ? record.id : "(no id)");
    return ids.empty() ? std::string("none") : ids;
}

} // namespace sorvelctl
