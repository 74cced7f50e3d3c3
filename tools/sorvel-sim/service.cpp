#include "service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "contract.h"
#include "control.h"
#include "printable.h"

namespace sim {

namespace contract = sorvel::contract;
namespace {

struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Runs a callback body that may allocate; no exception may reach sd-bus.
template <typename Body> int guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

template <typename Record> Record &record_of(void *userdata) {
    return *static_cast<Record *>(static_cast<Service::Published *>(userdata)->record);
}

// --- property callbacks ---------------------------------------------------

template <typename Record, char *Record::*field, char type = SD_BUS_TYPE_STRING>
int get_text(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
             void *userdata, sd_bus_error *) noexcept {
    return sd_bus_message_append_basic(reply, type, record_of<Record>(userdata).*field);
}

template <typename Record, bool *Record::*field>
int get_flag(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
             void *userdata, sd_bus_error *) noexcept {
    // The box may hold any byte; read it as a byte.
    int value = *reinterpret_cast<const unsigned char *>(record_of<Record>(userdata).*field) != 0;
    return sd_bus_message_append_basic(reply, SD_BUS_TYPE_BOOLEAN, &value);
}

int get_gain(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
             void *userdata, sd_bus_error *) noexcept {
    return sd_bus_message_append_basic(reply, SD_BUS_TYPE_INT32,
                                       record_of<sorvel_channel>(userdata).gain);
}

// Stores a copy of text in field of the record of userdata, unless the
// object list would then be too large for the bus.
int store_text(sd_bus *bus, void *userdata, char *&field, const char *text, sd_bus_error *error) {
    char *copy = strdup(text);
    if (!copy)
        return -ENOMEM;
    char *previous = field;
    field = copy;
    int r = static_cast<Service::Published *>(userdata)->service->check_object_list(bus, error);
    if (r < 0) {
        field = previous;
        free(copy);
        return r;
    }
    free(previous);
    return 0;
}

int accept(sd_bus *bus, const char *path, const char *interface, const char *property,
           void *userdata) {
    return static_cast<Service::Published *>(userdata)->service->accept_write(bus, path, interface,
                                                                              property);
}

template <typename Record, char *Record::*field>
int set_text(sd_bus *bus, const char *path, const char *interface, const char *property,
             sd_bus_message *value, void *userdata, sd_bus_error *error) noexcept {
    const char *text;
    int r = sd_bus_message_read_basic(value, SD_BUS_TYPE_STRING, &text);
    if (r < 0)
        return r;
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
    for (Child **child = record.*children; child && *child && !known; ++child)
        known = std::strcmp((*child)->id, id) == 0;
    if (!known)
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                                 "%s: nothing with ID \"%s\" to select for %s", path, id, property);
    r = store_text(bus, userdata, record.*field, id, error);
    return r < 0 ? r : accept(bus, path, interface, property, userdata);
}

template <typename Record, bool *Record::*field>
int set_flag(sd_bus *bus, const char *path, const char *interface, const char *property,
             sd_bus_message *value, void *userdata, sd_bus_error *) noexcept {
    int flag;
    int r = sd_bus_message_read_basic(value, SD_BUS_TYPE_BOOLEAN, &flag);
    if (r < 0)
        return r;
    *(record_of<Record>(userdata).*field) = flag != 0;
    return accept(bus, path, interface, property, userdata);
}

int set_gain(sd_bus *bus, const char *path, const char *interface, const char *property,
             sd_bus_message *value, void *userdata, sd_bus_error *) noexcept {
    int32_t gain;
    int r = sd_bus_message_read_basic(value, SD_BUS_TYPE_INT32, &gain);
    if (r < 0)
        return r;
    *record_of<sorvel_channel>(userdata).gain = gain;
    return accept(bus, path, interface, property, userdata);
}

constexpr uint64_t read_only = SD_BUS_VTABLE_PROPERTY_CONST;
constexpr uint64_t writable = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED;

// Every vtable publishes exactly the properties of the contract, no more.
const sd_bus_vtable device_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", (get_text<sorvel_device, &sorvel_device::id>), 0, read_only),
    SD_BUS_WRITABLE_PROPERTY("Name", "s", (get_text<sorvel_device, &sorvel_device::name>),
                             (set_text<sorvel_device, &sorvel_device::name>), 0, writable),
    SD_BUS_WRITABLE_PROPERTY("Enabled", "b", (get_flag<sorvel_device, &sorvel_device::enabled>),
                             (set_flag<sorvel_device, &sorvel_device::enabled>), 0, writable),
    SD_BUS_VTABLE_END};

