// Device lists for the JSON tests and fuzzer: a builder of regular trees and a
// field-by-field comparison that covers every field, paths included.
// Nothing here allocates unless a difference is reported, so the allocation
// sweeps can use it inside a swept call.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <sorvel/device.h>
#include <sorvel/utils.h>

namespace records {

// How many records of each kind the builder makes below each parent.
struct Shape {
    // Each count applies per parent, so totals multiply: 2 devices, 1 input, 1 output, 1
    // connection type, 2 signaling types and 3 channels make 2 * 2 * 1 * 2 * 3 = 24 channels. A
    // count of 0 leaves out that level and what would hang below it.
    int devices;
    int inputs;
    int outputs;
    int connection_types;
    int signaling_types;
    int channels;
};

// The joined text is a local string, so the record must get the new string from utils_new_str and
// not a pointer into path.
inline char *child_path(const char *parent, const char *child) {
    std::string path = std::string(parent) + "/" + child;
    return utils_new_str(path.c_str());
}

// A tree with every field present except the power type of every other
// signaling type; gains run negative and positive, flags alternate, and one
// mute box holds the byte 2.
inline sorvel_device **build_devices(const Shape &shape) {
    sorvel_device **devices = nullptr;
    // Counts channels over the whole tree and is not reset per parent, so that channels at the
    // same index under different parents still get different values.
    int serial = 0;
    for (int d = 0; d < shape.devices; ++d) {
        std::string device_id = "device" + std::to_string(d);
        // Even devices are enabled: device0 true, device1 false.
        sorvel_device *device = sorvel_device_new_device(
            device_id.c_str(), ("Device " + device_id).c_str(), d % 2 == 0, nullptr, nullptr);
        // Must be set before the loop below, because the path and parent path of each connection
        // are made from it. The levels further down keep the same order.
        device->object_path = child_path("/com/velk/Sorvel", device_id.c_str());
        // One loop makes both directions and the number in the id runs on: 2 inputs and 1 output
        // give in0, in1 and out2. Odd c is enabled, so here only in1 is.
        for (int c = 0; c < shape.inputs + shape.outputs; ++c) {
            bool input = c < shape.inputs;
            std::string connection_id = (input ? "in" : "out") + std::to_string(c);
            // "type0" is the id of the first type made below. With connection_types 0 it names a
            // type the tree does not have.
            sorvel_connection *connection = sorvel_device_new_connection(
                connection_id.c_str(), ("Connection " + connection_id).c_str(), c % 2 != 0, "type0",
                nullptr);
            connection->object_path = child_path(device->object_path, connection_id.c_str());
            // A string of its own instead of the parent's pointer, so that no two records share
            // one.
            connection->parent_path = utils_new_str(device->object_path);
            for (int t = 0; t < shape.connection_types; ++t) {
                std::string type_id = "type" + std::to_string(t);
                // "signal1" is the second signaling type made below, so it names an existing
                // record only when signaling_types is at least 2.
                sorvel_connection_type *type =
                    sorvel_device_new_connection_type(type_id.c_str(), "signal1", nullptr);
                type->object_path = child_path(connection->object_path, type_id.c_str());
                type->parent_path = utils_new_str(connection->object_path);
                for (int s = 0; s < shape.signaling_types; ++s) {
                    std::string signal_id = "signal" + std::to_string(s);
                    // signal0 gets "phantom" and signal1 gets none, so a shape needs two signaling
                    // types to cover both cases.
                    sorvel_signaling_type *signal = sorvel_device_new_signaling_type(
                        signal_id.c_str(), s % 2 == 0 ? "phantom" : nullptr, nullptr);
                    signal->object_path = child_path(type->object_path, signal_id.c_str());
                    signal->parent_path = utils_new_str(type->object_path);
                    for (int h = 0; h < shape.channels; ++h) {
                        std::string channel_id = "channel" + std::to_string(h);
                        ++serial;
                        // The gain stays within -100 to 99: serial 1 gives 37 - 100 = -63, serial
                        // 3 gives 111 - 100 = 11, and serial 6 wraps, 222 % 200 - 100 = -78. Every
                        // third channel is muted.
                        sorvel_channel *channel = sorvel_device_new_channel(
                            channel_id.c_str(), (serial * 37) % 200 - 100, serial % 3 == 0);
                        // Serial 2 is not a multiple of 3, so its box held false until here. The
                        // byte is written as unsigned char, since assigning 2 to a bool would
                        // store 1. A shape with fewer than two channels in all has no such box.
                        if (serial == 2)
                            *reinterpret_cast<unsigned char *>(channel->mute) = 2;
                        channel->object_path = child_path(signal->object_path, channel_id.c_str());
                        channel->parent_path = utils_new_str(signal->object_path);
                        signal->channels = sorvel_device_add_channel(signal->channels, channel);
                    }
                    type->signaling_types =
                        sorvel_device_add_signaling_type(type->signaling_types, signal);
                }
                connection->connection_types =
                    sorvel_device_add_connection_type(connection->connection_types, type);
            }
            // The same flag chose the id prefix, so "in" ids land in inputs and "out" ids in
            // outputs.
            if (input)
                device->inputs = sorvel_device_add_connection(device->inputs, connection);
            else
                device->outputs = sorvel_device_add_connection(device->outputs, connection);
        }
        // devices is null on the first pass; from then on it is what this call returned.
        devices = sorvel_device_add_device(devices, device);
    }
    // The caller owns the tree and frees it with sorvel_device_free_devices. It is null when
    // shape.devices is 0.
    return devices;
}

// Where a record sits in the tree, e.g. devices[1].outputs[0]; rendered only
// when a difference is reported.
struct Where {
    // Null for a device. Otherwise it points to a Where in a calling frame, so a Where must not be
    // kept after the comparison call that made it.
    const Where *parent;
    const char *array;
    int index;

