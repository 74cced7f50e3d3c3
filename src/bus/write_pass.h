// The settings writer's pass: the planner's steps carried out as properties
// "Set" calls and, when one fails, the first reading written back. The
// library's sorvel_set_devices and sorvelctl's apply and set both run it on a
// reading they took themselves, so they make the same writes, in the same
// order, with the same restore and messages.
#pragma once

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

#include "bus/plan.h"

namespace sorvel::writer {

// Why a write did not go through.
enum class WriteFailure {
    NotSendable,    // the value cannot be put into a message (a string that is not UTF-8 D-Bus
                    // carries)
    Refused,        // the service answered with an error
    NoService,      // nobody owns the service's name, or its owner left without answering
    NoAnswer,       // no answer within the connection's method-call time-out
    ConnectionLost, // the connection to the bus broke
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

protected:
    ~PassObserver() = default;
};

// Writes wanted against first_reading, the service's list as read on bus just
// before (NULL when that read failed), and restores first_reading when a step
// fails. When bus broke, the restore runs on a new connection to the same
// bus: the system bus again when own_system_bus says bus is the system bus
// opened for this call, else the bus at bus's address.
PassOutcome run_write_pass(sd_bus *bus, bool own_system_bus, sorvel_device **wanted,
                           sorvel_device **first_reading, PassObserver &observer) noexcept;

} // namespace sorvel::writer