// Input and output connections carry the same properties.
const sd_bus_vtable connection_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", (get_text<sorvel_connection, &sorvel_connection::id>), 0, read_only),
    SD_BUS_WRITABLE_PROPERTY("Name", "s", (get_text<sorvel_connection, &sorvel_connection::name>),
                             (set_text<sorvel_connection, &sorvel_connection::name>), 0, writable),
    SD_BUS_WRITABLE_PROPERTY(
        "Enabled", "b", (get_flag<sorvel_connection, &sorvel_connection::enabled>),
        (set_flag<sorvel_connection, &sorvel_connection::enabled>), 0, writable),
    SD_BUS_WRITABLE_PROPERTY(
        "ConnectionTypeSelected", "s",
        (get_text<sorvel_connection, &sorvel_connection::connection_type_selected>),
        (set_selection<sorvel_connection, &sorvel_connection::connection_type_selected,
                       sorvel_connection_type, &sorvel_connection::connection_types>),
        0, writable),
    SD_BUS_PROPERTY("Device", "o",
                    (get_text<sorvel_connection, &sorvel_connection::parent_path, 'o'>), 0,
                    read_only),
    SD_BUS_VTABLE_END};

const sd_bus_vtable connection_type_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", (get_text<sorvel_connection_type, &sorvel_connection_type::id>), 0,
                    read_only),
    SD_BUS_WRITABLE_PROPERTY(
        "SignalingTypeSelected", "s",
        (get_text<sorvel_connection_type, &sorvel_connection_type::signaling_type_selected>),
        (set_selection<sorvel_connection_type, &sorvel_connection_type::signaling_type_selected,
                       sorvel_signaling_type, &sorvel_connection_type::signaling_types>),
        0, writable),
    SD_BUS_PROPERTY("Connection", "o",
                    (get_text<sorvel_connection_type, &sorvel_connection_type::parent_path, 'o'>),
                    0, read_only),
    SD_BUS_VTABLE_END};

const sd_bus_vtable signaling_type_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", (get_text<sorvel_signaling_type, &sorvel_signaling_type::id>), 0,
                    read_only),
    SD_BUS_PROPERTY("ConnectionType", "o",
                    (get_text<sorvel_signaling_type, &sorvel_signaling_type::parent_path, 'o'>), 0,
                    read_only),
    SD_BUS_VTABLE_END};

const sd_bus_vtable power_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_WRITABLE_PROPERTY(
        "PowerType", "s", (get_text<sorvel_signaling_type, &sorvel_signaling_type::power_type>),
        (set_text<sorvel_signaling_type, &sorvel_signaling_type::power_type>), 0, writable),
    SD_BUS_VTABLE_END};

const sd_bus_vtable channel_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", (get_text<sorvel_channel, &sorvel_channel::id>), 0, read_only),
    SD_BUS_PROPERTY("SignalingType", "o",
                    (get_text<sorvel_channel, &sorvel_channel::parent_path, 'o'>), 0, read_only),
    SD_BUS_WRITABLE_PROPERTY("Gain", "i", get_gain, set_gain, 0, writable),
    SD_BUS_WRITABLE_PROPERTY("Mute", "b", (get_flag<sorvel_channel, &sorvel_channel::mute>),
                             (set_flag<sorvel_channel, &sorvel_channel::mute>), 0, writable),
    SD_BUS_VTABLE_END};

