// sorvel._sorvel: the device list, the bus and its change notifications for
// Python, over the C interface and sorvel.hpp.
//
// A reading stays the library's records: Devices and every record object
// share one owner of the list, which releases it with
// sorvel_device_free_devices once the last of them goes. Records are looked
// at where they lie; nothing is copied into Python objects until asked for.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "tools/sorvelctl/document.h"
#include "src/document/document_writer.h"
#include "tools/sorvelctl/failure.h"
#include "tools/common/notified_keys.h"
#include "tools/sorvelctl/selector.h"
#include "tools/sorvelctl/service.h"

namespace py = pybind11;

namespace {

using sorvelctl::Failure;

// ---- Errors: the classes of sorvel.errors ----

// Raises error_class of sorvel.errors, or of the built-in exceptions.
[[noreturn]] void raise(const char *error_class, const std::string &message) {
    // The class is looked up by name in sorvel.errors first and in builtins only when it is absent
    // there, so "TypeError" or "IndexError" ends in the built-in class unless sorvel.errors
    // defines one of that name. A name found in neither makes the attribute lookup itself throw.
    // The caller must hold the interpreter's lock.
    py::module_ errors = py::module_::import("sorvel.errors");
    py::object type = py::hasattr(errors, error_class)
                          ? errors.attr(error_class)
                          : py::module_::import("builtins").attr(error_class);
    PyErr_SetString(type.ptr(), message.c_str());
    // error_already_set takes over the pending Python error when it is constructed, so the error
    // has to be set before this throw; pybind11 hands it back to Python at the edge of the bound
    // function.
    throw py::error_already_set();
}

// ---- Records ----

// The owner of one device list.
using Tree = std::shared_ptr<sorvel::device_list>;

// Moves the list into shared ownership; the argument is left empty, so exactly one owner ever
// frees the records.
Tree own(sorvel::device_list list) {
    return std::make_shared<sorvel::device_list>(std::move(list));
}

// A record of a list, which it keeps alive.
template <typename T> struct Record {
    // Holding the whole list, not just the record, is what keeps the raw pointer below valid: a
    // Channel kept in Python after its Devices object is gone still points into live memory.
    Tree tree;
    // Borrowed from tree and never freed through this pointer. Two Record objects for the same
    // record share it, so a value set through one is read through the other.
    T *record;
};

using Device = Record<sorvel_device>;
using Connection = Record<sorvel_connection>;
using ConnectionType = Record<sorvel_connection_type>;
using SignalingType = Record<sorvel_signaling_type>;
using Channel = Record<sorvel_channel>;

// The records of one of a record's arrays, as a tuple.
template <typename T> py::tuple children(const Tree &tree, T *const *array) {
    // A NULL array makes an empty view and hence an empty tuple. The tuple is sized by a first
    // walk over the array and filled by a second, so the array must not change in between.
    sorvel::array_view<T> records(array);
    py::tuple result(records.size());
    std::size_t i = 0;
    for (T &record : records)
        result[i++] = py::cast(Record<T>{tree, &record});
    // Each call builds new Python objects, so reading the same property twice gives tuples whose
    // elements are different objects over the same C records.
    return result;
}

py::object string_field(const char *value) {
    // Absent text becomes None, while an empty string stays an empty str. The bytes are decoded as
    // UTF-8, and text that is not UTF-8 throws here. Both branches are wrapped in py::object
    // because the conditional needs one common type.
    return value ? py::object(py::str(value)) : py::object(py::none());
}
py::object bool_field(const bool *box) {
    // Going through sorvel::value reads the stored byte, so any non-zero byte gives True; a
    // missing box gives None, which is distinct from False.
    std::optional<bool> value = sorvel::value(box);
    return value ? py::object(py::bool_(*value)) : py::object(py::none());
}

// The UTF-8 of a text value; refuses what no C string can hold.
std::string text_value(const py::handle &value, const char *key) {
    // The type is checked before the cast because pybind11 would also turn a bytes object into a
    // std::string.
    if (!PyUnicode_Check(value.ptr()))
        raise("TypeError", std::string(key) + " must be a str");
    std::string text = py::cast<std::string>(value);
    // The records hold C strings, which end at the first NUL: without this check "ab\0cd" would be
    // stored as "ab" with no error.
    if (text.find('\0') != std::string::npos)
        raise("ValueError", std::string(key) + " must not hold a NUL character");
    return text;
}

// Replaces an owned string of a record. Conversion and copying, the steps that can fail, come
// before the old string is released, so on any error the field still holds its former value.
void set_string(char *&field, const py::handle &value, const char *key) {
    std::string text = text_value(value, key);
    char *copy = utils_new_str(text.c_str());
    // The argument is never null here, so a null copy can only mean that no memory was left.
    if (!copy)
        throw std::bad_alloc();
    // Python strings handed out earlier are copies made by string_field, so freeing the old text
    // does not affect them.
    utils_free_str(field);
    field = copy;
}

void set_bool(bool *&box, const py::handle &value, const char *key) {
    // Only the two bool objects are accepted; 0, 1 and None raise TypeError. A box can therefore
    // be filled or changed from Python but not removed again.
    if (!PyBool_Check(value.ptr()))
        raise("TypeError", std::string(key) + " must be True or False");
    bool flag = value.ptr() == Py_True;
    // An existing box is overwritten in place, which needs no allocation; only a field that was
    // absent gets a new box, owned by the record from then on.
    if (box) {
        *box = flag;
        return;
    }
    box = utils_new_bool(flag);
    if (!box)
        throw std::bad_alloc();
}

void set_int(int32_t *&box, const py::handle &value, const char *key) {
    // bool is a subclass of int in Python, so PyLong_Check alone would let True through as 1.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        raise("TypeError", std::string(key) + " must be an int");
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // For an int beyond long long the call returns -1 and sets overflow without raising. The flag
    // must be tested as well, since -1 by itself would pass the range check: 2**70 is refused
    // through overflow, 2147483648 through the comparison with INT32_MAX.
    if (overflow || number < INT32_MIN || number > INT32_MAX)
        raise("ValueError", std::string(key) + " must lie within -2147483648..2147483647");
    // No null check follows the allocation because utils_new_int stops the process instead of
    // returning NULL.
    if (box)
        *box = static_cast<int32_t>(number);
    else
        box = utils_new_int(static_cast<int32_t>(number));
}

// Builds the repr of a record, such as <sorvel.Channel left> for kind "Channel" and id "left"; a
// record without an id shows "(no id)" in its place.
std::string describe(const char *kind, const char *id) {
    return std::string("<sorvel.") + kind + " " + (id ? id : "(no id)") + ">";
}

// ---- The document ----

class TextOutput final : public sorvel::document::Output {
public:
    // The method is noexcept, so an exception from the append would end the program; it is turned
    // into false, and document_text turns a failed output back into bad_alloc.
    bool write(const char *bytes, std::size_t size) noexcept override {
        try {
            text.append(bytes, size);
            return true;
        } catch (...) {
            return false;
        }
    }
    std::string text;
};

// The text that `sorvelctl show` prints for the list, newline included.
std::string document_text(const Tree &tree, bool compact) {
    using namespace sorvel::document;
    TextOutput output;
    // The writer works on the C records directly, so values set from Python since the reading are
    // part of the text.
    WriteFault fault =
        write_text(tree->get(), compact ? Layout::Compact : Layout::Indented, output);
    // Output goes to a string in memory, so a failed write has the same cause as OutOfMemory and
    // both become Python's MemoryError.
    if (fault == WriteFault::OutputFailed || fault == WriteFault::OutOfMemory)
        throw std::bad_alloc();
    // Faults that remain lie in the records themselves. NotUtf8 has its own message; every other
    // fault shares the one about a missing required field.
    if (fault != WriteFault::None)
        raise("ValueError", fault == WriteFault::NotUtf8
                                ? "the list cannot be written as JSON: a record holds text "
                                  "that is not UTF-8"
                                : "the list cannot be written as JSON: a record lacks its id, "
                                  "name or object path");
    return output.text + "\n";
}

Tree devices_from_json(const py::handle &text) {
    // The checks of text_value run outside the try block, so a wrong type or a NUL gives TypeError
    // or ValueError, and only a refusal by the document reader becomes DocumentError.
    std::string document = text_value(text, "the document");
    try {
        return own(sorvelctl::read_device_document(std::move(document), "the document"));
    } catch (const Failure &failure) {
        raise("DocumentError", failure.message);
    }
}

// The record that a selector names, as its Python object.
py::object find(const Tree &tree, const std::string &text) {
    // Parsing and resolving share one try block because both report through Failure; its status
    // tells them apart below.
    try {
        sorvelctl::Selector selector = sorvelctl::parse_selector(text);
        sorvelctl::Selection found = sorvelctl::resolve_selector(selector, *tree);
        // The depth of the selector decides which pointer of the selection is the answer. The
        // object returned shares tree, so it may outlive the Devices it was found in.
        switch (selector.depth()) {
        case sorvelctl::Depth::Device:
            return py::cast(Device{tree, found.device});
        case sorvelctl::Depth::Connection:
            return py::cast(Connection{tree, found.connection});
        case sorvelctl::Depth::ConnectionType:
            return py::cast(ConnectionType{tree, found.connection_type});
        case sorvelctl::Depth::SignalingType:
            return py::cast(SignalingType{tree, found.signaling_type});
        case sorvelctl::Depth::Channel:
            return py::cast(Channel{tree, found.channel});
        }
    } catch (const Failure &failure) {
        // A Failure with the usage status means the selector text was malformed; any other status
        // is reported as a record that is not there.
        raise(failure.status == sorvelctl::exit_usage ? "SelectorError" : "NotFound",
              failure.message);
    }
    // Reached only for a depth that none of the cases handles, as both the cases and the handler
    // leave the function.
    return py::none();
}

// ---- The values that did not land ----

// Each value of wanted, by selector and document key, that reads otherwise
// in now: (selector, key, wanted, now), now None where the record is gone.
py::list not_landed(const sorvel::device_list &wanted, const sorvel::device_list &now) {
    py::list differing;
    // Compares with Python's ==. An absent value is None and equals only None, so a wanted gain of
    // -10 read back as -20 adds (selector, "gain", -10, -20), while None on both sides adds
    // nothing.
    auto compare = [&](const std::string &selector, const char *key, py::object want,
                       py::object have) {
        if (!want.equal(have))
            differing.append(py::make_tuple(selector, key, want, have));
    };
    // Records are matched by selector and not by position, so a list that comes back in another
    // order is still compared record by record.
    sorvelctl::visit_records(wanted, [&](const sorvelctl::Located &at) {
        sorvelctl::Selection there;
        bool found = true;
        try {
            there = sorvelctl::resolve_selector(sorvelctl::parse_selector(at.selector), now);
        } catch (const Failure &) {
            // A selector that no longer resolves is a result here and not an error. The flag
            // guards every use of there below, whose pointers must not be followed when nothing
            // was found.
            found = false;
        }
        const sorvelctl::Selection &want = at.records;
        // Each depth compares only the record's own values and does not descend. The values
        // compared are the ones that have setters in Python, so a new writable property needs a
        // line here too, or its failed write would go unnamed.
        switch (at.depth) {
        case sorvelctl::Depth::Device:
            compare(at.selector, "name", string_field(want.device->name),
                    found ? string_field(there.device->name) : py::none());
            compare(at.selector, "enabled", bool_field(want.device->enabled),
                    found ? bool_field(there.device->enabled) : py::none());
            break;
        case sorvelctl::Depth::Connection:
            compare(at.selector, "name", string_field(want.connection->name),
                    found ? string_field(there.connection->name) : py::none());
            compare(at.selector, "enabled", bool_field(want.connection->enabled),
                    found ? bool_field(there.connection->enabled) : py::none());
            compare(at.selector, "connection_type_selected",
                    string_field(want.connection->connection_type_selected),
                    found ? string_field(there.connection->connection_type_selected) : py::none());
            break;
        case sorvelctl::Depth::ConnectionType:
            compare(at.selector, "signaling_type_selected",
                    string_field(want.connection_type->signaling_type_selected),
                    found ? string_field(there.connection_type->signaling_type_selected)
                          : py::none());
            break;
        case sorvelctl::Depth::SignalingType:
            // A signaling type has no writable value of its own; what can be set lies in its
            // channels.
            break;
        case sorvelctl::Depth::Channel: {
            // Reads both sides the same way, so that a missing box compares as None instead of
            // being dereferenced.
            auto gain = [](const sorvel_channel *channel) {
                std::optional<int32_t> value = sorvel::value(channel->gain);
                return value ? py::object(py::int_(*value)) : py::object(py::none());
            };
            compare(at.selector, "gain", gain(want.channel),
                    found ? gain(there.channel) : py::none());
            compare(at.selector, "mute", bool_field(want.channel->mute),
                    found ? bool_field(there.channel->mute) : py::none());
            break;
        }
        }
    });
    return differing;
}

// ---- The bus ----

// One connection, for one thread at a time: the lock is held while the bus is
// used, the interpreter's lock released only while a watch waits.
struct Link {
    // Opens the connection described by choice. A Failure from the service passes through to the
    // Bus constructor, which turns it into ConnectError.
    explicit Link(const sorvelctl::BusChoice &choice) : service(choice) {}
    sorvelctl::Service service;
    // Not recursive: a function called with the lock held, such as Bus::read, must not take it
    // again. Threads take it while holding the interpreter's lock, so whoever waits with this lock
    // held must have released the interpreter's lock and must not ask for it back before letting
    // go of this one.
    std::mutex in_use;
};

// Opens the connection, reads and writes device lists over it and maps each Failure to a Python
// exception. The connection itself lives in a shared Link, which every Watch made from this Bus
// also holds; each operation fetches it through link(), then takes its lock, then talks to the
// service.
class Bus {
public:
    explicit Bus(const std::optional<std::string> &address, double timeout) {
        sorvelctl::BusChoice choice;
        // Without an address the defaults of BusChoice stand.
        if (address) {
            choice.kind = sorvelctl::BusChoice::Address;
            choice.address = *address;
        }
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // refused along with zero and negative values. The upper bound also keeps the conversion
        // below well inside 64 bits.
        if (!(timeout > 0) || timeout > 3600)
            raise("ValueError", "timeout must lie within 0..3600 seconds");
        // Seconds to microseconds: the default 25.0 becomes 25000000.
        choice.timeout_usec = static_cast<uint64_t>(timeout * 1e6);
        try {
            link_ = std::make_shared<Link>(choice);
        } catch (const Failure &failure) {
            raise("ConnectError", failure.message);
        }
    }

