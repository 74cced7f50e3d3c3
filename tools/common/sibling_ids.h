// Two records of one array with the same id: the planner matches records by id
// and reaches only the first, so a device list that holds such a pair cannot
// be written as it reads.
#pragma once

#include <string>

#include <sorvel/device.h>

namespace tools {

// One line naming the first such pair by its places in the document, e.g.
// "devices[0].inputs[1] has the id "mic" of devices[0].inputs[0]; a write by
// id reaches only the first"; empty when every id is unique among its siblings.
std::string duplicate_sibling_id(sorvel_device **devices);

} // namespace tools