// The value of a Set call, for the log; the message is rewound afterwards.
std::string describe_value(sd_bus_message *message) {
    const char *contents;
    if (sd_bus_message_peek_type(message, nullptr, &contents) <= 0 ||
        sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents) <= 0)
        return "?";
    union {
        const char *text;
        int flag;
        int32_t number;
    } value;
    if ((std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0) &&
        sd_bus_message_read_basic(message, contents[0], &value.text) > 0)
        return std::string("\"") + value.text + "\"";
    if (std::strcmp(contents, "b") == 0 && sd_bus_message_read_basic(message, 'b', &value.flag) > 0)
        return value.flag ? "true" : "false";
    if (std::strcmp(contents, "i") == 0 &&
        sd_bus_message_read_basic(message, 'i', &value.number) > 0)
        return std::to_string(value.number);
    return std::string("(a value of type \"") + contents + "\")";
}

bool matches(const std::string &pattern, const char *text) {
    return pattern.empty() || pattern == text;
}

// Appends an array of capability entries, one per item: a structure of
// entry_contents holding the item's id, then what rest appends for the item.
template <typename Item, typename Rest>
int append_cap_entries(sd_bus_message *reply, const char *array_contents,
                       const char *entry_contents, const std::vector<Item> &items, Rest rest) {
    int r = sd_bus_message_open_container(reply, 'a', array_contents);
    for (const Item &item : items) {
        if (r >= 0)
            r = sd_bus_message_open_container(reply, 'r', entry_contents);
        if (r >= 0)
            r = sd_bus_message_append_basic(reply, 's', item.id.c_str());
        if (r >= 0)
            r = rest(item);
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int append_texts(sd_bus_message *reply, const std::vector<std::string> &texts) {
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string &text : texts)
        if (r >= 0)
            r = sd_bus_message_append_basic(reply, 's', text.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int append_signaling_type_caps(sd_bus_message *reply,
                               const std::vector<SignalingTypeCap> &signaling_types) {
    return append_cap_entries(
        reply, "(sasai)", "sasai", signaling_types, [reply](const SignalingTypeCap &signaling) {
            int r = append_texts(reply, signaling.str_list);
            return r < 0 ? r
                         : sd_bus_message_append_array(reply, 'i', signaling.int_list.data(),
                                                       signaling.int_list.size() * sizeof(int32_t));
        });
}

int append_connection_type_caps(sd_bus_message *reply,
                                const std::vector<ConnectionTypeCap> &types) {
    return append_cap_entries(reply, "(sa(sasai))", "sa(sasai)", types,
                              [reply](const ConnectionTypeCap &type) {
                                  return append_signaling_type_caps(reply, type.signaling_types);
                              });
}

int append_connection_caps(sd_bus_message *reply, const std::vector<ConnectionCap> &connections) {
    return append_cap_entries(reply, "(sa(sa(sasai)))", "sa(sa(sasai))", connections,
                              [reply](const ConnectionCap &connection) {
                                  return append_connection_type_caps(reply,
                                                                     connection.connection_types);
                              });
}

int invalid_args(sd_bus_error *error, const char *what, const char *value) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "\"%s\" is not a valid %s", value,
                             what);
}

} // namespace

Service::Service(Document &document, bool verbose) : document_(document), verbose_(verbose) {}

Service::~Service() {
    for (Write &write : writes_)
        sd_bus_message_unref(write.call);
}

int Service::publish_object(sd_bus *bus, const char *path, const char *interface,
                            const sd_bus_vtable *vtable, void *record) {
    Published &published =
        published_.emplace_back(Published{this, record, path, interface, vtable});
    auto [entry, added] = object_index_.try_emplace(path, objects_.size());
    if (added)
        objects_.emplace_back();
    objects_[entry->second].push_back(&published);
    return sd_bus_add_object_vtable(bus, nullptr, path, interface, vtable, &published);
}

