// Two records of one array with the same id: the planner matches records by id
// and reaches only the first, so a device list that holds such a pair cannot
// be written as it reads.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <sorvel/device.h>

namespace tools {

// One line naming the first such pair by its places in the document, e.g.
// "devices[0].inputs[1] has the id "mic" of devices[0].inputs[0]; a write by
// id reaches only the first"; empty when every id is unique among its siblings.
std::string duplicate_sibling_id(sorvel_device **devices);

// The same check made on a list's devices one at a time, in order.
class SiblingIds {
public:
    // The first pair that device, the next of the list, makes with an earlier
    // one or holds below it, as duplicate_sibling_id() names it; empty when
    // there is none.
    std::string add(const sorvel_device &device);

private:
    std::map<std::string, std::size_t> first_with_; // device ids, with where each was first
    std::size_t added_ = 0;
};

} // namespace tools
