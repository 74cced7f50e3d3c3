/*
 * Searches a device list depth first for a record whose id an earlier record of the same array
 * already has. One template handles an array at any level, and the lambdas passed to it extend the
 * place and go down to the next level. An empty string means no pair; the first non-empty one is
 * returned unchanged through all the levels above.
 */
#include "sibling_ids.h"

#include <map>

namespace tools {

namespace {

// Finds the first pair among records, the array at where, then below each of
// them with descend(record, its place); stops at the first one found.
template <typename Record, typename Descend>
std::string first_pair(Record **records, const std::string &where, Descend descend) {
    // Made anew for each array, so an input and an output of one device may share an id.
    std::map<std::string, std::size_t> first_with;
    for (std::size_t i = 0; records && records[i]; ++i) {
        std::string place = where + "[" + std::to_string(i) + "]";
        // A record without an id cannot clash, but the records below it are still searched.
        if (const char *id = records[i]->id) {
            // An id already present keeps its first index: with ids x, y, x, record 2 is reported
            // against record 0.
            auto [first, added] = first_with.try_emplace(id, i);
            if (!added)
                return place + " has the id \"" + id + "\" of " + where + "[" +
                       std::to_string(first->second) + "]; a write by id reaches only the first";
        }
        if (std::string pair = descend(*records[i], place); !pair.empty())
            return pair;
    }
    return "";
}

std::string connections_pair(sorvel_connection **connections, const std::string &where) {
    // Channels are the lowest level, so the descent ends here.
    auto none_below = [](const sorvel_channel &, const std::string &) { return std::string(); };
    auto signaling_types = [&](const sorvel_signaling_type &signaling, const std::string &place) {
        return first_pair(signaling.channels, place + ".channels", none_below);
    };
    auto connection_types = [&](const sorvel_connection_type &type, const std::string &place) {
        return first_pair(type.signaling_types, place + ".signaling_types", signaling_types);
    };
    return first_pair(connections, where,
                      [&](const sorvel_connection &connection, const std::string &place) {
                          return first_pair(connection.connection_types,
                                            place + ".connection_types", connection_types);
                      });
}

} // namespace

std::string duplicate_sibling_id(sorvel_device **devices) {
    return first_pair(
        devices, "devices", [](const sorvel_device &device, const std::string &place) {
            std::string pair = connections_pair(device.inputs, place + ".inputs");
            return pair.empty() ? connections_pair(device.outputs, place + ".outputs") : pair;
        });
}

} // namespace tools