int Service::publish_connections(sd_bus *bus, sorvel_connection **connections,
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

int Service::publish(sd_bus *bus) {
    return guarded([&] {
        int r = sd_bus_add_object_manager(bus, nullptr, contract::objects_path);
        if (r >= 0)
            r = sd_bus_add_filter(bus, nullptr, on_message, this);
        for (auto **device = document_.devices; r >= 0 && device && *device; ++device) {
            r = publish_object(bus, (*device)->object_path, contract::device_interface,
                               device_vtable, *device);
            if (r >= 0)
                r = publish_connections(bus, (*device)->inputs, contract::input_interface);
            if (r >= 0)
                r = publish_connections(bus, (*device)->outputs, contract::output_interface);
        }
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, nullptr, contract::capabilities_path,
                                         contract::capabilities_interface, capabilities_vtable,
                                         this);
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, nullptr, control_path, control_interface,
                                         control_vtable, this);
        return r;
    });
}

void Service::refuse(Refusal refusal) { refusals_.push_back(std::move(refusal)); }

void Service::fail_write(uint64_t n, Fault fault) {
    failures_.push_back({writes_received_ + n, std::move(fault)});
}

std::optional<Fault> Service::take_fault(const char *path, const char *interface,
                                         const char *property) {
    std::optional<Fault> fault;
    for (PendingFailure &failure : failures_)
        if (!fault && failure.at == writes_received_)
            fault = std::move(failure.fault);
    std::erase_if(failures_,
                  [this](const PendingFailure &failure) { return failure.at <= writes_received_; });
    for (const Refusal &refusal : refusals_)
        if (!fault && matches(refusal.object_path, path) && matches(refusal.interface, interface) &&
            matches(refusal.property, property))
            fault = refusal.fault;
    return fault;
}

int Service::accept_write(sd_bus *bus, const char *path, const char *interface,
                          const char *property) {
    if (!writes_.empty() && writes_.back().call == sd_bus_get_current_message(bus))
        writes_.back().accepted = true;
    return sd_bus_emit_properties_changed(bus, path, interface, property, nullptr);
}

