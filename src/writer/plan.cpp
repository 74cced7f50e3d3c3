// The settings planner. Order of the steps, per device: its input
// connections, its output connections, then the device's own "Name" and
// "Enabled". Within a connection the children come first: for each connection
// type, for each signaling type, each channel's "Gain" and "Mute", then the
// signaling type's "PowerType"; then the connection type's
// "SignalingTypeSelected"; after all connection types the connection's "Name",
// "Enabled" and "ConnectionTypeSelected". Each record is looked up before
// anything of it is compared.
#include "writer.h"

#include <cstring>

#include "src/contract/contract.h"

namespace sorvel::plan {
namespace {

Value string_value(const char *s) { return Value{Type::String, 0, 0, s}; }
// Reads through the box at once, so callers check it for null first, as integer() and boolean()
// do.
Value int_value(const int32_t *box) { return Value{Type::Int32, *box, 0, nullptr}; }
// A boxed bool is read through its byte: it may hold any value.
Value bool_value(const bool *box) {
    return Value{Type::Boolean, 0, *reinterpret_cast<const unsigned char *>(box), nullptr};
}

// One walk over a wanted list. Every level returns an Outcome, and anything but Complete is handed
// straight up, so a failure deep in a signaling type also ends the loops over connections and
// devices.
class Walk {
public:
    Walk(Sink &sink, bool every_value) : sink_(sink), every_value_(every_value) {}

    Outcome devices(sorvel_device **wanted, sorvel_device **current) {
        // Only a null list counts as empty here. A list whose first entry is null runs the loop
        // zero times and ends as Complete without a step.
        if (!wanted)
            return Outcome::EmptyList;
        for (int k = 0; wanted[k]; ++k) {
            sorvel_device *want = wanted[k];
            // Records are paired by id, not by position, so the two lists may be ordered
            // differently. Nothing is looked up ahead: when the third device is not found, the
            // writes for the first two have already gone to the sink.
            sorvel_device *have = sorvel_device_get_device(current, want->id);
            if (!have)
                return missing("device", want->id);
            // Starts as Complete so that a device without inputs still goes on to its outputs.
            Outcome outcome = Outcome::Complete;
            if (want->inputs)
                outcome = connections(want->inputs, have->inputs, contract::input_interface);
            if (outcome == Outcome::Complete && want->outputs)
                outcome = connections(want->outputs, have->outputs, contract::output_interface);
            if (outcome != Outcome::Complete)
                return outcome;
            // The path comes from the current record; the wanted record's own path is never read.
            const char *path = have->object_path;
            // The order of the operands is the order of the writes, and || stops at the first one
            // that fails: if "Name" fails, "Enabled" is not tried.
            if (!string(path, contract::device_interface, contract::device_name, have->name,
                        want->name) ||
                !boolean(path, contract::device_interface, contract::device_enabled, have->enabled,
                         want->enabled))
                return Outcome::WriteFailed;
        }
        return Outcome::Complete;
    }

private:
    // Serves inputs and outputs alike; only the interface name differs. The caller has checked
    // wanted for null, since the loop indexes it at once.
    Outcome connections(sorvel_connection **wanted, sorvel_connection **current,
                        const char *interface) {
        for (int k = 0; wanted[k]; ++k) {
            sorvel_connection *want = wanted[k];
            sorvel_connection *have = sorvel_device_get_connection(current, want->id);
            if (!have)
                return missing("connection", want->id);
            // A null array of children is taken as no children, and the connection's own values
            // are still compared below.
            for (int t = 0; want->connection_types && want->connection_types[t]; ++t) {
                Outcome outcome =
                    connection_type(want->connection_types[t], have->connection_types);
                if (outcome != Outcome::Complete)
                    return outcome;
            }
            const char *path = have->object_path;
            if (!string(path, interface, contract::connection_name, have->name, want->name) ||
                !boolean(path, interface, contract::connection_enabled, have->enabled,
                         want->enabled) ||
                !string(path, interface, contract::connection_type_selected,
                        have->connection_type_selected, want->connection_type_selected))
                return Outcome::WriteFailed;
        }
        return Outcome::Complete;
    }

