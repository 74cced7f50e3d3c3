// The write pass, as the library and sorvelctl use it: the planner, which
// walks the caller's device list against the service's current one and
// yields, in the order the pass must make them, every property write that
// makes the service match; and the write pass, which carries those steps out
// as properties "Set" calls and, when one fails, writes earlier values back.
// The library's sorvel_set_devices and sorvelctl's apply and set run the same
// pass on a reading they took themselves, so they make the same writes, in the
// same order, with the same messages; the library's restore writes back its
// whole first reading, sorvelctl's only what its own pass wrote. sorvelctl's
// dry run and verify only list the steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

// ---- The planner ----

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

// Whether two values of one type are equal: integers as numbers, booleans by
// their boxed bytes, strings byte by byte (both present).
bool same(const Value &a, const Value &b);

// Walks wanted against current (either may be NULL). Values that wanted
// leaves absent, and values the current record lacks, give no step.
Outcome walk(sorvel_device **wanted, sorvel_device **current, Sink &sink);

// Walks list against itself in the same order, with a step for every value
// it holds, whether it would be written or not.
Outcome walk_values(sorvel_device **list, Sink &sink);

} // namespace sorvel::plan

// ---- The write pass ----

namespace sorvel::pass {

// Why a write did not go through.
enum class WriteFailure {
    NotSendable,    // the value cannot be put into a message (a string that is not UTF-8 D-Bus
                    // carries)
    Refused,        // the service answered with an error
    NoService,      // nobody owns the service's name, or its owner left without answering
    NoAnswer,       // no answer within the connection's method-call time-out
    ConnectionLost, // the connection to the bus broke
};

// What a restore writes back when a step fails.
enum class RestoreScope {
    // Every value in which the service's list differs from the first reading,
    // whoever changed it since: the list as it was when the pass began.
    FirstReading,
    // Only the values this pass wrote, each only where the service still holds
    // what the pass wrote; a value another client has changed since is left.
    OwnWrites,
};

enum class PassOutcome {
    Written,       // every step was taken
    Restored,      // a step failed; every value changed since the first reading was written back
    RestoreFailed, // a step failed; some values could not be written back
    RestoreSent,   // the service stopped answering; the first reading was sent back behind the
                   // unanswered call, which the service will take first, but nothing confirmed it
};

// Told of each step as it is taken. A restore step's current value is the one
// the service held, its wanted value the first reading's.
class PassObserver {
public:
    // A write the service took.
    virtual void written(const plan::Write &) noexcept {}
    // The write that ended the pass; text is the bus error's text (may be empty).
    virtual void failed(const plan::Write &, WriteFailure, const char * /* text */) noexcept {}
    // The record that ended the pass: the service has none with its id.
    virtual void missing(const plan::Missing &) noexcept {}
    // Restore: a value written back and confirmed.
    virtual void put_back(const plan::Write &) noexcept {}
    // Restore: a value sent back behind an unanswered call, not confirmed.
    virtual void sent_back(const plan::Write &) noexcept {}
    // Restore: a value that was left changed.
    virtual void not_put_back(const plan::Write &) noexcept {}
    // Restore (RestoreScope::OwnWrites): a value this pass wrote that another
    // client has changed since, left as it is; current is that client's value.
    virtual void left_changed(const plan::Write &) noexcept {}

protected:
    ~PassObserver() = default;
};

// The most writes a pass keeps in flight: far enough ahead that the replies'
// round trips overlap, and far below a stock system bus's 128 outstanding
// replies per connection.
inline constexpr unsigned max_window = 32;

// Writes wanted against first_reading, the service's list as read on bus just
// before (NULL when that read failed), and restores within scope when a step
// fails.
//
// window is how many writes may be in flight at once, up to max_window; 1
// waits for each answer before the next write, dispatching nothing else on
// bus. Above 1 (taken as 1 inside a callback of bus) the writes are sent
// ahead, one at a time per property, and their answers taken in plan order,
// other messages of bus being dispatched meanwhile; the first failure stops
// the sending. A write sent before that failure and taken by the service is
// told as written, then put back by the restore; one it refused is left out.
// The bus daemon's LimitsExceeded halves the window and the write is sent
// again.
//
// FirstReading's restore reads the service's list again and writes back over
// it; OwnWrites' reads each value the pass wrote and writes it back the
// moment that reading's answer comes, up to window of these pairs in flight.
// When a reading gets no answer, the values the pass wrote are sent back
// behind it without waiting for one. When bus broke, the restore runs on a new
// connection to the same bus: the system bus again when own_system_bus says
// bus is the system bus opened for this call, else the bus at bus's address.
PassOutcome run_write_pass(sd_bus *bus, bool own_system_bus, sorvel_device **wanted,
                           sorvel_device **first_reading, RestoreScope scope, unsigned window,
                           PassObserver &observer) noexcept;

// Writes back, later, what a pass wrote: writes are its steps (each wanted
// value the one it wrote), first_reading the list it was planned against and
// now the service's list as read just before. As the restore of
// RestoreScope::OwnWrites, each value is written back only where now still
// holds what the pass wrote; a value another client has changed since is left
// (PassObserver::left_changed). The strings of writes are borrowed.
PassOutcome write_back(sd_bus *bus, const plan::Write *writes, std::size_t count,
                       sorvel_device **first_reading, sorvel_device **now,
                       PassObserver &observer) noexcept;

} // namespace sorvel::pass