// The body of the object-manager reply in document order (sd-bus would list
// the objects in the order of its own path tree), each interface with every
// property of its vtable.
int Service::append_managed_objects(sd_bus_message *raw) {
    sd_bus *bus = sd_bus_message_get_bus(raw);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_open_container(raw, 'a', "{oa{sa{sv}}}");
    for (const std::vector<const Published *> &object : objects_) {
        if (r >= 0)
            r = sd_bus_message_open_container(raw, 'e', "oa{sa{sv}}");
        if (r >= 0)
            r = sd_bus_message_append_basic(raw, 'o', object.front()->path);
        if (r >= 0)
            r = sd_bus_message_open_container(raw, 'a', "{sa{sv}}");
        for (const Published *published : object) {
            if (r >= 0)
                r = sd_bus_message_open_container(raw, 'e', "sa{sv}");
            if (r >= 0)
                r = sd_bus_message_append_basic(raw, 's', published->interface);
            if (r >= 0)
                r = sd_bus_message_open_container(raw, 'a', "{sv}");
            for (const sd_bus_vtable *entry = published->vtable;
                 r >= 0 && entry->type != _SD_BUS_VTABLE_END; ++entry) {
                if (entry->type != _SD_BUS_VTABLE_PROPERTY &&
                    entry->type != _SD_BUS_VTABLE_WRITABLE_PROPERTY)
                    continue;
                const auto &property = entry->x.property;
                r = sd_bus_message_open_container(raw, 'e', "sv");
                if (r >= 0)
                    r = sd_bus_message_append_basic(raw, 's', property.member);
                if (r >= 0)
                    r = sd_bus_message_open_container(raw, 'v', property.signature);
                if (r >= 0)
                    r = property.get(bus, published->path, published->interface, property.member,
                                     raw, const_cast<Published *>(published), &error);
                if (r >= 0)
                    r = sd_bus_message_close_container(raw);
                if (r >= 0)
                    r = sd_bus_message_close_container(raw);
            }
            if (r >= 0)
                r = sd_bus_message_close_container(raw);
            if (r >= 0)
                r = sd_bus_message_close_container(raw);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(raw);
        if (r >= 0)
            r = sd_bus_message_close_container(raw);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(raw);
    sd_bus_error_free(&error);
    return r;
}

int Service::append_capabilities(sd_bus_message *message) {
    return append_cap_entries(
        message, "(sa(sa(sa(sasai)))a(sa(sa(sasai))))", "sa(sa(sa(sasai)))a(sa(sa(sasai)))",
        document_.capabilities, [message](const DeviceCap &device) {
            int r = append_connection_caps(message, device.inputs);
            return r < 0 ? r : append_connection_caps(message, device.outputs);
        });
}

// Sends the body that append (a member) makes as the reply to call.
template <typename Append> int reply_with(sd_bus_message *call, Append append) {
    sd_bus_message *raw;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
        return r;
    MessagePtr reply(raw);
    r = append(raw);
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

int Service::measure_reply(sd_bus *bus, int (Service::*append)(sd_bus_message *), BodySize &size) {
    // A signal is the one message that needs no call to answer; its body is
    // the reply's.
    sd_bus_message *raw = nullptr;
    int r =
        sd_bus_message_new_signal(bus, &raw, contract::objects_path, control_interface, "Measure");
    MessagePtr message(raw);
    if (r >= 0)
        r = (this->*append)(raw);
    if (r >= 0)
        r = sd_bus_message_seal(raw, 1, 0);
    return r < 0 ? r : measure_body(raw, size);
}

bool Service::replies_fit(sd_bus *bus, std::string &problem) {
    struct Reply {
        const char *method;
        int (Service::*append)(sd_bus_message *);
        const char *largest; // what the largest element of its array is
    };
    for (const Reply &reply :
         {Reply{"GetManagedObjects", &Service::append_managed_objects, "object"},
          Reply{"GetDevicesCapabilities", &Service::append_capabilities, "device"}}) {
        BodySize size;
        int r = measure_reply(bus, reply.append, size);
        if (r < 0) {
            problem = std::string("the reply to ") + reply.method +
                      " cannot be built: " + std::strerror(-r);
            return false;
        }
        if (size.bytes > reply_body_limit) {
            problem = std::string("the reply to ") + reply.method + " would take " +
                      std::to_string(size.bytes) + " bytes, more than the " +
                      std::to_string(reply_body_limit) + " a reply may carry on the bus (" +
                      std::to_string(bus_message_limit) +
                      " per message, less room for its header); the largest " + reply.largest +
                      " in it is \"" + size.largest_name + "\" (" +
                      std::to_string(size.largest_bytes) + " bytes)";
            return false;
        }
    }
    return true;
}

int Service::check_object_list(sd_bus *bus, sd_bus_error *error) noexcept {
    return guarded([&] {
        BodySize size;
        int r = measure_reply(bus, &Service::append_managed_objects, size);
        if (r >= 0 && size.bytes > reply_body_limit)
            r = sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                  "the value would make the reply to GetManagedObjects %llu bytes, "
                                  "more than the %llu "
                                  "a reply may carry on the bus",
                                  static_cast<unsigned long long>(size.bytes),
                                  static_cast<unsigned long long>(reply_body_limit));
        return r;
    });
}

// Records a Set call on an audio object and answers it with an injected fault
// where one applies. Returns 1 when answered, 0 to let sd-bus carry it out.
int Service::record_write(sd_bus_message *call) {
    const char *path = sd_bus_message_get_path(call);
    BodySize size;
    int r = measure_body(call, size);
    if (r < 0)
        return r;
    // The entry of GetWrites holds the path and the body of the call.
    uint64_t bytes = size.bytes + std::strlen(path) + 16;
    writes_.emplace_back(Write{nullptr, bytes, false}); // may throw: nothing is held yet
    writes_.back().call = sd_bus_message_ref(call);
    write_log_size_ += bytes;
    ++writes_received_;
    trim_write_log();

    const char *interface, *property;
    r = sd_bus_message_rewind(call, true);
    if (r >= 0)
        r = sd_bus_message_read(call, "ss", &interface, &property);
    if (r < 0)
        return r;
    std::optional<Fault> fault = take_fault(path, interface, property);
    if (verbose_)
        fprintf(stderr, "%s\n",
                tools::printable(std::string("sorvel-sim: Set ") + path + " " + interface + "." +
                                 property + " = " + describe_value(call) +
                                 (fault ? " -> " + fault->error_name : ""))
                    .c_str());
    r = sd_bus_message_rewind(call, true);
    if (r < 0)
        return r;
    if (!fault)
        return 0;
    r = sd_bus_reply_method_errorf(call, fault->error_name.c_str(), "%s",
                                   fault->error_message.c_str());
    return r < 0 ? r : 1;
}

// Sees every incoming message before sd-bus dispatches it.
int Service::on_message(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Service *>(userdata);
    const char *path = sd_bus_message_get_path(message);
    if (!path)
        return 0;
    return guarded([&] {
        if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus.ObjectManager",
                                          "GetManagedObjects") > 0 &&
            sd_bus_message_has_signature(message, "") > 0 &&
            std::strcmp(path, contract::objects_path) == 0) {
            int r = reply_with(message, [self](sd_bus_message *reply) {
                return self->append_managed_objects(reply);
            });
            return r < 0 ? r : 1;
        }
        if (sd_bus_message_is_method_call(message, contract::properties_interface, "Set") > 0 &&
            sd_bus_message_has_signature(message, "ssv") > 0 && self->object_index_.contains(path))
            return self->record_write(message);
        return 0;
    });
}