    // The common way to the connection for everything that needs it, so use after close() raises
    // ValueError instead of following a null pointer. The result refers to the member and is not a
    // share of its own; what must outlive this Bus has to copy it, as Watch does.
    const std::shared_ptr<Link> &link() const {
        if (!link_)
            raise("ValueError", "the connection is closed");
        return link_;
    }

    // Drops only this object's share. The connection stays open as long as a Watch still holds it,
    // and closing twice does no harm.
    void close() { link_.reset(); }
    bool closed() const { return !link_; }

    // Each call asks the service again and returns a list of its own, so records from an earlier
    // call neither change nor become invalid.
    Tree devices() const {
        const std::shared_ptr<Link> &link = this->link();
        std::lock_guard<std::mutex> in_use(link->in_use);
        return read(*link);
    }

    void set_devices(const Tree &wanted) const {
        // Checked before anything is sent, and before the connection is looked at, so an empty
        // list raises this error even on a closed Bus.
        if (wanted->empty())
            raise("ValueError", "the list holds no device");
        const std::shared_ptr<Link> &link = this->link();
        // Held to the end of the function, so the write and the reading that explains its failure
        // are not interleaved with another thread's use of the connection.
        std::lock_guard<std::mutex> in_use(link->in_use);
        if (sorvel_set_devices(wanted->get(), link->service.bus()))
            return;
        // The pass logs why it failed and restores the first reading; what
        // did not land is what reads otherwise now.
        sorvel::device_list now = std::move(*read(*link));
        // The reading was made with the lock already held. Had it failed, read would have raised
        // its own error and no comparison would take place.
        py::list values = not_landed(*wanted, now);
        // The write reported failure but no difference is visible, so there is nothing to list and
        // the plainer WriteError is raised.
        if (values.empty())
            raise("WriteError", "the write failed on " + link->service.bus_name() +
                                    ", yet every value reads as wanted");
        // An instance is built here instead of using raise(), which can pass only a message:
        // WriteRefused also receives the list of differing values.
        py::object error = py::module_::import("sorvel.errors")
                               .attr("WriteRefused")(link->service.bus_name(), values);
        PyErr_SetObject(error.get_type().ptr(), error.ptr());
        throw py::error_already_set();
    }

