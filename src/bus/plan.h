// The settings planner: walks the caller's device list against the service's
// current one and yields, in the order the writer must make them, every
// property write that makes the service match. The library's writer carries
// the steps out; sorvelctl's dry run and verify only list them.
#pragma once

#include <cstdint>

#include <sorvel/device.h>

namespace sorvel::plan {

// D-Bus type of a written property.
enum class Type : char { Int32 = 'i', Boolean = 'b', String = 's' };

struct Value {
    Type type;
    int32_t i = 0;           // Type::Int32
    unsigned char b = 0;     // Type::Boolean: the boxed byte as stored
    const char *s = nullptr; // Type::String, borrowed from the list
};

// One "Set" call: at the current record's object path, as the service reported it.
struct Write {
    const char *object_path;
    const char *interface;
    const char *property;
    Value current; // the value in the current list
    Value wanted;  // the value in the caller's list
};

// A record of the caller's list that has no current record with its id.
struct Missing {
    const char *kind; // "device", "connection", "connection type", "signaling type", "channel"
    const char *id;   // the caller's identifier; may be NULL
};

// Receives the steps. The walk stops at the first write that returns false,
// and always after a missing record.
class Sink {
public:
    virtual bool write(const Write &step) = 0;
    virtual void missing(const Missing &step) = 0;

protected:
    ~Sink() = default;
};

enum class Outcome {
    Complete,    // every step was taken
    EmptyList,   // the list to write was NULL
    Missing,     // a record was not found; Sink::missing was called
    WriteFailed, // Sink::write returned false
};

// Walks wanted against current (either may be NULL). Values that wanted
// leaves absent, and values the current record lacks, give no step.
Outcome walk(sorvel_device **wanted, sorvel_device **current, Sink &sink);

} // namespace sorvel::plan