int Service::on_get_capabilities(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Service *>(userdata);
    return reply_with(call,
                      [self](sd_bus_message *reply) { return self->append_capabilities(reply); });
}

int Service::on_refuse_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept {
    const char *path, *interface, *property, *error_name, *error_message;
    int r = sd_bus_message_read(call, "sssss", &path, &interface, &property, &error_name,
                                &error_message);
    if (r < 0)
        return r;
    if (*path && !sd_bus_object_path_is_valid(path))
        return invalid_args(error, "object path", path);
    if (*interface && !sd_bus_interface_name_is_valid(interface))
        return invalid_args(error, "interface name", interface);
    if (*property && !sd_bus_member_name_is_valid(property))
        return invalid_args(error, "property name", property);
    if (!sd_bus_interface_name_is_valid(error_name))
        return invalid_args(error, "error name", error_name);
    return guarded([&] {
        static_cast<Service *>(userdata)->refuse(
            {path, interface, property, {error_name, error_message}});
        return sd_bus_reply_method_return(call, nullptr);
    });
}

int Service::on_fail_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept {
    uint32_t n;
    const char *error_name, *error_message;
    int r = sd_bus_message_read(call, "uss", &n, &error_name, &error_message);
    if (r < 0)
        return r;
    if (n == 0)
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                                "the write to fail is counted from 1");
    if (!sd_bus_interface_name_is_valid(error_name))
        return invalid_args(error, "error name", error_name);
    return guarded([&] {
        static_cast<Service *>(userdata)->fail_write(n, {error_name, error_message});
        return sd_bus_reply_method_return(call, nullptr);
    });
}

int Service::on_clear_faults(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Service *>(userdata);
    self->refusals_.clear();
    self->failures_.clear();
    return sd_bus_reply_method_return(call, nullptr);
}

int Service::on_get_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Service *>(userdata);
    sd_bus_message *raw;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
        return r;
    MessagePtr reply(raw);
    r = sd_bus_message_open_container(raw, 'a', "(sssvb)");
    for (const Write &write : self->writes_) {
        const char *interface, *property;
        if (r >= 0)
            r = sd_bus_message_rewind(write.call, true);
        if (r >= 0)
            r = sd_bus_message_read(write.call, "ss", &interface, &property);
        if (r >= 0)
            r = sd_bus_message_open_container(raw, 'r', "sssvb");
        if (r >= 0)
            r = sd_bus_message_append(raw, "sss", sd_bus_message_get_path(write.call), interface,
                                      property);
        if (r >= 0)
            r = sd_bus_message_copy(raw, write.call, false);
        if (r >= 0)
            r = sd_bus_message_append(raw, "b", write.accepted);
        if (r >= 0)
            r = sd_bus_message_close_container(raw);
    }
    if (r >= 0)
        r = sd_bus_message_close_container(raw);
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

