// Owners of what the library hands to a test, so that an assertion that ends
// a test early leaks nothing.
#pragma once

#include <memory>

#include <jansson.h>

#include <sorvel/device.h>

namespace sorvel::test {

struct DevicesFree {
    void operator()(sorvel_device **devices) const { sorvel_device_free_devices(devices); }
};
using Devices = std::unique_ptr<sorvel_device *, DevicesFree>;

struct JsonRelease {
    void operator()(json_t *value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

} // namespace sorvel::test
