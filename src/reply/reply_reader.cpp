// The reply of the device query ("GetManagedObjects"): one record per known
// interface of each object, then the records linked into a tree by path.
// A static library of its own, so that sorvelctl reads the replies it
// collects itself with the library's own reader.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sorvel/sorvel.h>

#include "reply_reader.h"
#include "src/contract/contract.h"
#include "src/records/array_appender.h"
#include "src/records/owned_record.h"

namespace sorvel::client {
namespace {

// One property value as read from the reply; strings point into the reply.
struct Read {
    bool present = false;
    const char *s = nullptr;
    int32_t i = 0;
    int b = 0;
};

template <std::size_t N> using Wanted = std::array<const contract::Property *, N>;

int read_value(sd_bus_message *reply, const contract::Property &property, Read &value) {
    int r;
    switch (property.type) {
    case 'i':
        r = sd_bus_message_read_basic(reply, 'i', &value.i);
        break;
    case 'b':
        r = sd_bus_message_read_basic(reply, 'b', &value.b);
        break;
    default:
        r = sd_bus_message_read_basic(reply, property.type, &value.s);
        break;
    }
    if (r > 0)
        value.present = true;
    return r > 0 ? 0 : (r < 0 ? r : -ENXIO);
}

// Reads the "a{sv}" properties of one interface: each wanted property into
// the value of the same index. Other properties are skipped; a wanted one of
// another type fails. The search for a name starts after the one found
// last, so that properties in the wanted order match at the first try.
template <std::size_t N>
int read_properties(sd_bus_message *reply, const Wanted<N> &wanted, std::array<Read, N> &values) {
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    if (r < 0)
        return r;
    std::size_t next = 0;
    while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        const char *name;
        r = sd_bus_message_read_basic(reply, 's', &name);
        if (r < 0)
            return r;
        std::size_t k = N;
        for (std::size_t tried = 0; tried < N; ++tried) {
            const std::size_t candidate = (next + tried) % N;
            if (std::strcmp(wanted[candidate]->name, name) == 0) {
                k = candidate;
                next = candidate + 1;
                break;
            }
        }
        if (k == N) {
            r = sd_bus_message_skip(reply, "v");
        } else {
            // A variant of another type is refused here.
            r = sd_bus_message_enter_container(reply, 'v', wanted[k]->signature);
            if (r >= 0)
                r = read_value(reply, *wanted[k], values[k]);
            if (r >= 0)
                r = sd_bus_message_exit_container(reply);
        }
        if (r < 0)
            return r;
        r = sd_bus_message_exit_container(reply);
        if (r < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(reply);
}

// Stores a heap copy of value (absent stays absent); false when out of memory.
bool copy_into(char *&field, const char *value) {
    if (!value)
        return true;
    field = utils_new_str(value);
    return field != nullptr;
}

// Whether a constructor's copy of a given string was made.
bool copied(const char *given, const char *stored) { return !given || stored; }

bool enabled_or_true(const Read &value) { return value.present ? value.b != 0 : true; }

// The records made from one object, released unless handed on.
struct ObjectRecords {
    Owned<sorvel_device> device;
    Owned<sorvel_connection> connection;
    bool connection_is_output = false;
    Owned<sorvel_connection_type> connection_type;
    Owned<sorvel_signaling_type> signaling_type;
    Owned<sorvel_channel> channel;
    bool has_power = false;
    char *power_type = nullptr;

    ~ObjectRecords() { free(power_type); }
};

// The parents of one level sorted by object path, so that a child finds its
// parent by its parent_path. Of parents sharing a path, the first in reply
// order is found. Parents without a path are left out. Each entry counts the
// children found for its parent.
template <typename Parent> class ParentIndex {
public:
    struct Entry {
        const char *path;
        std::size_t reply_order;
        Parent *parent;
        std::size_t children;
    };

    ParentIndex() = default;
    ParentIndex(const ParentIndex &) = delete;
    ParentIndex &operator=(const ParentIndex &) = delete;
    ~ParentIndex() { free(entries_); }

    // False when out of memory.
    bool build(Parent *const *parents, std::size_t count) {
        if (count == 0)
            return true;
        entries_ = static_cast<Entry *>(calloc(count, sizeof(Entry)));
        if (!entries_)
            return false;
        for (std::size_t k = 0; k < count; ++k)
            if (parents[k]->object_path)
                entries_[size_++] = Entry{parents[k]->object_path, k, parents[k], 0};
        std::sort(entries_, entries_ + size_, [](const Entry &a, const Entry &b) {
            int order = std::strcmp(a.path, b.path);
            return order != 0 ? order < 0 : a.reply_order < b.reply_order;
        });
        return true;
    }

    bool empty() const { return size_ == 0; }
    Entry *begin() const { return entries_; }
    Entry *end() const { return entries_ + size_; }

    // The entry of the parent whose object_path is path, or NULL. Children
    // of one parent mostly come together, so the entry found last is tried
    // first.
    Entry *find(const char *path) {
        if (last_ && std::strcmp(last_->path, path) == 0)
            return last_;
        Entry *found =
            std::lower_bound(begin(), end(), path, [](const Entry &entry, const char *key) {
                return std::strcmp(entry.path, key) < 0;
            });
        if (found == end() || std::strcmp(found->path, path) != 0)
            return nullptr;
        last_ = found;
        return found;
    }

private:
    Entry *entries_ = nullptr;
    std::size_t size_ = 0;
    Entry *last_ = nullptr;
};

// The records of one kind in reply order. Those linked into a parent belong
// to it; the rest are released with the list.
template <typename Record> class Level {
public:
    Level() = default;
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;
    ~Level() {
        for (std::size_t k = 0; items_ && k < size(); ++k)
            if (!linked_ || !linked_[k])
                RecordKind<Record>::release(items_[k]);
        free(items_);
        free(linked_);
    }

    // Takes the record over; false (the record is then released) when the
    // list cannot grow.
    bool add(Owned<Record> record) {
        if (!appender_.append(record.get()))
            return false;
        record.release();
        return true;
    }

    // Links every not yet linked record into the children array of the
    // parent whose object_path is its parent_path, in list order. Each
    // parent's array is allocated once, at its final size; the array must be
    // absent before. False when out of memory.
    template <typename Parent>
    bool link_into(const Level<Parent> &parents, Record **Parent::*children) {
        const std::size_t count = size();
        if (count == 0)
            return true;
        ParentIndex<Parent> index;
        if (!index.build(parents.items_, parents.size()))
            return false;
        if (index.empty())
            return true;
        if (!linked_ && !(linked_ = static_cast<bool *>(calloc(count, sizeof(bool)))))
            return false;
        using Entry = typename ParentIndex<Parent>::Entry;
        Entry **owners = static_cast<Entry **>(calloc(count, sizeof(Entry *)));
        if (!owners)
            return false;
        for (std::size_t k = 0; k < count; ++k)
            if (!linked_[k] && items_[k]->parent_path &&
                (owners[k] = index.find(items_[k]->parent_path)))
                ++owners[k]->children;
        bool allocated = true;
        for (Entry &entry : index) {
            if (entry.children == 0)
                continue;
            auto **array = static_cast<Record **>(malloc((entry.children + 1) * sizeof(Record *)));
            if (!array) {
                allocated = false;
                break;
            }
            array[0] = nullptr;
            entry.parent->*children = array;
            entry.children = 0; // from here on: the number stored
        }
        for (std::size_t k = 0; allocated && k < count; ++k) {
            Entry *owner = owners[k];
            if (!owner)
                continue;
            Record **array = owner->parent->*children;
            array[owner->children++] = items_[k];
            array[owner->children] = nullptr;
            linked_[k] = true;
        }
        free(owners);
        return allocated;
    }

    // Hands the whole list over, NULL when it is empty; only for a level
    // whose records link nowhere.
    Record **release_all() {
        appender_.fit();
        Record **items = items_;
        items_ = nullptr;
        return items;
    }

private:
    template <typename> friend class Level;

    std::size_t size() const { return appender_.size(); }

    Record **items_ = nullptr;
    ArrayAppender<Record> appender_{items_};
    bool *linked_ = nullptr;
};

// Links every child of children into the parent that names it.
template <typename Parent, typename Child>
bool link(const Level<Parent> &parents, Level<Child> &children, Child **Parent::*field) {
    return children.link_into(parents, field);
}

struct Lists {
    Level<sorvel_device> devices;
    Level<sorvel_connection> inputs;
    Level<sorvel_connection> outputs;
    Level<sorvel_connection_type> connection_types;
    Level<sorvel_signaling_type> signaling_types;
    Level<sorvel_channel> channels;
};

int read_device(sd_bus_message *reply, const char *path, ObjectRecords &records) {
    static constexpr Wanted<3> wanted{&contract::device_id, &contract::device_name,
                                      &contract::device_enabled};
    std::array<Read, 3> values;
    int r = read_properties(reply, wanted, values);
    if (r < 0)
        return r;
    const auto &[id, name, enabled] = values;
    records.device.reset(
        sorvel_device_new_device(id.s, name.s, enabled_or_true(enabled), nullptr, nullptr));
    sorvel_device *device = records.device.get();
    if (!device || !copied(id.s, device->id) || !copied(name.s, device->name) || !device->enabled ||
        !copy_into(device->object_path, path))
        return -ENOMEM;
    return 0;
}

// One input or output connection whose property dictionary is next in the
// reply, with its object path and parent path; NULL on failure.
Owned<sorvel_connection> read_connection(const char *path, sd_bus_message *reply) {
    static constexpr Wanted<5> wanted{
        &contract::connection_id, &contract::connection_name, &contract::connection_enabled,
        &contract::connection_type_selected, &contract::connection_device};
    std::array<Read, 5> values;
    if (read_properties(reply, wanted, values) < 0)
        return nullptr;
    const auto &[id, name, enabled, type_selected, device_path] = values;
    Owned<sorvel_connection> connection{sorvel_device_new_connection(
        id.s, name.s, enabled_or_true(enabled), type_selected.s, nullptr)};
    if (connection && copied(id.s, connection->id) && copied(name.s, connection->name) &&
        connection->enabled && copied(type_selected.s, connection->connection_type_selected) &&
        copy_into(connection->object_path, path) &&
        copy_into(connection->parent_path, device_path.s))
        return connection;
    return nullptr;
}

int read_connection_type(sd_bus_message *reply, const char *path, ObjectRecords &records) {
    static constexpr Wanted<3> wanted{&contract::connection_type_id,
                                      &contract::signaling_type_selected,
                                      &contract::connection_type_connection};
    std::array<Read, 3> values;
    int r = read_properties(reply, wanted, values);
    if (r < 0)
        return r;
    const auto &[id, selected, connection_path] = values;
    records.connection_type.reset(sorvel_device_new_connection_type(id.s, selected.s, nullptr));
    sorvel_connection_type *type = records.connection_type.get();
    if (!type || !copied(id.s, type->id) || !copied(selected.s, type->signaling_type_selected) ||
        !copy_into(type->object_path, path) || !copy_into(type->parent_path, connection_path.s))
        return -ENOMEM;
    return 0;
}

int read_signaling_type(sd_bus_message *reply, const char *path, ObjectRecords &records) {
    static constexpr Wanted<2> wanted{&contract::signaling_type_id,
                                      &contract::signaling_type_connection_type};
    std::array<Read, 2> values;
    int r = read_properties(reply, wanted, values);
    if (r < 0)
        return r;
    const auto &[id, connection_type_path] = values;
    records.signaling_type.reset(sorvel_device_new_signaling_type(id.s, nullptr, nullptr));
    sorvel_signaling_type *type = records.signaling_type.get();
    if (!type || !copied(id.s, type->id) || !copy_into(type->object_path, path) ||
        !copy_into(type->parent_path, connection_type_path.s))
        return -ENOMEM;
    return 0;
}

int read_power(sd_bus_message *reply, ObjectRecords &records) {
    static constexpr Wanted<1> wanted{&contract::power_type};
    std::array<Read, 1> values;
    int r = read_properties(reply, wanted, values);
    if (r < 0)
        return r;
    records.has_power = true;
    return copy_into(records.power_type, values[0].s) ? 0 : -ENOMEM;
}

int read_channel(sd_bus_message *reply, const char *path, ObjectRecords &records) {
    static constexpr Wanted<4> wanted{&contract::channel_id, &contract::channel_signaling_type,
                                      &contract::channel_gain, &contract::channel_mute};
    std::array<Read, 4> values;
    int r = read_properties(reply, wanted, values);
    if (r < 0)
        return r;
    const auto &[id, signaling_type_path, gain, mute] = values;
    records.channel.reset(sorvel_device_new_channel(id.s, gain.i, enabled_or_true(mute)));
    sorvel_channel *channel = records.channel.get();
    if (!channel || !copied(id.s, channel->id) || !channel->mute ||
        !copy_into(channel->object_path, path) ||
        !copy_into(channel->parent_path, signaling_type_path.s))
        return -ENOMEM;
    return 0;
}

// Reads the property dictionary of one interface entry into the object's
// records. A kind the object already has (the second connection interface
// included) and interfaces outside the contract are skipped whole. Channels,
// the most objects, are tried first.
int read_interface(sd_bus_message *reply, const char *path, const char *interface,
                   ObjectRecords &records) {
    auto is = [interface](const char *name) { return std::strcmp(interface, name) == 0; };
    if (is(contract::channel_interface))
        return records.channel ? sd_bus_message_skip(reply, "a{sv}")
                               : read_channel(reply, path, records);
    if (is(contract::device_interface) && !records.device)
        return read_device(reply, path, records);
    if ((is(contract::input_interface) || is(contract::output_interface)) && !records.connection) {
        records.connection = read_connection(path, reply);
        records.connection_is_output = is(contract::output_interface);
        return records.connection ? 0 : -EBADMSG;
    }
    if (is(contract::connection_type_interface) && !records.connection_type)
        return read_connection_type(reply, path, records);
    if (is(contract::signaling_type_interface) && !records.signaling_type)
        return read_signaling_type(reply, path, records);
    if (is(contract::power_interface) && !records.has_power)
        return read_power(reply, records);
    return sd_bus_message_skip(reply, "a{sv}");
}

// Hands the object's records to the lists. A power interface without its
// power type drops the object's signaling type.
bool hand_over(ObjectRecords &records, Lists &lists) {
    auto move = [](auto &record, auto &level) { return !record || level.add(std::move(record)); };
    if (records.signaling_type && records.has_power) {
        if (!records.power_type)
            records.signaling_type.reset();
        else
            records.signaling_type->power_type = std::exchange(records.power_type, nullptr);
    }
    return move(records.device, lists.devices) &&
           move(records.connection, records.connection_is_output ? lists.outputs : lists.inputs) &&
           move(records.connection_type, lists.connection_types) &&
           move(records.signaling_type, lists.signaling_types) &&
           move(records.channel, lists.channels);
}

// Reads one "{oa{sa{sv}}}" entry, which the reply has entered.
int read_object(sd_bus_message *reply, Lists &lists) {
    const char *path;
    int r = sd_bus_message_read_basic(reply, 'o', &path);
    if (r < 0)
        return r;
    r = sd_bus_message_enter_container(reply, 'a', "{sa{sv}}");
    if (r < 0)
        return r;
    ObjectRecords records;
    while ((r = sd_bus_message_enter_container(reply, 'e', "sa{sv}")) > 0) {
        const char *interface;
        r = sd_bus_message_read_basic(reply, 's', &interface);
        if (r >= 0)
            r = read_interface(reply, path, interface, records);
        if (r >= 0)
            r = sd_bus_message_exit_container(reply);
        if (r < 0)
            return r;
    }
    if (r < 0)
        return r;
    if (!hand_over(records, lists))
        return -ENOMEM;
    return sd_bus_message_exit_container(reply);
}

bool link_all(Lists &lists) {
    return link(lists.signaling_types, lists.channels, &sorvel_signaling_type::channels) &&
           link(lists.connection_types, lists.signaling_types,
                &sorvel_connection_type::signaling_types) &&
           link(lists.inputs, lists.connection_types, &sorvel_connection::connection_types) &&
           link(lists.outputs, lists.connection_types, &sorvel_connection::connection_types) &&
           link(lists.devices, lists.inputs, &sorvel_device::inputs) &&
           link(lists.devices, lists.outputs, &sorvel_device::outputs);
}

// Reads every object of reply into lists; false when the reply cannot be read.
bool read_objects(sd_bus_message *reply, Lists &lists) {
    int r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    if (r < 0)
        return false;
    while ((r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        r = read_object(reply, lists);
        if (r >= 0)
            r = sd_bus_message_exit_container(reply);
        if (r < 0)
            return false;
    }
    return r >= 0 && sd_bus_message_exit_container(reply) >= 0;
}

} // namespace

sorvel_device **read_query_reply(sd_bus_message *reply) noexcept {
    Lists lists;
    // The records hold copies of what they read: the reply, by far the
    // larger, goes before the linking needs its own memory.
    bool read = read_objects(reply, lists);
    sd_bus_message_unref(reply);
    if (!read || !link_all(lists))
        return nullptr;
    return lists.devices.release_all();
}

} // namespace sorvel::client
