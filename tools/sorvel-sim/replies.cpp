/*
 * Builds the two replies that carry the whole configuration, the managed objects and the
 * capabilities, and measures them against the size limit of the bus. Each body is described once
 * as an Append function; reply_with runs it on a real method return and measure_reply on a signal
 * that is never sent, so the measured body and the sent one come from the same code. The object
 * list is read from the records through the vtable getters each time, so it shows the current
 * property values. After a failed step the remaining appends are skipped and the negative errno is
 * returned.
 */
#include "replies.h"

#include <cstring>
#include <functional>

#include "src/handles/handles.h"
#include "src/contract/contract.h"
#include "control.h"
#include "guarded.h"
#include "objects.h"
#include "tools/common/wire_size.h"

namespace sim {

namespace contract = sorvel::contract;
namespace {

// Closes the count innermost open containers of message, unless r is
// already an error; returns the outcome.
int close_containers(sd_bus_message *message, int count, int r) {
    // An error coming in skips the loop and is returned unchanged, so callers can pass on their
    // latest result without testing it first.
    for (; r >= 0 && count > 0; --count)
        r = sd_bus_message_close_container(message);
    return r;
}

// The body of the object-manager reply in document order (sd-bus would list
// the objects in the order of its own path tree), each interface with every
// property of its vtable.
int append_managed_objects(sd_bus_message *raw, const ObjectTable &objects) {
    sd_bus *bus = sd_bus_message_get_bus(raw);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The containers nest as array of objects, object entry, array of interfaces, interface entry,
    // array of properties, property entry, variant. Each signature given on opening is that of the
    // contents alone, without the container's own brackets.
    int r = sd_bus_message_open_container(raw, 'a', "{oa{sa{sv}}}");
    // After an error the loops may still go round, but each step tests r and does nothing.
    for (const ObjectTable::Object &object : objects.objects()) {
        if (r >= 0)
            r = sd_bus_message_open_container(raw, 'e', "oa{sa{sv}}");
        // All entries of an object share one path, so the first one will do; publish_object never
        // leaves an object without entries.
        if (r >= 0)
            r = sd_bus_message_append_basic(raw, 'o', object.front()->path);
        if (r >= 0)
            r = sd_bus_message_open_container(raw, 'a', "{sa{sv}}");
        for (const ObjectTable::Published *published : object) {
            if (r >= 0)
                r = sd_bus_message_open_container(raw, 'e', "sa{sv}");
            if (r >= 0)
                r = sd_bus_message_append_basic(raw, 's', published->interface);
            if (r >= 0)
                r = sd_bus_message_open_container(raw, 'a', "{sv}");
            // The vtable has no length, so the end marker has to be present. The start marker is
            // passed over by the type test below.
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
                // The getter gets the Published entry itself as userdata, just as it would from
                // sd-bus, since the vtables use offset 0. It has to append exactly one value of
                // the property's signature, or closing the variant fails.
                if (r >= 0)
                    r = property.get(bus, published->path, published->interface, property.member,
                                     raw, const_cast<ObjectTable::Published *>(published), &error);
                r = close_containers(raw, 2, r); // the variant, the entry
            }
            // Reached for an interface without properties too; its array is then sent empty.
            r = close_containers(raw, 2, r); // the property array, the entry
        }
        r = close_containers(raw, 2, r); // the interface array, the entry
    }
    r = close_containers(raw, 1, r);
    sd_bus_error_free(&error);
    return r;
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

// Appends one array of strings; an empty vector gives an empty array, so the field is present in
// any case.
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
            // The texts come first and the numbers second, as "sasai" demands. The array length is
            // given in bytes, not elements: three numbers make 12.
            int r = append_texts(reply, signaling.str_list);
            return r < 0 ? r
                         : sd_bus_message_append_array(reply, 'i', signaling.int_list.data(),
                                                       signaling.int_list.size() * sizeof(int32_t));
        });
}

// Adds one level around the signaling types: each entry is an id and the array that
// append_signaling_type_caps builds, so a change to the inner signature has to be repeated here
// and in the levels above.
int append_connection_type_caps(sd_bus_message *reply,
                                const std::vector<ConnectionTypeCap> &types) {
    return append_cap_entries(reply, "(sa(sasai))", "sa(sasai)", types,
                              [reply](const ConnectionTypeCap &type) {
                                  return append_signaling_type_caps(reply, type.signaling_types);
                              });
}

// Serves inputs and outputs alike, since both have the same wire form.
int append_connection_caps(sd_bus_message *reply, const std::vector<ConnectionCap> &connections) {
    return append_cap_entries(reply, "(sa(sa(sasai)))", "sa(sa(sasai))", connections,
                              [reply](const ConnectionCap &connection) {
                                  return append_connection_type_caps(reply,
                                                                     connection.connection_types);
                              });
}

int append_capabilities(sd_bus_message *message, const std::vector<DeviceCap> &capabilities) {
    return append_cap_entries(
        message, "(sa(sa(sa(sasai)))a(sa(sa(sasai))))", "sa(sa(sa(sasai)))a(sa(sa(sasai)))",
        capabilities, [message](const DeviceCap &device) {
            // Both arrays have the same signature, so sd-bus would not notice if they were
            // swapped; only this order tells a client which are the inputs.
            int r = append_connection_caps(message, device.inputs);
            return r < 0 ? r : append_connection_caps(message, device.outputs);
        });
}

// What appends one reply's body to a message.
using Append = std::function<int(sd_bus_message *)>;

