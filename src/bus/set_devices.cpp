// sorvel_set_devices: a first reading of the service's list, then the write
// pass against it.
#include <syslog.h>

#include <sorvel/sorvel.h>

#include "bus/bus_client.h"
#include "bus/handles.h"
#include "bus/write_pass.h"
#include "fatal_check.h"

extern "C" bool sorvel_set_devices(sorvel_device **devices, sd_bus *bus) noexcept
{
    using namespace sorvel::bus;
    SORVEL_CHECK(devices != NULL);
    SORVEL_CHECK(*devices != NULL);

    CallBus call_bus(bus);
    if (!call_bus.get()) {
        syslog(LOG_DEBUG, "Could not open system bus.");
        return false;
    }
    DeviceList first_reading(read_devices(call_bus.get()));
    struct : PassObserver {} unobserved;
    return run_write_pass(call_bus, devices, first_reading.get(), unobserved) == PassOutcome::Written;
}
