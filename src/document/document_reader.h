// The device document, the JSON form of a device list, read in one place:
// the library's JSON reader and both tools read through here, so they accept
// the same documents and the tools can say why and where one is refused.
#pragma once

#include <cstddef>
#include <string>

#include <jansson.h>

#include <sorvel/device.h>

#include "json_tree.h"

namespace sorvel::document {

// Whether a document may list no device.
enum class EmptyList { Refused, Accepted };

enum class Fault {
    None,
    OutOfMemory,
    NoDevice,     // EmptyList::Refused: no "devices" array, or an empty one
    NoDeviceList, // EmptyList::Accepted: no object, or its "devices" is missing or not an array
    NotAnObject,  // a record
    Missing,      // key
    NotAString,
    NotABoolean,
    NotAnInteger,
    OutOfRange, // key holds an integer beyond 32 bits
};

// Why a document was refused: the fault, the key at fault, and the record
// that holds it as the array steps that lead to it. Filled without
// allocating; text() builds the message.
struct Refusal {
    struct Step {
        const char *array; // "devices", "outputs", ...
        std::size_t index;
    };
    static constexpr int max_depth = 5; // devices down to channels

    Fault fault = Fault::None;
    const char *key = nullptr;
    Step steps[max_depth] = {}; // innermost first
    int depth = 0;

    // "devices[0].outputs[1]: \"id\" is missing", "it holds no device (...)", ...
    std::string text() const;
};

// Whether the records keep the document's "object_path" and "parent_path";
// checked either way, so that a document is refused alike. A list that is
// only written to the service, its records matched by id, needs neither.
enum class Paths { Kept, Checked };

// A new device list read from document (borrowed), or NULL with refusal
// saying why. With EmptyList::Accepted, an empty "devices" array gives NULL
// and no fault. Release with sorvel_device_free_devices(). Both forms of a
// document read alike and are refused alike.
sorvel_device **read_devices(const json_t *document, EmptyList empty, Refusal &refusal,
                             Paths paths = Paths::Kept) noexcept;
sorvel_device **read_devices(const JsonValue *document, EmptyList empty, Refusal &refusal,
                             Paths paths = Paths::Kept) noexcept;

// What read_each_device hands each device to as it is read.
class DeviceSink {
public:
    // Takes device (release it with sorvel_device_free_device()); false,
    // having released it, when memory ran short, which ends the read.
    virtual bool take(sorvel_device *device) noexcept = 0;

protected:
    ~DeviceSink() = default;
};

// Reads document's devices as read_devices() does with EmptyList::Refused
// and Paths::Checked, handing each to sink in order as soon as it is read,
// so that no list of them is held; false, with refusal saying why, when the
// document is refused or memory ran short, the devices taken until then
// staying sink's.
bool read_each_device(const json_t *document, Refusal &refusal, DeviceSink &sink) noexcept;
bool read_each_device(const JsonValue *document, Refusal &refusal, DeviceSink &sink) noexcept;

} // namespace sorvel::document