    py::list capabilities() const;

private:
    // The caller must hold link.in_use; locking here would block forever, because set_devices
    // calls this with the lock already taken.
    static Tree read(Link &link) {
        try {
            return own(link.service.query_devices());
        } catch (const Failure &failure) {
            raise_read_failure(link, failure);
        }
    }

public:
    // Chooses the exception class for a failed query, from the most specific cause to the general
    // ReadError. It is shared by the device and the capability queries and, like them, runs with
    // the link's lock held.
    [[noreturn]] static void raise_read_failure(Link &link, const Failure &failure) {
        // rfind with position 0 tests whether the message starts with these words. The class
        // depends on the wording, so a change to that text in the failure messages must be matched
        // here.
        if (failure.message.rfind("access denied", 0) == 0)
            raise("AccessDenied", failure.message);
        // The owner is asked for only while the connection is open, since the question itself
        // needs the bus. A lost connection therefore ends as ReadError and is not mistaken for a
        // missing service. sd_bus_is_open may return a negative error, hence the comparison with
        // 0.
        if (sd_bus_is_open(link.service.bus()) > 0 && !link.service.service_has_owner())
            raise("ServiceUnavailable", failure.message);
        raise("ReadError", failure.message);
    }

private:
    std::shared_ptr<Link> link_;
};

// ---- Capabilities ----

struct SignalingTypeCapability {
    // Unlike the records above, the capability types own copies of their data and keep no link to
    // the C list.
    std::string id;
    // pybind11 converts a vector to a new Python list at each read, so changing that list in
    // Python leaves this one as it was.
    std::vector<std::string> str_list;
    std::vector<int32_t> int_list;
};
struct ConnectionTypeCapability {
    std::string id;
    std::vector<SignalingTypeCapability> signaling_types;
};
struct ConnectionCapability {
    std::string id;
    std::vector<ConnectionTypeCapability> connection_types;
};
struct DeviceCapability {
    std::string id;
    std::vector<ConnectionCapability> inputs;
    std::vector<ConnectionCapability> outputs;
};

// Copies the C arrays level by level into owned values. A NULL array gives an empty vector and a
// NULL id an empty string, so these ids never become None in Python, unlike those of the records.
std::vector<ConnectionCapability> connection_caps(sorvel_connection_cap *const *array) {
    std::vector<ConnectionCapability> connections;
    for (const sorvel_connection_cap &connection : sorvel::view(array)) {
        // The reference stays valid while the entry is filled because this vector does not grow
        // again until the next round; the inner loops only grow vectors inside the entry.
        ConnectionCapability &to = connections.emplace_back();
        to.id = connection.id ? connection.id : "";
        for (const sorvel_connection_type_cap &type : sorvel::view(connection.connection_types)) {
            ConnectionTypeCapability &type_to = to.connection_types.emplace_back();
            type_to.id = type.id ? type.id : "";
            for (const sorvel_signaling_type_cap &signaling : sorvel::view(type.signaling_types)) {
                SignalingTypeCapability &signaling_to = type_to.signaling_types.emplace_back();
                signaling_to.id = signaling.id ? signaling.id : "";
                // The view yields borrowed pointers, and emplace_back makes the copy that survives
                // the release of the capability list.
                for (const char *str : sorvel::view(signaling.str_list))
                    signaling_to.str_list.emplace_back(str);
                for (int32_t value : sorvel::view(signaling.int_list))
                    signaling_to.int_list.push_back(value);
            }
        }
    }
    return connections;
}

py::list Bus::capabilities() const {
    const std::shared_ptr<Link> &link = this->link();
    std::lock_guard<std::mutex> in_use(link->in_use);
    // Declared outside the try block so that it is still there for the loop below. It is released
    // on return, which is possible because everything appended is a copy.
    sorvel::capability_list capabilities;
    try {
        capabilities = link->service.query_capabilities();
    } catch (const Failure &failure) {
        // Does not return, so the loop below runs only on a successful answer, which may still be
        // an empty list.
        raise_read_failure(*link, failure);
    }
    py::list devices;
    for (const sorvel_device_cap &device : capabilities)
        devices.append(DeviceCapability{device.id ? device.id : "", connection_caps(device.inputs),
                                        connection_caps(device.outputs)});
    return devices;
}

// ---- Change notifications ----

struct Change {
    // A copy, because the path passed to the callback is valid only during that call.
    std::string path;
    py::dict properties;
};

// A notification as the callback sees it, kept until Python takes it.
struct Notification {
    // Holds plain C++ values and no Python objects: the callback runs behind a noexcept function,
    // where an exception from a Python conversion would end the program. The conversion waits
    // until take().
    std::string path;
    // The keys are borrowed from the table behind tools::notified_key and not copied, so that
    // table must outlive every queued notification.
    std::vector<std::pair<const char *, std::variant<std::string, int32_t, bool>>> values;
};

// Turns bus callbacks into a queue that Python reads one change at a time. The callback only
// stores values; next() drives the bus, which runs the callback, and take() converts the oldest
// entry. Watches of one Bus share its connection, so processing by one also runs the callbacks of
// the others, each filling its own queue.
class Watch {
public:
    Watch(std::shared_ptr<Link> link, const py::object &record, std::optional<unsigned long> count)
        : link_(std::move(link)), count_(count) {
        // The callback captures the shared queue and not this object, so it depends only on
        // something it keeps alive itself.
        auto on_change = [queue = queue_](const char *path, sorvel::property_list properties) {
            Notification notification{path ? path : "", {}};
            for (const sorvel_property &property : properties) {
                // A property without a document key is skipped, but the notification is still
                // queued; a change can therefore arrive with an empty dictionary.
                const tools::NotifiedKey *key = tools::notified_key(property.name);
                if (!key)
                    continue;
                // The type letter says which member of the value is set: i is an int32 and b a
                // boolean, as in D-Bus signatures. Everything else is read as a string, with NULL
                // stored as empty text, so a key of another type needs its own branch here.
                if (key->property.type == 'i')
                    notification.values.emplace_back(key->key, property.value.i);
                else if (key->property.type == 'b')
                    notification.values.emplace_back(key->key, property.value.b != 0);
                else
                    notification.values.emplace_back(
                        key->key, std::string(property.value.s ? property.value.s : ""));
            }
            queue->push_back(std::move(notification));
        };
        // Subscribing talks over the shared connection, so the lock is taken before the bus is
        // used. If a check below raises, the destructor does not run, and this guard lets go of
        // the lock as the exception leaves.
        std::lock_guard<std::mutex> in_use(link_->in_use);
        sd_bus *bus = link_->service.bus();
        if (py::isinstance<Channel>(record)) {
            const Channel &channel = record.cast<const Channel &>();
            // Taken along with the subscription so that the record, and the path borrowed from it,
            // live as long as the watch even if Python drops the Connection or Channel.
            tree_ = channel.tree;
            subscription_ = sorvel::subscription::to_channel(bus, *channel.record, on_change);
            path_ = channel.record->object_path;
        } else if (py::isinstance<Connection>(record)) {
            const Connection &connection = record.cast<const Connection &>();
            tree_ = connection.tree;
            subscription_ = sorvel::subscription::to_connection(bus, *connection.record, on_change);
            path_ = connection.record->object_path;
        } else {
            raise("TypeError", "watch() takes a Connection, a Channel or a selector of one");
        }
        if (!path_)
            raise("ValueError", "the record has no object path");
        // A failed subscription is reported as an empty handle and not as an exception. The path
        // is tested first because it is part of this message.
        if (!subscription_)
            raise("ReadError", std::string("cannot subscribe to the changes of ") + path_ + " on " +
                                   link_->service.bus_name());
    }

