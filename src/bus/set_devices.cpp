// sorvel_set_devices: a first reading of the service's list, then the write
// pass against it.
#include <syslog.h>

#include <sorvel/sorvel.hpp>

#include "bus_client.h"
#include "src/handles/handles.h"
#include "src/fatal_check.h"
#include "src/write_pass/write_pass.h"

extern "C" bool sorvel_set_devices(sorvel_device **devices, sd_bus *bus) noexcept {
    SORVEL_CHECK(devices != NULL);
    SORVEL_CHECK(*devices != NULL);

    sorvel::handles::call_bus call_bus(bus);
    if (!call_bus.get()) {
        syslog(LOG_DEBUG, "Could not open system bus.");
        return false;
    }
    sorvel::device_list first_reading(sorvel::client::query_devices(call_bus.get()));
    struct Unobserved final : sorvel::pass::PassObserver {
    } unobserved;
    // One write at a time; the restore puts back the whole first reading,
    // other clients' changes since included.
    return sorvel::pass::run_write_pass(call_bus.get(), bus == nullptr, devices,
                                        first_reading.get(),
                                        sorvel::pass::RestoreScope::FirstReading, 1,
                                        unobserved) == sorvel::pass::PassOutcome::Written;
}
