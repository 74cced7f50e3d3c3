// What belongs to each of the five device record kinds inside the library:
// the function that releases a record, and an owning handle built on it.
#pragma once

#include <memory>

#include <sorvel/device.h>

namespace sorvel {

template <typename Record> struct RecordKind;

template <> struct RecordKind<sorvel_channel> {
    static constexpr auto release = sorvel_device_free_channel;
};
template <> struct RecordKind<sorvel_signaling_type> {
    static constexpr auto release = sorvel_device_free_signaling_type;
};
template <> struct RecordKind<sorvel_connection_type> {
    static constexpr auto release = sorvel_device_free_connection_type;
};
template <> struct RecordKind<sorvel_connection> {
    static constexpr auto release = sorvel_device_free_connection;
};
template <> struct RecordKind<sorvel_device> {
    static constexpr auto release = sorvel_device_free_device;
};

template <typename Record> struct RecordRelease {
    void operator()(Record *record) const noexcept { RecordKind<Record>::release(record); }
};
// A record not yet handed to an array or a caller.
template <typename Record> using Owned = std::unique_ptr<Record, RecordRelease<Record>>;

} // namespace sorvel