    // The next change, waiting up to timeout seconds (None: no limit) when
    // block; None when none came.
    std::optional<Change> next(bool block, std::optional<double> timeout) {
        // With count given, the limit is tested before the bus is touched: a count of 0 returns
        // None at once, and so does a closed watch.
        if (finished())
            return std::nullopt;
        const uint64_t slice_usec = 200 * 1000; // signals are looked at between slices
        std::optional<double> left = timeout;
        for (;;) {
            {
                // Processing keeps both this lock and the interpreter's lock; only the wait
                // further down gives up the latter.
                std::lock_guard<std::mutex> in_use(link_->in_use);
                // One call handles at most one message and returns 0 when there is nothing left to
                // do. The loop stops early once a change is queued, so unrelated traffic is worked
                // off without being mistaken for a change.
                while (queue_->empty()) {
                    int r = sd_bus_process(link_->service.bus(), nullptr);
                    if (r < 0)
                        raise("ReadError", link_->service.lost_connection(r));
                    if (r == 0)
                        break;
                }
            }
            if (!queue_->empty())
                return take();
            // Tested only after the bus has been processed once, so block=False or a timeout of 0
            // still delivers a change that has already arrived.
            if (!block || (left && *left <= 0))
                return std::nullopt;
            // With 0.5 s left the wait is one full slice of 200000 microseconds; with 0.15 s left
            // it is cut to about 150000. Without a timeout every wait is a full slice.
            uint64_t wait =
                left ? std::min<uint64_t>(slice_usec, uint64_t(*left * 1e6)) : slice_usec;
            int r;
            {
                // The order of these two declarations prevents a deadlock. The interpreter's lock
                // is released before in_use is requested, and on leaving the scope in_use is
                // released before the interpreter's lock is taken back. The other way round, this
                // thread could hold in_use while waiting for the interpreter, held by a thread
                // that waits for in_use.
                py::gil_scoped_release unlocked;
                std::lock_guard<std::mutex> in_use(link_->in_use);
                r = sd_bus_wait(link_->service.bus(), wait);
            }
            // An interrupted wait is not a lost connection; it falls through to the signal check
            // so that a Python signal handler can run.
            if (r < 0 && r != -EINTR)
                raise("ReadError", link_->service.lost_connection(r));
            // Python runs signal handlers only when asked, so without this call Ctrl-C would have
            // no effect during a long wait. An exception from a handler, such as
            // KeyboardInterrupt, leaves next() from here.
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (left)
                *left -= static_cast<double>(wait) / 1e6;
        }
    }

