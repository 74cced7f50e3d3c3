// sorvel_set_devices: a first reading of the service's list, then the write
// pass against it.
#include <syslog.h>

#include <sorvel/sorvel.hpp>

#include "bus_client.h"
#include "src/handles/handles.h"
#include "src/fatal_check.h"
#include "src/writer/writer.h"

extern "C" bool sorvel_set_devices(sorvel_device **devices, sd_bus *bus) noexcept {
    SORVEL_CHECK(devices != NULL);
    SORVEL_CHECK(*devices != NULL);

    sorvel::client::CallBus call_bus(bus);
    if (!call_bus.get()) {
        syslog(LOG_DEBUG, "Could not open system bus.");
        return false;
    }
    sorvel::device_list first_reading(sorvel::client::read_devices(call_bus.get()));
    struct Unobserved final : sorvel::writer::PassObserver {
    } unobserved;
    // One write at a time; the restore puts back the whole first reading,
    // other clients' changes since included.
    return sorvel::writer::run_write_pass(call_bus.get(), bus == nullptr, devices,
                                          first_reading.get(),
                                          sorvel::writer::RestoreScope::FirstReading, 1,
                                          unobserved) == sorvel::writer::PassOutcome::Written;
}
