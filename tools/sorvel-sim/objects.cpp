/*
 * Puts the records of an audio document on the bus as D-Bus objects that clients read and write in
 * place. ObjectTable::publish walks the device tree and registers each interface with one of the
 * static vtables, giving sd-bus a Published entry as userdata; the callbacks reach both the record
 * and the table through that entry. Text setters store first, have the size of the whole object
 * list checked, and put the old text back on refusal. Accepted writes end in
 * ObjectTable::accept_write, which needs the new value already in the record. Records and table
 * have to stay in place for as long as the bus may call back.
 */
#include "objects.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/contract/contract.h"
#include "control.h"
#include "guarded.h"
#include "replies.h"

namespace sim {

namespace contract = sorvel::contract;
namespace {

// userdata is the address of an element of published_, as registered by publish_object;
// append_managed_objects passes the same kind of pointer when it calls a getter directly.
ObjectTable::Published &published_of(void *userdata) {
    return *static_cast<ObjectTable::Published *>(userdata);
}

// The record pointer is untyped, so the compiler cannot check Record: the vtable and the record
// given to publish_object have to agree, or a callback reads one structure as another.
template <typename Record> Record &record_of(void *userdata) {
    return *static_cast<Record *>(published_of(userdata).record);
}

// --- property callbacks ---------------------------------------------------

template <typename Record, char *Record::*field, char type = SD_BUS_TYPE_STRING>
int get_text(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
             void *userdata, sd_bus_error *) noexcept {
    // For text and object paths append_basic takes the char pointer itself, not its address.
    // Parent paths pass 'o' as type, so that they go out as object paths and not as plain strings.
    return sd_bus_message_append_basic(reply, type, record_of<Record>(userdata).*field);
}

// sd-bus takes a boolean from an int, so the byte is widened into a local and that local's address
// is passed. Any nonzero byte, 2 as well as 1, goes out as true.
template <typename Record, bool *Record::*field>
int get_flag(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
             void *userdata, sd_bus_error *) noexcept {
    // The box may hold any byte; read it as a byte.
    int value = *reinterpret_cast<const unsigned char *>(record_of<Record>(userdata).*field) != 0;
    return sd_bus_message_append_basic(reply, SD_BUS_TYPE_BOOLEAN, &value);
}

int get_gain(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
             void *userdata, sd_bus_error *) noexcept {
    // gain is itself a pointer to the number, which is the form append_basic wants for an integer,
    // so no local copy is needed.
    return sd_bus_message_append_basic(reply, SD_BUS_TYPE_INT32,
                                       record_of<sorvel_channel>(userdata).gain);
}

// Stores a copy of text in field of the record of userdata, unless the
// object list would then be too large for the bus.
int store_text(sd_bus *bus, void *userdata, char *&field, const char *text, sd_bus_error *error) {
    // text points into the message being handled, while the record needs text that outlives that
    // message.
    char *copy = strdup(text);
    if (!copy)
        return -ENOMEM;
    // The copy goes into the record before the check, because check_object_list builds the list
    // with the getters, and those read the record. The old text is kept until the outcome is
    // known.
    char *previous = field;
    field = copy;
    int r = check_object_list(bus, *published_of(userdata).table, error);
    if (r < 0) {
        // A refused write leaves the record as it was; nothing else refers to the copy, so it can
        // go.
        field = previous;
        free(copy);
        return r;
    }
    // The old text is released with free, so any text a setter can replace has to come from malloc
    // or strdup, including the one first loaded into the record.
    free(previous);
    return 0;
}

// To be called after the value is in the record. Its result becomes the result of the setter.
int accept(sd_bus *bus, const char *path, const char *interface, const char *property,
           void *userdata) {
    return published_of(userdata).table->accept_write(bus, path, interface, property);
}

template <typename Record, char *Record::*field>
int set_text(sd_bus *bus, const char *path, const char *interface, const char *property,
             sd_bus_message *value, void *userdata, sd_bus_error *error) noexcept {
    const char *text;
    int r = sd_bus_message_read_basic(value, SD_BUS_TYPE_STRING, &text);
    if (r < 0)
        return r;
    // A negative result skips accept, so a refused text is neither logged nor announced.
    r = store_text(bus, userdata, record_of<Record>(userdata).*field, text, error);
    return r < 0 ? r : accept(bus, path, interface, property, userdata);
}

// A selection must name the id of one of the record's children.
template <typename Record, char *Record::*field, typename Child, Child **Record::*children>
int set_selection(sd_bus *bus, const char *path, const char *interface, const char *property,
                  sd_bus_message *value, void *userdata, sd_bus_error *error) noexcept {
    const char *id;
    int r = sd_bus_message_read_basic(value, SD_BUS_TYPE_STRING, &id);
    if (r < 0)
        return r;
    Record &record = record_of<Record>(userdata);
    bool known = false;
    // The child list ends with a null pointer and may itself be null. In a null or empty list
    // nothing matches, so every selection is refused, the empty text included. The comparison is
    // exact and stops at the first match.
    for (Child **child = record.*children; child && *child && !known; ++child)
        known = std::strcmp((*child)->id, id) == 0;
    // sd_bus_error_setf fills error and also returns a matching negative errno, which makes sd-bus
    // answer the client with this message.
    if (!known)
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                                 "%s: nothing with ID \"%s\" to select for %s", path, id, property);
    // The record gets its own copy of the id. Pointing it at the child's id instead would make the
    // next selection free a string that the child still uses.
    r = store_text(bus, userdata, record.*field, id, error);
    return r < 0 ? r : accept(bus, path, interface, property, userdata);
}

// No size check is needed here: a boolean takes four bytes on the wire whatever its value, so this
// write cannot make the object list larger.
template <typename Record, bool *Record::*field>
int set_flag(sd_bus *bus, const char *path, const char *interface, const char *property,
             sd_bus_message *value, void *userdata, sd_bus_error *) noexcept {
    int flag;
    // sd-bus stores a boolean as an int. Reading straight into the record's bool would write past
    // it, hence the local.
    int r = sd_bus_message_read_basic(value, SD_BUS_TYPE_BOOLEAN, &flag);
    if (r < 0)
        return r;
    *(record_of<Record>(userdata).*field) = flag != 0;
    return accept(bus, path, interface, property, userdata);
}

// Like a flag, an int32 has a fixed size on the wire, so the object list is not measured again.
// The number is written through the record's pointer, which has to be set.
int set_gain(sd_bus *bus, const char *path, const char *interface, const char *property,
             sd_bus_message *value, void *userdata, sd_bus_error *) noexcept {
    int32_t gain;
    int r = sd_bus_message_read_basic(value, SD_BUS_TYPE_INT32, &gain);
    if (r < 0)
        return r;
    *record_of<sorvel_channel>(userdata).gain = gain;
    return accept(bus, path, interface, property, userdata);
}

// --- vtables ----------------------------------------------------------------

// A property that never changes.
constexpr sd_bus_vtable constant(const contract::Property &property, sd_bus_property_get_t get) {
    // The offset of 0 makes sd-bus hand the registered userdata to the getter unchanged;
    // published_of depends on that.
    return SD_BUS_PROPERTY(property.name, property.signature, get, 0, SD_BUS_VTABLE_PROPERTY_CONST);
}

// A property that any client may write; each change is announced.
constexpr sd_bus_vtable writable(const contract::Property &property, sd_bus_property_get_t get,
                                 sd_bus_property_set_t set) {
    // With the emits-change flag, sd-bus puts the new value into the PropertiesChanged signal that
    // accept_write sends, fetching it with get.
    return SD_BUS_WRITABLE_PROPERTY(property.name, property.signature, get, set, 0,
                                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE |
                                        SD_BUS_VTABLE_UNPRIVILEGED);
}

// Every vtable publishes exactly the properties of the contract, no more.
const sd_bus_vtable device_vtable[] = {
    SD_BUS_VTABLE_START(0),
    constant(contract::device_id, get_text<sorvel_device, &sorvel_device::id>),
    writable(contract::device_name, get_text<sorvel_device, &sorvel_device::name>,
             set_text<sorvel_device, &sorvel_device::name>),
    writable(contract::device_enabled, get_flag<sorvel_device, &sorvel_device::enabled>,
             set_flag<sorvel_device, &sorvel_device::enabled>),
    SD_BUS_VTABLE_END};

// Input and output connections carry the same properties.
const sd_bus_vtable connection_vtable[] = {
    SD_BUS_VTABLE_START(0),
    constant(contract::connection_id, get_text<sorvel_connection, &sorvel_connection::id>),
    writable(contract::connection_name, get_text<sorvel_connection, &sorvel_connection::name>,
             set_text<sorvel_connection, &sorvel_connection::name>),
    writable(contract::connection_enabled, get_flag<sorvel_connection, &sorvel_connection::enabled>,
             set_flag<sorvel_connection, &sorvel_connection::enabled>),
    writable(contract::connection_type_selected,
             get_text<sorvel_connection, &sorvel_connection::connection_type_selected>,
             set_selection<sorvel_connection, &sorvel_connection::connection_type_selected,
                           sorvel_connection_type, &sorvel_connection::connection_types>),
    constant(contract::connection_device,
             get_text<sorvel_connection, &sorvel_connection::parent_path, 'o'>),
    SD_BUS_VTABLE_END};

// The selection is checked against this record's own signaling_types, so an id found only under
// another connection type is refused.
const sd_bus_vtable connection_type_vtable[] = {
    SD_BUS_VTABLE_START(0),
    constant(contract::connection_type_id,
             get_text<sorvel_connection_type, &sorvel_connection_type::id>),
    writable(contract::signaling_type_selected,
             get_text<sorvel_connection_type, &sorvel_connection_type::signaling_type_selected>,
             set_selection<sorvel_connection_type, &sorvel_connection_type::signaling_type_selected,
                           sorvel_signaling_type, &sorvel_connection_type::signaling_types>),
    constant(contract::connection_type_connection,
             get_text<sorvel_connection_type, &sorvel_connection_type::parent_path, 'o'>),
    SD_BUS_VTABLE_END};

const sd_bus_vtable signaling_type_vtable[] = {
    SD_BUS_VTABLE_START(0),
    constant(contract::signaling_type_id,
             get_text<sorvel_signaling_type, &sorvel_signaling_type::id>),
    constant(contract::signaling_type_connection_type,
             get_text<sorvel_signaling_type, &sorvel_signaling_type::parent_path, 'o'>),
    SD_BUS_VTABLE_END};

// Works on the same record as signaling_type_vtable. publish_object gives each of the two
// interfaces its own Published entry on the shared path.
const sd_bus_vtable power_vtable[] = {
    SD_BUS_VTABLE_START(0),
    writable(contract::power_type,
             get_text<sorvel_signaling_type, &sorvel_signaling_type::power_type>,
             set_text<sorvel_signaling_type, &sorvel_signaling_type::power_type>),
    SD_BUS_VTABLE_END};

// Neither writable property here is a text, so a write to a channel is never refused for the size
// of the object list.
const sd_bus_vtable channel_vtable[] = {
    SD_BUS_VTABLE_START(0),
    constant(contract::channel_id, get_text<sorvel_channel, &sorvel_channel::id>),
    constant(contract::channel_signaling_type,
             get_text<sorvel_channel, &sorvel_channel::parent_path, 'o'>),
    writable(contract::channel_gain, get_gain, set_gain),
    writable(contract::channel_mute, get_flag<sorvel_channel, &sorvel_channel::mute>,
             set_flag<sorvel_channel, &sorvel_channel::mute>),
    SD_BUS_VTABLE_END};

} // namespace

