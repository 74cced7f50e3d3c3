// The device query: one "GetManagedObjects" call, its reply read by the
// reply reader that the writer's static library holds.
#include <sorvel/sorvel.h>

#include "bus/bus_client.h"
#include "bus/handles.h"
#include "contract.h"

namespace sorvel::client {

sorvel_device **read_devices(sd_bus *bus) noexcept {
    Message reply = call_service(bus, contract::objects_path, contract::object_manager_interface,
                                 contract::get_managed_objects);
    if (!reply)
        return nullptr;
    return read_devices_reply(reply.release());
}

} // namespace sorvel::client

extern "C" sorvel_device **sorvel_get_devices(sd_bus *bus) noexcept {
    sorvel::client::CallBus call_bus(bus);
    if (!call_bus.get())
        return nullptr;
    return sorvel::client::read_devices(call_bus.get());
}
