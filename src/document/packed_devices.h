// A device list held packed: the values of its records, without their object
// paths, one after another in one block, so that a list read from a document
// costs little to keep while the service's reply is read beside it, and
// becomes records again once that reading is done.
#pragma once

#include <cstddef>
#include <string>

#include <sorvel/device.h>

#include "document_reader.h"

namespace sorvel::document {

// Filled as the document reader reads (read_each_device()).
class PackedDevices final : public DeviceSink {
public:
    // Packs device, whose every field is there but a signaling type's power
    // type, as the document reader makes them, and releases it; false when
    // memory ran short, this then as it was.
    bool take(sorvel_device *device) noexcept override;
    // A new device list of the devices taken, in order, equal to them but for
    // their object and parent paths, which it has not; NULL when none were
    // taken or memory ran short. Release with sorvel_device_free_devices().
    sorvel_device **unpack() const noexcept;

private:
    std::string bytes_;
    std::size_t count_ = 0;
};

} // namespace sorvel::document