// Records one interface and registers it on the bus. An object with several interfaces comes
// through here once for each: if a signaling type is the fourth path seen, the first call stores
// index 3 and adds objects_[3], and the call for its power interface finds index 3 and appends to
// the same Object.
int ObjectTable::publish_object(sd_bus *bus, const char *path, const char *interface,
                                const sd_bus_vtable *vtable, void *record) {
    // The bus and objects_ both keep the address of this entry. A deque does not move its elements
    // when it grows at the end; a vector would, leaving those pointers dangling.
    Published &published =
        published_.emplace_back(Published{this, record, path, interface, vtable});
    // The size is taken before the new Object is added, so for a new path it is the index that
    // Object will get. For a known path try_emplace keeps the old index.
    auto [entry, added] = object_index_.try_emplace(path, objects_.size());
    if (added)
        objects_.emplace_back();
    // Follows the creation of the Object directly, so no Object stays empty;
    // append_managed_objects relies on this when it takes front().
    objects_[entry->second].push_back(&published);
    // With no slot requested, the registration lasts as long as the bus object itself and cannot
    // be removed on its own.
    return sd_bus_add_object_vtable(bus, nullptr, path, interface, vtable, &published);
}

// Goes depth first: a connection, its first type, that type's signaling types with their channels,
// then the next type. This order becomes the order of objects_ and so of the object-manager reply.
// Each loop also tests r, so the first failure ends all levels and is returned. A null list counts
// as empty.
int ObjectTable::publish_connections(sd_bus *bus, sorvel_connection **connections,
                                     const char *interface) {
    int r = 0;
    for (auto **connection = connections; r >= 0 && connection && *connection; ++connection) {
        r = publish_object(bus, (*connection)->object_path, interface, connection_vtable,
                           *connection);
        for (auto **type = (*connection)->connection_types; r >= 0 && type && *type; ++type) {
            r = publish_object(bus, (*type)->object_path, contract::connection_type_interface,
                               connection_type_vtable, *type);
            for (auto **signaling = (*type)->signaling_types; r >= 0 && signaling && *signaling;
                 ++signaling) {
                sorvel_signaling_type *s = *signaling;
                r = publish_object(bus, s->object_path, contract::signaling_type_interface,
                                   signaling_type_vtable, s);
                // The power interface exists only for signaling types that have a power type when
                // published; a null one leaves the interface out for good.
                if (r >= 0 && s->power_type)
                    r = publish_object(bus, s->object_path, contract::power_interface, power_vtable,
                                       s);
                for (auto **channel = s->channels; r >= 0 && channel && *channel; ++channel)
                    r = publish_object(bus, (*channel)->object_path, contract::channel_interface,
                                       channel_vtable, *channel);
            }
        }
    }
    return r;
}

// Runs in guarded because the containers filled by publish_object may throw when memory runs out.
// A failure part of the way leaves the objects registered so far in place.
int ObjectTable::publish(sd_bus *bus, sorvel_device **devices) {
    return guarded([&] {
        int r = 0;
        for (auto **device = devices; r >= 0 && device && *device; ++device) {
            r = publish_object(bus, (*device)->object_path, contract::device_interface,
                               device_vtable, *device);
            if (r >= 0)
                r = publish_connections(bus, (*device)->inputs, contract::input_interface);
            // Inputs precede outputs, directly after their device. Both use the same vtable and
            // differ in the interface name.
            if (r >= 0)
                r = publish_connections(bus, (*device)->outputs, contract::output_interface);
        }
        return r;
    });
}

int ObjectTable::accept_write(sd_bus *bus, const char *path, const char *interface,
                              const char *property) {
    control_.accept_write(bus);
    // The property names form a list that ends with nullptr. sd-bus reads the value through the
    // getter at this point, which is why setters store it first.
    return sd_bus_emit_properties_changed(bus, path, interface, property, nullptr);
}

} // namespace sim
