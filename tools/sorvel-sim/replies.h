// The replies that carry the whole configuration, the object manager's object
// list and the capabilities, and the check that each fits in one bus message.
#pragma once

#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "document.h"

namespace sim {

class ObjectTable;

// Registers the capability object on bus; capabilities must outlive the bus.
// Returns 0, or a negative errno.
int publish_capabilities(sd_bus *bus, const std::vector<DeviceCap> &capabilities);

// Answers a GetManagedObjects call with the objects of the table. Returns 1
// once answered, or a negative errno.
int reply_managed_objects(sd_bus_message *call, const ObjectTable &objects);

// Whether the object list and the capabilities each fit in one bus message;
// when one does not, or cannot be built, returns false and sets problem to
// one line.
bool replies_fit(sd_bus *bus, const ObjectTable &objects,
                 const std::vector<DeviceCap> &capabilities, std::string &problem);

// Called by a property setter once it has stored a new text: 0 when the
// object list still fits in one bus message, else an error that refuses the
// write (the setter puts the old text back).
int check_object_list(sd_bus *bus, const ObjectTable &objects, sd_bus_error *error) noexcept;

} // namespace sim