    // Recurses to the outermost record first, so the text reads from the device inwards. The chain
    // is at most five long, from device to channel.
    std::string text() const {
        std::string head = parent != nullptr ? parent->text() + "." : std::string();
        return head + array + "[" + std::to_string(index) + "]";
    }
};

// Walks both lists in step: array() pairs records by index and calls the method for their type,
// which compares the fields and calls array() again for the children. Ids play no part in the
// pairing, so the same records in another order are reported as differing fields.
class Comparison {
public:
    // Empty when actual holds what expected holds, field by field. A boxed
    // bool of actual must hold exactly 1 or 0, as the truth of expected's byte.
    std::string differences;

    // Appends to differences without clearing it, so a second call on the same object adds to the
    // first result.
    void devices(sorvel_device *const *expected, sorvel_device *const *actual) {
        array(nullptr, "devices", expected, actual, &Comparison::device);
    }

private:
    // Call it only once a mismatch is found: rendering the place and the message allocates, which
    // equal lists must not do.
    void note(const Where &where, const char *field, const std::string &what) {
        differences += where.text() + "." + field + ": " + what + "\n";
    }

    // The quotes tell a string that reads absent from a null pointer.
    static std::string show(const char *text) {
        return text != nullptr ? "\"" + std::string(text) + "\"" : "absent";
    }

    void string(const Where &where, const char *field, const char *expected, const char *actual) {
        // Null matches only null, so an empty string against null is a difference. strcmp runs
        // only when both pointers are set.
        bool same = expected == nullptr ? actual == nullptr
                                        : actual != nullptr && std::strcmp(expected, actual) == 0;
        if (!same)
            note(where, field, "expected " + show(expected) + ", got " + show(actual));
    }

    void flag(const Where &where, const char *field, const bool *expected, const bool *actual) {
        if (expected == nullptr || actual == nullptr) {
            // At least one pointer is null here, so unequal pointers mean that exactly one box is
            // missing. Two missing boxes are equal.
            if (expected != actual)
                note(where, field, expected == nullptr ? "expected absent" : "absent");
            return;
        }
        // Only the expected side is reduced to 1 or 0. An expected byte 2 asks for 1, so an actual
        // 1 passes and an actual 2 is reported; swapping the two lists can change the result. Both
        // are read as unsigned char because loading a bool that holds 2 is undefined.
        unsigned char want = *reinterpret_cast<const unsigned char *>(expected) != 0 ? 1 : 0;
        unsigned char got = *reinterpret_cast<const unsigned char *>(actual);
        if (want != got)
            note(where, field,
                 "expected byte " + std::to_string(want) + ", got " + std::to_string(got));
    }

