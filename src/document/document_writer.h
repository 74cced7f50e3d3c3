// The device document written from a device list in one place: one walk over
// the records decides the keys, their order and what cannot be written, and
// hands each member to a sink. One sink builds the JSON tree that the
// library's writer returns; the other writes the text straight to an output,
// byte for byte as json_dumps writes that tree, without building it.
#pragma once

#include <cstddef>

#include <jansson.h>

#include <sorvel/device.h>

namespace sorvel::document {

enum class WriteFault {
    None,
    Unwritable,   // no list, or a record lacks a required string or its boxed enabled, gain or mute
    NotUtf8,      // a string of a record is not UTF-8
    OutOfMemory,  // the tree could not be built
    OutputFailed, // the output refused the text
};

// Takes the text in pieces, in order.
class Output {
public:
    // false when the bytes cannot be taken, which ends the writing.
    virtual bool write(const char *bytes, std::size_t size) noexcept = 0;

protected:
    ~Output() = default;
};

// Writes to a file descriptor, all of each piece, again after EINTR.
class DescriptorOutput final : public Output {
public:
    explicit DescriptorOutput(int fd) : fd_(fd) {}
    bool write(const char *bytes, std::size_t size) noexcept override;
    // The errno of the failed write; 0 while none failed.
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

// Writes text, length bytes of valid UTF-8, to output as a JSON string,
// quoted and escaped as json_dumps escapes it; false when output refused it.
bool write_string(Output &output, const char *text, std::size_t length) noexcept;

// The layouts of json_dumps: JSON_INDENT(2) and JSON_COMPACT.
enum class Layout { Indented, Compact };

// Why devices cannot be written, or WriteFault::None; builds nothing.
WriteFault check_devices(sorvel_device *const *devices) noexcept;

// The document of devices as a new JSON tree, or NULL when it cannot be
// written or built.
json_t *devices_to_tree(sorvel_device *const *devices) noexcept;

// A device list with what check_devices found, so that it is written as text
// without a second check. It borrows the list, which must not change while
// it is held.
class CheckedDevices {
public:
    explicit CheckedDevices(sorvel_device *const *devices) noexcept
        : devices_(devices), fault_(check_devices(devices)) {}

    sorvel_device *const *devices() const noexcept { return devices_; }
    // Why the list cannot be written, or WriteFault::None.
    WriteFault fault() const noexcept { return fault_; }

private:
    sorvel_device *const *devices_;
    WriteFault fault_;
};

// Writes the document of devices to output through a fixed buffer, without a
// final newline. A list that cannot be written writes nothing and returns its
// fault; an output that fails ends the writing with WriteFault::OutputFailed,
// part of the text taken.
WriteFault write_text(const CheckedDevices &devices, Layout layout, Output &output) noexcept;
// The same for a list not checked yet: checks it first.
WriteFault write_text(sorvel_device *const *devices, Layout layout, Output &output) noexcept;

} // namespace sorvel::document