// The function holds a reference to the table, not a copy, so it must not outlive the table.
// Running it later gives the values of that moment.
Append object_list(const ObjectTable &objects) {
    return [&objects](sd_bus_message *message) { return append_managed_objects(message, objects); };
}

// Holds a reference as well; the vector has to live as long as the function.
Append capability_list(const std::vector<DeviceCap> &capabilities) {
    return [&capabilities](sd_bus_message *message) {
        return append_capabilities(message, capabilities);
    };
}

// Sends the body that append makes as the reply to call.
int reply_with(sd_bus_message *call, const Append &append) {
    sd_bus_message *raw;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
        return r;
    sorvel::handles::message reply(raw);
    // A body that fails halfway is not sent; the error goes back to the caller instead.
    r = append(raw);
    // With no bus given, sd-bus uses the one the message belongs to. The cookie is not asked for,
    // because no answer to a reply is expected.
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

// The size of the body that append makes.
int measure_reply(sd_bus *bus, const Append &append, tools::BodySize &size) {
    // A signal is the one message that needs no call to answer; its body is
    // the reply's.
    sd_bus_message *raw = nullptr;
    // raw starts as null and is wrapped below before r is tested, so a failed creation hands the
    // wrapper a null pointer and not an undefined one.
    int r = sd_bus_message_new_signal(bus, &raw, contract::objects_path, control_interface,
                                      measure_signal);
    sorvel::handles::message message(raw);
    if (r >= 0)
        r = append(raw);
    // A message has to be sealed before it can be read back. The cookie of 1 need not be unique,
    // since this message never goes out.
    if (r >= 0)
        r = sd_bus_message_seal(raw, 1, 0);
    return r < 0 ? r : tools::measure_body(raw, size);
}

// Building the Append function can throw, and an exception leaving a noexcept callback would end
// the process, so the work runs in guarded. userdata is the vector that publish_capabilities
// registered.
int on_get_capabilities(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    return guarded([&] {
        return reply_with(call,
                          capability_list(*static_cast<const std::vector<DeviceCap> *>(userdata)));
    });
}

// The result signature is the array form of what append_capabilities writes; the two have to be
// changed together.
const sd_bus_vtable capabilities_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES(contract::get_capabilities, "", "",
                             "a(sa(sa(sa(sasai)))a(sa(sa(sasai))))", SD_BUS_PARAM(devices),
                             on_get_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

} // namespace

// The cast only satisfies the untyped userdata parameter; on_get_capabilities turns the pointer
// back into a const one and does not change the vector.
int publish_capabilities(sd_bus *bus, const std::vector<DeviceCap> &capabilities) {
    return sd_bus_add_object_vtable(bus, nullptr, contract::capabilities_path,
                                    contract::capabilities_interface, capabilities_vtable,
                                    const_cast<std::vector<DeviceCap> *>(&capabilities));
}

// sd_bus_send may report success with any non-negative number. It is turned into 1, which tells
// sd-bus that the call has been handled.
int reply_managed_objects(sd_bus_message *call, const ObjectTable &objects) {
    int r = reply_with(call, object_list(objects));
    return r < 0 ? r : 1;
}

// Meant to run after ObjectTable::publish, since a table still empty would be measured as an empty
// list.
bool replies_fit(sd_bus *bus, const ObjectTable &objects,
                 const std::vector<DeviceCap> &capabilities, std::string &problem) {
    struct Reply {
        const char *method;
        Append append;
        const char *largest; // what the largest element of its array is
    };
    // The object list is tested first and the first failure returns, so when both replies are too
    // large, problem speaks only of the object list. When both fit, problem is left untouched.
    for (const Reply &reply :
         {Reply{contract::get_managed_objects, object_list(objects), "object"},
          Reply{contract::get_capabilities, capability_list(capabilities), "device"}}) {
        tools::BodySize size;
        int r = measure_reply(bus, reply.append, size);
        if (r < 0) {
            problem = std::string("the reply to ") + reply.method +
                      " cannot be built: " + std::strerror(-r);
            return false;
        }
        // A body of exactly the limit still passes. The message names the largest element, so that
        // the user knows which object or device to shorten.
        if (size.bytes > tools::reply_body_limit) {
            problem = std::string("the reply to ") + reply.method + " would take " +
                      std::to_string(size.bytes) + " bytes, more than the " +
                      std::to_string(tools::reply_body_limit) + " a reply may carry on the bus (" +
                      std::to_string(tools::bus_message_limit) +
                      " per message, less room for its header); the largest " + reply.largest +
                      " in it is \"" + size.largest_name + "\" (" +
                      std::to_string(size.largest_bytes) + " bytes)";
            return false;
        }
    }
    return true;
}

// Builds and measures the whole object list again for each text written, so the cost of a write
// grows with the document. The capabilities are not measured, because the property setters do not
// change them.
int check_object_list(sd_bus *bus, const ObjectTable &objects, sd_bus_error *error) noexcept {
    return guarded([&] {
        tools::BodySize size;
        int r = measure_reply(bus, object_list(objects), size);
        // sd_bus_error_setf returns a negative errno, so r turns from success into a failure and
        // store_text takes the text back. If measuring itself failed, error stays unset and only
        // the errno is returned.
        if (r >= 0 && size.bytes > tools::reply_body_limit)
            r = sd_bus_error_setf(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                  "the value would make the reply to GetManagedObjects %llu bytes, "
                                  "more than the %llu "
                                  "a reply may carry on the bus",
                                  static_cast<unsigned long long>(size.bytes),
                                  static_cast<unsigned long long>(tools::reply_body_limit));
        return r;
    });
}

} // namespace sim