    // want is a single record, while current is the whole array it is looked up in.
    Outcome connection_type(sorvel_connection_type *want, sorvel_connection_type **current) {
        sorvel_connection_type *have = sorvel_device_get_connection_type(current, want->id);
        if (!have)
            return missing("connection type", want->id);
        for (int s = 0; want->signaling_types && want->signaling_types[s]; ++s) {
            Outcome outcome = signaling_type(want->signaling_types[s], have->signaling_types);
            if (outcome != Outcome::Complete)
                return outcome;
        }
        if (!string(have->object_path, contract::connection_type_interface,
                    contract::signaling_type_selected, have->signaling_type_selected,
                    want->signaling_type_selected))
            return Outcome::WriteFailed;
        return Outcome::Complete;
    }

    Outcome signaling_type(sorvel_signaling_type *want, sorvel_signaling_type **current) {
        sorvel_signaling_type *have = sorvel_device_get_signaling_type(current, want->id);
        if (!have)
            return missing("signaling type", want->id);
        for (int c = 0; want->channels && want->channels[c]; ++c) {
            sorvel_channel *want_channel = want->channels[c];
            sorvel_channel *have_channel =
                sorvel_device_get_channel(have->channels, want_channel->id);
            if (!have_channel)
                return missing("channel", want_channel->id);
            const char *path = have_channel->object_path;
            if (!integer(path, contract::channel_interface, contract::channel_gain,
                         have_channel->gain, want_channel->gain) ||
                !boolean(path, contract::channel_interface, contract::channel_mute,
                         have_channel->mute, want_channel->mute))
                return Outcome::WriteFailed;
        }
        if (!string(have->object_path, contract::power_interface, contract::power_type,
                    have->power_type, want->power_type))
            return Outcome::WriteFailed;
        return Outcome::Complete;
    }

    // Called only where the lookup failed, so the sink hears of one missing record at most per
    // walk. The id is borrowed from the wanted list.
    Outcome missing(const char *kind, const char *id) {
        sink_.missing(Missing{kind, id});
        return Outcome::Missing;
    }

    // Each of these emits a write when both records hold the value and the
    // values differ; false when that write failed.
    bool string(const char *path, const char *interface, const contract::Property &property,
                const char *have, const char *want) {
        // An absent value on either side counts as success: have "A" with want null returns true
        // and the walk goes on. The null tests must stay ahead of step(), whose arguments read the
        // values.
        return !have || !want ||
               step(path, interface, property, string_value(have), string_value(want));
    }
    bool boolean(const char *path, const char *interface, const contract::Property &property,
                 const bool *have, const bool *want) {
        return !have || !want ||
               step(path, interface, property, bool_value(have), bool_value(want));
    }
    bool integer(const char *path, const char *interface, const contract::Property &property,
                 const int32_t *have, const int32_t *want) {
        return !have || !want || step(path, interface, property, int_value(have), int_value(want));
    }

    // With a gain of 5 on both sides, walk() gives no step while walk_values() gives one with 5 as
    // both current and wanted.
    bool step(const char *path, const char *interface, const contract::Property &property,
              const Value &have, const Value &want) {
        if (!every_value_ && same(have, want))
            return true;
        // The Write is a temporary that borrows its strings from the lists, so a sink that keeps
        // it must copy it and not outlive them.
        return sink_.write(Write{path, interface, property.name, have, want});
    }

    Sink &sink_;
    bool every_value_;
};

} // namespace

// Only a's type is looked at, so b must have the same one.
bool same(const Value &a, const Value &b) {
    switch (a.type) {
    case Type::Int32:
        return a.i == b.i;
    // Bytes are compared, not truth values: 1 and 2 differ and give a step, although both are
    // true.
    case Type::Boolean:
        return a.b == b.b;
    case Type::String:
        break;
    }
    return std::strcmp(a.s, b.s) == 0;
}

// Keeps no state between calls, so unchanged lists give the same steps in the same order. The
// restore relies on this when it replays the first n writes of a pass.
Outcome walk(sorvel_device **wanted, sorvel_device **current, Sink &sink) {
    return Walk(sink, false).devices(wanted, current);
}

// Comparing a list with itself would drop its steps as equal, hence the true. Absent values still
// give none.
Outcome walk_values(sorvel_device **list, Sink &sink) {
    return Walk(sink, true).devices(list, list);
}

} // namespace sorvel::plan
