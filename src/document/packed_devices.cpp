// Each record is packed before the records below it: its strings, each ending
// in a NUL, its flags and numbers as their bytes, then the count of each array
// below it and that array's records. A power type that is absent is a 0 byte,
// one that is there a 1 byte before it.
#include "packed_devices.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sorvel/sorvel.hpp>

#include "src/records/owned_record.h"

namespace sorvel::document {

namespace {

// The bytes carry no field names or record lengths, so the order of the calls below is the format.
// A field added or moved here must be added or moved in the Unpacker method of the same name.
class Packer {
public:
    explicit Packer(std::string &bytes) : bytes_(bytes) {}

    void device(const sorvel_device &device) {
        text(device.id);
        text(device.name);
        flag(device.enabled);
        all(device.inputs, &Packer::connection);
        all(device.outputs, &Packer::connection);
    }

private:
    void connection(const sorvel_connection &connection) {
        text(connection.id);
        text(connection.name);
        flag(connection.enabled);
        text(connection.connection_type_selected);
        all(connection.connection_types, &Packer::connection_type);
    }
    void connection_type(const sorvel_connection_type &type) {
        text(type.id);
        text(type.signaling_type_selected);
        all(type.signaling_types, &Packer::signaling_type);
    }
    void signaling_type(const sorvel_signaling_type &signaling) {
        text(signaling.id);
        // The leading byte tells an absent power type from an empty one: absent is the single byte
        // 0, empty is 1 followed by its NUL.
        bytes_ += signaling.power_type ? '\1' : '\0';
        if (signaling.power_type)
            text(signaling.power_type);
        all(signaling.channels, &Packer::channel);
    }
    void channel(const sorvel_channel &channel) {
        text(channel.id);
        // Writes as many bytes as the gain's own type has; Unpacker::channel() reads a
        // std::int32_t, so the two widths must agree.
        number(*channel.gain);
        flag(channel.mute);
    }

    // The count goes first, four bytes even when it is 0, because nothing marks the end of the
    // records.
    template <typename Record>
    void all(Record *const *records, void (Packer::*pack)(const Record &)) {
        const sorvel::array_view<Record> view = sorvel::view(records);
        number(static_cast<std::uint32_t>(view.size()));
        for (const Record &record : view)
            (this->*pack)(record);
    }
    // The added 1 copies the NUL too, by which the reader finds the end: "ab" takes three bytes,
    // an empty string one.
    void text(const char *value) { bytes_.append(value, std::strlen(value) + 1); }
    void flag(const bool *value) { bytes_ += *value ? '\1' : '\0'; }
    template <typename Number> void number(Number value) {
        bytes_.append(reinterpret_cast<const char *>(&value), sizeof value);
    }

    std::string &bytes_;
};

// Reads back what Packer wrote, building each record with the library's
// constructors, all or nothing.
class Unpacker {
public:
    // Only a position is kept, no end, so the reads must follow the order Packer wrote in and stop
    // by the counts.
    explicit Unpacker(const char *at) : at_(at) {}

    // count records, into a new array at into (none when count is 0), which
    // stays NULL-terminated while it fills so that a failure releases it with
    // its owner.
    template <typename Record>
    bool fill(Record **&into, std::size_t count, Owned<Record> (Unpacker::*unpack)()) {
        if (count == 0)
            return true;
        into = static_cast<Record **>(std::calloc(count + 1, sizeof(Record *)));
        if (!into)
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            Owned<Record> record = (this->*unpack)();
            if (!record)
                return false;
            // Until here the record frees itself on failure; from here the array owns it.
            into[i] = record.release();
        }
        return true;
    }