    // The subscription is dropped here and not left to member destruction, because removing the
    // match uses the bus and must happen under the lock, which is released when this body ends.
    ~Watch() {
        std::lock_guard<std::mutex> in_use(link_->in_use);
        subscription_ = sorvel::subscription();
    }

    // No count means no limit. With a count of 2 this turns true once take() has handed out the
    // second change, whatever is still queued.
    bool finished() const { return count_ && delivered_ >= *count_; }
    // For use with select or poll. The descriptor belongs to the connection and must not be closed
    // by the caller; it becoming readable means traffic on the bus, not necessarily a change for
    // this watch.
    int fileno() const { return sd_bus_get_fd(link_->service.bus()); }
    const char *path() const { return path_; }

    // Ends the subscription but keeps the link, so path and fileno go on working.
    void close() {
        std::lock_guard<std::mutex> in_use(link_->in_use);
        subscription_ = sorvel::subscription();
        // A count of 0 makes finished() true whatever was delivered, so next() returns None from
        // now on and changes still queued are not handed out.
        count_ = 0;
    }

private:
    // Removes the oldest change and converts it; the queue must not be empty. It creates Python
    // objects and so needs the interpreter's lock.
    Change take() {
        Notification notification = std::move(queue_->front());
        queue_->pop_front();
        ++delivered_;
        py::dict properties;
        // The key is captured with an initializer because C++17 does not let a lambda capture a
        // structured binding directly. The visitor assigns whichever alternative is held, giving a
        // Python str, int or bool.
        for (auto &[key, value] : notification.values)
            std::visit([&, key = key](auto &v) { properties[key] = v; }, value);
        return Change{std::move(notification.path), std::move(properties)};
    }

