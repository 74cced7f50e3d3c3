// What belongs to each of the five device record kinds inside the library:
// the function that appends a record to an array of its kind, the function
// that releases it, and an owning handle built on that release.
#pragma once

#include <memory>

#include <sorvel/device.h>

namespace sorvel {

template <typename Record> struct RecordKind;

template <> struct RecordKind<sorvel_channel> {
    static constexpr auto add = sorvel_device_add_channel;
    static constexpr auto release = sorvel_device_free_channel;
};
template <> struct RecordKind<sorvel_signaling_type> {
    static constexpr auto add = sorvel_device_add_signaling_type;
    static constexpr auto release = sorvel_device_free_signaling_type;
};
template <> struct RecordKind<sorvel_connection_type> {
    static constexpr auto add = sorvel_device_add_connection_type;
    static constexpr auto release = sorvel_device_free_connection_type;
};
template <> struct RecordKind<sorvel_connection> {
    static constexpr auto add = sorvel_device_add_connection;
    static constexpr auto release = sorvel_device_free_connection;
};
template <> struct RecordKind<sorvel_device> {
    static constexpr auto add = sorvel_device_add_device;
    static constexpr auto release = sorvel_device_free_device;
};

template <typename Record> struct RecordRelease {
    void operator()(Record *record) const noexcept { RecordKind<Record>::release(record); }
};
// A record not yet handed to an array or a caller.
template <typename Record> using Owned = std::unique_ptr<Record, RecordRelease<Record>>;

// Appends the record to array, which then owns it. When the array cannot grow,
// the record is released and array is left as it was.
template <typename Record> bool append_owned(Record **&array, Owned<Record> record) noexcept
{
    Record **grown = RecordKind<Record>::add(array, record.get());
    if (grown == nullptr)
        return false;
    record.release();
    array = grown;
    return true;
}

} // namespace sorvel