    Owned<sorvel_device> device() {
        // The fields are read into locals first because each read moves at_, and C++ does not fix
        // the order in which a call's arguments are evaluated.
        const char *id = text();
        const char *name = text();
        const bool enabled = flag();
        // The arrays start as null and are filled in the device itself, so when a later record
        // fails, returning null releases the device with what was already built. A required field
        // that is null after construction counts as a failure too.
        Owned<sorvel_device> device{sorvel_device_new_device(id, name, enabled, nullptr, nullptr)};
        if (!device || !device->id || !device->name || !device->enabled ||
            !all(device->inputs, &Unpacker::connection) ||
            !all(device->outputs, &Unpacker::connection))
            return nullptr;
        return device;
    }

private:
    Owned<sorvel_connection> connection() {
        const char *id = text();
        const char *name = text();
        const bool enabled = flag();
        const char *selected = text();
        Owned<sorvel_connection> connection{
            sorvel_device_new_connection(id, name, enabled, selected, nullptr)};
        if (!connection || !connection->id || !connection->name || !connection->enabled ||
            !connection->connection_type_selected ||
            !all(connection->connection_types, &Unpacker::connection_type))
            return nullptr;
        return connection;
    }
    Owned<sorvel_connection_type> connection_type() {
        const char *id = text();
        const char *selected = text();
        Owned<sorvel_connection_type> type{
            sorvel_device_new_connection_type(id, selected, nullptr)};
        if (!type || !type->id || !type->signaling_type_selected ||
            !all(type->signaling_types, &Unpacker::signaling_type))
            return nullptr;
        return type;
    }
    Owned<sorvel_signaling_type> signaling_type() {
        const char *id = text();
        // The flag is read before the choice is made, so a 0 byte consumes no string.
        const char *power_type = flag() ? text() : nullptr;
        Owned<sorvel_signaling_type> signaling{
            sorvel_device_new_signaling_type(id, power_type, nullptr)};
        // A null power type is a failure only when one was read; otherwise it is the right value.
        if (!signaling || !signaling->id || (power_type && !signaling->power_type) ||
            !all(signaling->channels, &Unpacker::channel))
            return nullptr;
        return signaling;
    }
    Owned<sorvel_channel> channel() {
        const char *id = text();
        const auto gain = number<std::int32_t>();
        const bool mute = flag();
        Owned<sorvel_channel> channel{sorvel_device_new_channel(id, gain, mute)};
        if (!channel || !channel->id || !channel->gain || !channel->mute)
            return nullptr;
        return channel;
    }

    // The array of the records that follow their count.
    template <typename Record> bool all(Record **&into, Owned<Record> (Unpacker::*unpack)()) {
        return fill(into, number<std::uint32_t>(), unpack);
    }

    // Returns a pointer into the packed bytes, not a copy, and steps past the NUL.
    const char *text() {
        const char *value = at_;
        at_ += std::strlen(value) + 1;
        return value;
    }
    bool flag() { return *at_++ != 0; }
    template <typename Number> Number number() {
        Number value;
        // Copied bytewise because a number follows strings of any length and may lie at an
        // unaligned address.
        std::memcpy(&value, at_, sizeof value);
        at_ += sizeof value;
        return value;
    }

    const char *at_;
};

} // namespace

bool PackedDevices::take(sorvel_device *device) noexcept {
    // The size to return to if packing stops midway through a device.
    const std::size_t size = bytes_.size();
    bool packed = true;
    try {
        Packer(bytes_).device(*device);
        // Counted only once the whole device is packed, so count_ matches the complete records in
        // bytes_.
        ++count_;
    } catch (const std::bad_alloc &) {
        // Cuts off the partial record; shrinking needs no memory, so this cannot throw out of the
        // handler.
        bytes_.resize(size);
        packed = false;
    }
    // Reached on both paths, so the caller must not use or free the device even after false.
    sorvel_device_free_device(device);
    return packed;
}

sorvel_device **PackedDevices::unpack() const noexcept {
    sorvel_device **devices = nullptr;
    // The packed bytes are only read, so each call builds a separate list. With a count of 0,
    // fill() succeeds and devices stays null.
    if (!Unpacker(bytes_.data()).fill(devices, count_, &Unpacker::device)) {
        sorvel_device_free_devices(devices);
        return nullptr;
    }
    return devices;
}

} // namespace sorvel::document