    // Declared first and so destroyed last: the connection outlives every member that depends on
    // it.
    std::shared_ptr<Link> link_;
    Tree tree_;
    // Shared with the callback. Its initializer runs before the constructor's body, where the
    // callback copies the pointer.
    std::shared_ptr<std::deque<Notification>> queue_ = std::make_shared<std::deque<Notification>>();
    sorvel::subscription subscription_;
    // Points into the record held by tree_. It stays valid because object_path has no setter in
    // Python; giving it one would mean copying the path here.
    const char *path_ = nullptr;
    std::optional<unsigned long> count_;
    unsigned long delivered_ = 0;
};

// A read-only property of a record class.
template <typename R, typename Getter>
void readable(py::class_<R> &cls, const char *key, Getter get, const char *doc) {
    cls.def_property_readonly(key, get, doc);
}

} // namespace

// Registers the classes, records from the innermost outwards. Of all of them only Bus has a
// constructor for Python: records come from a list, lists from Bus.devices or Devices.from_json,
// and watches from Bus._watch, so no record can exist without its owner.
PYBIND11_MODULE(_sorvel, m) {
    m.doc() = "The compiled part of sorvel; import sorvel instead.";
    // Loaded first, so that a raise never fails on the import.
    py::module_::import("sorvel.errors");

    py::class_<Channel> channel(m, "Channel", "One channel of a signaling type.");
    readable(
        channel, "id", [](const Channel &c) { return string_field(c.record->id); },
        "The id, unique among its siblings.");
    // The setter changes the list in memory only; the service sees the new value when the list is
    // passed to Bus.set_devices. This holds for every writable property below.
    channel.def_property(
        "gain",
        [](const Channel &c) {
            std::optional<int32_t> gain = sorvel::value(c.record->gain);
            return gain ? py::object(py::int_(*gain)) : py::object(py::none());
        },
        [](Channel &c, const py::object &v) { set_int(c.record->gain, v, "gain"); },
        "The gain, a 32-bit int.");
    channel.def_property(
        "mute", [](const Channel &c) { return bool_field(c.record->mute); },
        [](Channel &c, const py::object &v) { set_bool(c.record->mute, v, "mute"); },
        "Whether the channel is muted.");
    readable(
        channel, "object_path",
        [](const Channel &c) { return string_field(c.record->object_path); },
        "The object path on the bus.");
    readable(
        channel, "parent_path",
        [](const Channel &c) { return string_field(c.record->parent_path); },
        "The object path of the record above.");
    channel.def("__repr__", [](const Channel &c) { return describe("Channel", c.record->id); });

    py::class_<SignalingType> signaling(m, "SignalingType",
                                        "One signaling type of a connection type.");
    readable(
        signaling, "id", [](const SignalingType &s) { return string_field(s.record->id); },
        "The id, unique among its siblings.");
    readable(
        signaling, "power_type",
        [](const SignalingType &s) { return string_field(s.record->power_type); },
        "The power type; None when it has no power interface.");
    readable(
        signaling, "channels",
        [](const SignalingType &s) { return children(s.tree, s.record->channels); },
        "The channels, a tuple.");
    readable(
        signaling, "object_path",
        [](const SignalingType &s) { return string_field(s.record->object_path); },
        "The object path on the bus.");
    readable(
        signaling, "parent_path",
        [](const SignalingType &s) { return string_field(s.record->parent_path); },
        "The object path of the record above.");
    signaling.def("__repr__",
                  [](const SignalingType &s) { return describe("SignalingType", s.record->id); });

    py::class_<ConnectionType> type(m, "ConnectionType", "One connection type of a connection.");
    readable(
        type, "id", [](const ConnectionType &t) { return string_field(t.record->id); },
        "The id, unique among its siblings.");
    // Any str without a NUL is stored; it is not compared with the ids in signaling_types.
    type.def_property(
        "signaling_type_selected",
        [](const ConnectionType &t) { return string_field(t.record->signaling_type_selected); },
        [](ConnectionType &t, const py::object &v) {
            set_string(t.record->signaling_type_selected, v, "signaling_type_selected");
        },
        "The id of the selected signaling type.");
    readable(
        type, "signaling_types",
        [](const ConnectionType &t) { return children(t.tree, t.record->signaling_types); },
        "The signaling types, a tuple.");
    readable(
        type, "object_path",
        [](const ConnectionType &t) { return string_field(t.record->object_path); },
        "The object path on the bus.");
    readable(
        type, "parent_path",
        [](const ConnectionType &t) { return string_field(t.record->parent_path); },
        "The object path of the record above.");
    type.def("__repr__",
             [](const ConnectionType &t) { return describe("ConnectionType", t.record->id); });

    py::class_<Connection> connection(m, "Connection", "One input or output of a device.");
    readable(
        connection, "id", [](const Connection &c) { return string_field(c.record->id); },
        "The id, unique among its siblings.");
    connection.def_property(
        "name", [](const Connection &c) { return string_field(c.record->name); },
        [](Connection &c, const py::object &v) { set_string(c.record->name, v, "name"); },
        "The connection's name.");
    connection.def_property(
        "enabled", [](const Connection &c) { return bool_field(c.record->enabled); },
        [](Connection &c, const py::object &v) { set_bool(c.record->enabled, v, "enabled"); },
        "Whether the connection is enabled.");
    connection.def_property(
        "connection_type_selected",
        [](const Connection &c) { return string_field(c.record->connection_type_selected); },
        [](Connection &c, const py::object &v) {
            set_string(c.record->connection_type_selected, v, "connection_type_selected");
        },
        "The id of the selected connection type.");
    readable(
        connection, "connection_types",
        [](const Connection &c) { return children(c.tree, c.record->connection_types); },
        "The connection types, a tuple.");
    readable(
        connection, "object_path",
        [](const Connection &c) { return string_field(c.record->object_path); },
        "The object path on the bus.");
    readable(
        connection, "parent_path",
        [](const Connection &c) { return string_field(c.record->parent_path); },
        "The object path of the record above.");
    connection.def("__repr__",
                   [](const Connection &c) { return describe("Connection", c.record->id); });

    py::class_<Device> device(m, "Device", "One audio device.");
    readable(
        device, "id", [](const Device &d) { return string_field(d.record->id); },
        "The id, unique among its siblings.");
    device.def_property(
        "name", [](const Device &d) { return string_field(d.record->name); },
        [](Device &d, const py::object &v) { set_string(d.record->name, v, "name"); },
        "The device's name.");
    device.def_property(
        "enabled", [](const Device &d) { return bool_field(d.record->enabled); },
        [](Device &d, const py::object &v) { set_bool(d.record->enabled, v, "enabled"); },
        "Whether the device is enabled.");
    readable(
        device, "inputs", [](const Device &d) { return children(d.tree, d.record->inputs); },
        "The input connections, a tuple.");
    readable(
        device, "outputs", [](const Device &d) { return children(d.tree, d.record->outputs); },
        "The output connections, a tuple.");
    readable(
        device, "object_path", [](const Device &d) { return string_field(d.record->object_path); },
        "The object path on the bus.");
    device.def("__repr__", [](const Device &d) { return describe("Device", d.record->id); });

    // The holder is the same shared_ptr type that records carry, so a Devices object and its
    // records share one owner and bound functions can receive the Tree itself.
    py::class_<sorvel::device_list, Tree> devices(
        m, "Devices",
        "A device list: a sequence of Device, found in by selector, written as JSON.");
    devices.def("__len__", [](const Tree &t) { return t->size(); });
    devices.def("__getitem__", [](const Tree &t, long index) {
        long size = static_cast<long>(t->size());
        // Negative indexes count from the end: with 3 devices -1 becomes 2, while -4 becomes -1
        // and is refused below. The IndexError matters, as Python's sequence protocol relies on
        // that class.
        if (index < 0)
            index += size;
        if (index < 0 || index >= size)
            raise("IndexError", "device index out of range");
        return Device{t, t->devices()[static_cast<std::size_t>(index)]};
    });
    // Iterates a tuple made at the start, whose records each hold the list, so the loop stays
    // valid even if the Devices object is dropped meanwhile.
    devices.def("__iter__", [](const Tree &t) { return children(t, t->get()).attr("__iter__")(); });
    devices.def("find", &find, py::arg("selector"),
                "The record a sorvelctl selector names (Device ... Channel); raises "
                "SelectorError for a malformed one, NotFound naming the ids that are there.");
    devices.def("to_json", &document_text, py::arg("compact") = false,
                "The JSON document, byte for byte as `sorvelctl show [--compact]` prints it.");
    devices.def_static("from_json", &devices_from_json, py::arg("text"),
                       "A new list read from a JSON document; raises DocumentError naming "
                       "the place of what it refuses.");
    devices.def("__repr__", [](const Tree &t) {
        return "<sorvel.Devices of " + std::to_string(t->size()) + " devices>";
    });

    py::class_<SignalingTypeCapability>(m, "SignalingTypeCapability",
                                        "What a signaling type offers: the service's string "
                                        "and int lists, in its order.")
        .def_readonly("id", &SignalingTypeCapability::id)
        .def_readonly("str_list", &SignalingTypeCapability::str_list)
        .def_readonly("int_list", &SignalingTypeCapability::int_list);
    py::class_<ConnectionTypeCapability>(m, "ConnectionTypeCapability",
                                         "A connection type with the signaling types it offers.")
        .def_readonly("id", &ConnectionTypeCapability::id)
        .def_readonly("signaling_types", &ConnectionTypeCapability::signaling_types);
    py::class_<ConnectionCapability>(m, "ConnectionCapability",
                                     "A connection with the connection types it offers.")
        .def_readonly("id", &ConnectionCapability::id)
        .def_readonly("connection_types", &ConnectionCapability::connection_types);
    py::class_<DeviceCapability>(m, "DeviceCapability",
                                 "A device with the capabilities of its inputs and outputs.")
        .def_readonly("id", &DeviceCapability::id)
        .def_readonly("inputs", &DeviceCapability::inputs)
        .def_readonly("outputs", &DeviceCapability::outputs);

    py::class_<Change>(m, "Change", "One change notification.")
        .def_readonly("path", &Change::path, "The object path of the record that changed.")
        .def_readonly("properties", &Change::properties, "The changed values by document key.")
        .def("__repr__", [](const Change &c) {
            return "<sorvel.Change " + c.path + " " +
                   py::cast<std::string>(py::repr(c.properties)) + ">";
        });

    // next is bound without a guard that releases the interpreter's lock, since it creates Python
    // objects and releases that lock itself around the wait.
    py::class_<Watch>(m, "Watch", "The change notifications of one connection or channel.")
        .def("next", &Watch::next, py::arg("block") = true, py::arg("timeout") = py::none())
        .def_property_readonly("finished", &Watch::finished)
        .def_property_readonly("path", &Watch::path)
        .def("fileno", &Watch::fileno)
        .def("close", &Watch::close);

    py::class_<Bus>(m, "Bus", "A connection to the bus of the audio service.")
        .def(py::init<const std::optional<std::string> &, double>(),
             py::arg("address") = py::none(), py::arg("timeout") = 25.0)
        .def("devices", &Bus::devices)
        .def("set_devices", &Bus::set_devices, py::arg("devices"))
        .def("capabilities", &Bus::capabilities)
        .def("close", &Bus::close)
        .def_property_readonly("closed", &Bus::closed)
        .def(
            "_watch",
            [](const Bus &bus, const py::object &record, std::optional<unsigned long> count) {
                // The watch copies the shared link, so it goes on working after Bus.close(). On a
                // closed Bus, link() raises before anything is created.
                return std::make_unique<Watch>(bus.link(), record, count);
            },
            py::arg("record"), py::arg("count") = py::none());
}
