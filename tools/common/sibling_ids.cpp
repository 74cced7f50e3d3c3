#include "sibling_ids.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include <sorvel/sorvel.hpp>

namespace tools {

namespace {

// Where a record is: the steps from the device list down to it, made into
// text only for a pair found.
struct Place {
    const Place *up; // the record that holds the array; null for the device list
    const char *array;
    std::size_t index;

    std::string text() const {
        std::string step = std::string(array) + "[" + std::to_string(index) + "]";
        return up ? up->text() + "." + step : step;
    }
};

std::string pair_text(const Place &place, const char *id, std::size_t first) {
    return place.text() + " has the id \"" + id + "\" of " +
           Place{place.up, place.array, first}.text() + "; a write by id reaches only the first";
}

// The first record of count that has the id of an earlier one, and that
// earlier one; {count, count} when every id differs. Records without an id
// are passed over.
struct Repeat {
    std::size_t index, first;
};
template <typename Record> Repeat first_repeat(Record *const *records, std::size_t count) {
    std::vector<std::size_t> by_id(count);
    std::iota(by_id.begin(), by_id.end(), 0);
    by_id.erase(std::remove_if(by_id.begin(), by_id.end(),
                               [records](std::size_t i) { return records[i]->id == nullptr; }),
                by_id.end());
    std::stable_sort(by_id.begin(), by_id.end(), [records](std::size_t a, std::size_t b) {
        return std::strcmp(records[a]->id, records[b]->id) < 0;
    });
    Repeat repeat{count, count};
    for (std::size_t k = 1; k < by_id.size(); ++k) {
        const std::size_t first = by_id[k - 1], index = by_id[k];
        bool starts_group =
            k == 1 || std::strcmp(records[by_id[k - 2]]->id, records[first]->id) != 0;
        if (starts_group && std::strcmp(records[first]->id, records[index]->id) == 0 &&
            index < repeat.index)
            repeat = {index, first};
    }
    return repeat;
}

// Finds the first pair among records, the array at up's array, record by
// record: one that repeats an earlier id, or else the first below it, found
// with descend(record, its place).
template <typename Record, typename Descend>
std::string first_pair(Record *const *records, const char *array, const Place *up,
                       Descend descend) {
    const std::size_t count = sorvel::view(records).size();
    const Repeat repeat = first_repeat(records, count);
    for (std::size_t i = 0; i < count; ++i) {
        const Place place{up, array, i};
        if (i == repeat.index)
            return pair_text(place, records[i]->id, repeat.first);
        if (std::string pair = descend(*records[i], place); !pair.empty())
            return pair;
    }
    return "";
}

std::string connections_pair(sorvel_connection *const *connections, const char *array,
                             const Place &device) {
    auto none_below = [](const sorvel_channel &, const Place &) { return std::string(); };
    auto signaling_types = [&](const sorvel_signaling_type &signaling, const Place &place) {
        return first_pair(signaling.channels, "channels", &place, none_below);
    };
    auto connection_types = [&](const sorvel_connection_type &type, const Place &place) {
        return first_pair(type.signaling_types, "signaling_types", &place, signaling_types);
    };
    return first_pair(connections, array, &device,
                      [&](const sorvel_connection &connection, const Place &place) {
                          return first_pair(connection.connection_types, "connection_types", &place,
                                            connection_types);
                      });
}

std::string pair_below(const sorvel_device &device, const Place &place) {
    std::string pair = connections_pair(device.inputs, "inputs", place);
    return pair.empty() ? connections_pair(device.outputs, "outputs", place) : pair;
}

} // namespace

std::string duplicate_sibling_id(sorvel_device **devices) {
    return first_pair(devices, "devices", nullptr, pair_below);
}

std::string SiblingIds::add(const sorvel_device &device) {
    const Place place{nullptr, "devices", added_++};
    if (device.id) {
        auto [first, added] = first_with_.try_emplace(device.id, place.index);
        if (!added)
            return pair_text(place, device.id, first->second);
    }
    return pair_below(device, place);
}

} // namespace tools
