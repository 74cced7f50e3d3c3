// The configuration that sorvel-sim publishes: a device list in the library's
// JSON form, plus an optional "capabilities" array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sorvel/sorvel.hpp>

namespace sim {

struct SignalingTypeCap {
    std::string id;
    std::vector<std::string> str_list;
    std::vector<int32_t> int_list;
};

struct ConnectionTypeCap {
    std::string id;
    std::vector<SignalingTypeCap> signaling_types;
};

struct ConnectionCap {
    std::string id;
    std::vector<ConnectionTypeCap> connection_types;
};

struct DeviceCap {
    std::string id;
    std::vector<ConnectionCap> inputs;
    std::vector<ConnectionCap> outputs;
};

struct Document {
    sorvel::device_list devices; // empty when the document lists no device
    std::vector<DeviceCap> capabilities;
};

// Reads and checks the document at file. On failure returns false and sets
// problem to one line naming the file and what is wrong with it.
bool load_document(const char *file, Document &document, std::string &problem);

// Reads the capability list at file, a JSON array in the form of the
// document's "capabilities" (as sorvelctl caps prints it); on failure
// returns false with problem as load_document sets it.
bool load_capabilities(const char *file, std::vector<DeviceCap> &capabilities,
                       std::string &problem);

} // namespace sim