    // Treats missing boxes as flag() does, but compares the values as they are.
    void number(const Where &where, const char *field, const int32_t *expected,
                const int32_t *actual) {
        if (expected == nullptr || actual == nullptr) {
            if (expected != actual)
                note(where, field, expected == nullptr ? "expected absent" : "absent");
            return;
        }
        if (*expected != *actual)
            note(where, field,
                 "expected " + std::to_string(*expected) + ", got " + std::to_string(*actual));
    }

    // Absent and empty arrays count as the same.
    template <typename Record>
    void array(const Where *parent, const char *name, Record *const *expected,
               Record *const *actual,
               void (Comparison::*each)(const Where &, const Record &, const Record &)) {
        // The casts only fit the parameter type of utils_n_elements.
        int expected_count =
            utils_n_elements(reinterpret_cast<void **>(const_cast<Record **>(expected)));
        int actual_count =
            utils_n_elements(reinterpret_cast<void **>(const_cast<Record **>(actual)));
        // Stops at unequal counts, since the index loop would run past the end of the shorter
        // array. One line such as "devices[0].inputs: expected 2 entries, got 1" then stands for
        // everything below this array.
        if (expected_count != actual_count) {
            differences += (parent != nullptr ? parent->text() + "." : std::string()) + name +
                           ": expected " + std::to_string(expected_count) + " entries, got " +
                           std::to_string(actual_count) + "\n";
            return;
        }
        // The temporary Where lives until the call returns, so the children can safely point to it
        // as their parent.
        for (int i = 0; i < expected_count; ++i)
            (this->*each)(Where{parent, name, i}, *expected[i], *actual[i]);
    }

    void channel(const Where &at, const sorvel_channel &expected, const sorvel_channel &actual) {
        string(at, "id", expected.id, actual.id);
        number(at, "gain", expected.gain, actual.gain);
        flag(at, "mute", expected.mute, actual.mute);
        string(at, "object_path", expected.object_path, actual.object_path);
        string(at, "parent_path", expected.parent_path, actual.parent_path);
    }

    // Passing &at makes this record the parent in the place of every channel difference.
    void signaling_type(const Where &at, const sorvel_signaling_type &expected,
                        const sorvel_signaling_type &actual) {
        string(at, "id", expected.id, actual.id);
        string(at, "power_type", expected.power_type, actual.power_type);
        array(&at, "channels", expected.channels, actual.channels, &Comparison::channel);
        string(at, "object_path", expected.object_path, actual.object_path);
        string(at, "parent_path", expected.parent_path, actual.parent_path);
    }

    void connection_type(const Where &at, const sorvel_connection_type &expected,
                         const sorvel_connection_type &actual) {
        string(at, "id", expected.id, actual.id);
        // Compares the selected id as text only; whether a signaling type with that id exists is
        // not checked.
        string(at, "signaling_type_selected", expected.signaling_type_selected,
               actual.signaling_type_selected);
        array(&at, "signaling_types", expected.signaling_types, actual.signaling_types,
              &Comparison::signaling_type);
        string(at, "object_path", expected.object_path, actual.object_path);
        string(at, "parent_path", expected.parent_path, actual.parent_path);
    }

    void connection(const Where &at, const sorvel_connection &expected,
                    const sorvel_connection &actual) {
        string(at, "id", expected.id, actual.id);
        string(at, "name", expected.name, actual.name);
        flag(at, "enabled", expected.enabled, actual.enabled);
        string(at, "connection_type_selected", expected.connection_type_selected,
               actual.connection_type_selected);
        array(&at, "connection_types", expected.connection_types, actual.connection_types,
              &Comparison::connection_type);
        string(at, "object_path", expected.object_path, actual.object_path);
        string(at, "parent_path", expected.parent_path, actual.parent_path);
    }

    void device(const Where &at, const sorvel_device &expected, const sorvel_device &actual) {
        string(at, "id", expected.id, actual.id);
        string(at, "name", expected.name, actual.name);
        flag(at, "enabled", expected.enabled, actual.enabled);
        array(&at, "inputs", expected.inputs, actual.inputs, &Comparison::connection);
        array(&at, "outputs", expected.outputs, actual.outputs, &Comparison::connection);
        // Devices are the top level, so no parent path is compared, and build_devices sets none.
        string(at, "object_path", expected.object_path, actual.object_path);
    }
};

// Every difference between two device lists, one per line; empty when equal.
inline std::string differences(sorvel_device *const *expected, sorvel_device *const *actual) {
    Comparison comparison;
    comparison.devices(expected, actual);
    return comparison.differences;
}

} // namespace records