int Service::on_get_dropped_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    return sd_bus_reply_method_return(call, "t", static_cast<Service *>(userdata)->writes_dropped_);
}

void Service::trim_write_log() {
    while (!writes_.empty() &&
           (writes_.size() > write_log_entries || write_log_size_ > write_log_bytes)) {
        sd_bus_message_unref(writes_.front().call);
        write_log_size_ -= writes_.front().bytes;
        writes_.pop_front();
        ++writes_dropped_;
    }
}

int Service::on_clear_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Service *>(userdata);
    for (Write &write : self->writes_)
        sd_bus_message_unref(write.call);
    self->writes_.clear();
    self->write_log_size_ = 0;
    self->writes_dropped_ = 0;
    return sd_bus_reply_method_return(call, nullptr);
}

// Sends the standard change signal with the caller's body, variants as given.
int Service::on_emit_properties_changed(sd_bus_message *call, void *, sd_bus_error *) noexcept {
    const char *path, *interface;
    int r = sd_bus_message_read(call, "os", &path, &interface);
    if (r < 0)
        return r;
    sd_bus_message *raw;
    r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), &raw, path,
                                  contract::properties_interface, "PropertiesChanged");
    if (r < 0)
        return r;
    MessagePtr signal(raw);
    r = sd_bus_message_append_basic(raw, 's', interface);
    if (r >= 0)
        r = sd_bus_message_copy(raw, call, false); // a{sv} changed
    if (r >= 0)
        r = sd_bus_message_copy(raw, call, false); // as invalidated
    if (r >= 0)
        r = sd_bus_send(nullptr, raw, nullptr);
    return r < 0 ? r : sd_bus_reply_method_return(call, nullptr);
}

const sd_bus_vtable Service::capabilities_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("GetDevicesCapabilities", "", "",
                             "a(sa(sa(sa(sasai)))a(sa(sa(sasai))))", SD_BUS_PARAM(devices),
                             on_get_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Faults and the write log are for the simulator's own user (or root) only.
const sd_bus_vtable Service::control_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("RefuseWrite", "sssss",
                             SD_BUS_PARAM(object_path) SD_BUS_PARAM(interface) SD_BUS_PARAM(
                                 property) SD_BUS_PARAM(error_name) SD_BUS_PARAM(error_message),
                             "", "", on_refuse_write, 0),
    SD_BUS_METHOD_WITH_NAMES("FailWrite", "uss",
                             SD_BUS_PARAM(n) SD_BUS_PARAM(error_name) SD_BUS_PARAM(error_message),
                             "", "", on_fail_write, 0),
    SD_BUS_METHOD("ClearFaults", "", "", on_clear_faults, 0),
    SD_BUS_METHOD_WITH_NAMES("GetWrites", "", "", "a(sssvb)", SD_BUS_PARAM(writes), on_get_writes,
                             0),
    SD_BUS_METHOD_WITH_NAMES("GetDroppedWrites", "", "", "t", SD_BUS_PARAM(dropped),
                             on_get_dropped_writes, 0),
    SD_BUS_METHOD("ClearWrites", "", "", on_clear_writes, 0),
    SD_BUS_METHOD_WITH_NAMES("EmitPropertiesChanged", "osa{sv}as",
                             SD_BUS_PARAM(object_path) SD_BUS_PARAM(interface) SD_BUS_PARAM(changed)
                                 SD_BUS_PARAM(invalidated),
                             "", "", on_emit_properties_changed, 0),
    SD_BUS_VTABLE_END};

} // namespace sim
