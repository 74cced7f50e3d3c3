// The device query: one "GetManagedObjects" call, its reply read by the
// reply reader of src/reply/.
#include <sorvel/sorvel.h>

#include "bus_client.h"
#include "src/handles/handles.h"
#include "src/contract/contract.h"

namespace sorvel::client {

sorvel_device **query_devices(sd_bus *bus) noexcept {
    handles::message reply =
        call_service(bus, contract::objects_path, contract::object_manager_interface,
                     contract::get_managed_objects);
    if (!reply)
        return nullptr;
    return read_query_reply(reply.release());
}

} // namespace sorvel::client

extern "C" sorvel_device **sorvel_get_devices(sd_bus *bus) noexcept {
    sorvel::handles::call_bus call_bus(bus);
    if (!call_bus.get())
        return nullptr;
    return sorvel::client::query_devices(call_bus.get());
}
