// sorvelctl set SELECTOR KEY=VALUE...: a sparse device list that holds only the
// identifiers down to the selected record and the given values. A relative
// value (gain+=N, gain-=N, mute=toggle) starts from the reading the write
// pass is planned against.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>

#include "commands.h"
#include "failure.h"
#include "selector.h"
#include "set.h"
#include "write_devices.h"
#include "trial.h"
#include "tools/common/utf8.h"

namespace sorvelctl {

namespace {

// Decides how parse_assignment reads the text, and thereby which field of the Assignment carries
// the value to store().
enum class ValueType { String, Boolean, Int32 };

struct SettableKey;

// How a value is given: as it is, or from the one the service holds.
enum class Change { Set, Add, Subtract, Toggle };

// One KEY=VALUE argument. parse_assignment fills it from the text alone; for a relative change it
// leaves boolean or integer without the final value until resolve_change has seen the current
// records. store() reads text, boolean or integer, never amount.
struct Assignment {
    const SettableKey *key;
    std::string text;
    Change change = Change::Set;
    bool boolean = false;
    int32_t integer = 0;
    uint32_t amount = 0; // of Add and Subtract: no more than the width of the range
};

[[noreturn]] void out_of_memory() { fail("out of memory while building the change"); }

// Lets an allocation be tested inside an expression: the pointer comes back unchanged, and null
// ends the command through fail.
template <typename T> T *checked(T *pointer) {
    if (!pointer)
        out_of_memory();
    return pointer;
}

// One row of the table that drives parsing, completion and storing. The two function pointers hide
// which record and field a key belongs to, so the other code handles keys without knowing their C
// types.
struct SettableKey {
    Depth depth;
    const char *key;
    ValueType type;
    // Fills the field of the sparse records.
    void (*store)(Selection &records, const Assignment &assignment);
    // The value's box in the current records; null when the service reported none.
    const void *(*current)(const Selection &current);
};

// The overloads are picked by the type of the field, and each puts a newly allocated box in it.
// The old pointer is overwritten without being released, so a field must be stored once at most;
// set_command ensures that by refusing a repeated key.
void store(char *&field, const Assignment &assignment) {
    field = checked(utils_new_str(assignment.text.c_str()));
}
void store(bool *&field, const Assignment &assignment) {
    field = checked(utils_new_bool(assignment.boolean));
}
// integer already holds the final value here, also for += and -=, because resolve_change runs
// before the sparse list is built.
void store(int32_t *&field, const Assignment &assignment) {
    field = checked(utils_new_int(assignment.integer));
}

// Derives the value type from the member pointer's own type, so a table row cannot disagree with
// its field. A field of any other type stops compilation at the assertion.
template <typename Record, typename Box> constexpr ValueType type_of(Box *Record::*) {
    if constexpr (std::is_same_v<Box, char>)
        return ValueType::String;
    else if constexpr (std::is_same_v<Box, bool>)
        return ValueType::Boolean;
    else {
        static_assert(std::is_same_v<Box, int32_t>);
        return ValueType::Int32;
    }
}

// The key that sets field of the selected record the Selection member points to.
template <auto record, auto field> constexpr SettableKey settable(Depth depth, const char *key) {
    // The lambdas capture nothing, since record and field are template arguments, and therefore
    // convert to plain function pointers in a constexpr table. Both dereference the record without
    // a test: the Selection must reach at least down to depth.
    return {depth, key, type_of(field),
            [](Selection &r, const Assignment &a) { store((r.*record)->*field, a); },
            [](const Selection &c) -> const void * { return (c.*record)->*field; }};
}

// The values a record of each kind lets clients set, and the field each fills.
constexpr SettableKey settable_keys[] = {
    settable<&Selection::device, &sorvel_device::name>(Depth::Device, "name"),
    settable<&Selection::device, &sorvel_device::enabled>(Depth::Device, "enabled"),
    settable<&Selection::connection, &sorvel_connection::name>(Depth::Connection, "name"),
    settable<&Selection::connection, &sorvel_connection::enabled>(Depth::Connection, "enabled"),
    settable<&Selection::connection, &sorvel_connection::connection_type_selected>(
        Depth::Connection, "connection_type_selected"),
    settable<&Selection::connection_type, &sorvel_connection_type::signaling_type_selected>(
        Depth::ConnectionType, "signaling_type_selected"),
    settable<&Selection::signaling_type, &sorvel_signaling_type::power_type>(Depth::SignalingType,
                                                                             "power_type"),
    settable<&Selection::channel, &sorvel_channel::gain>(Depth::Channel, "gain"),
    settable<&Selection::channel, &sorvel_channel::mute>(Depth::Channel, "mute"),
};

std::string keys_of(Depth depth) {
    std::string keys;
    for (const SettableKey &key : settable_keys)
        if (key.depth == depth)
            keys += (keys.empty() ? "" : ", ") + std::string(key.key);
    return keys;
}

// Whether all of text is a number that from_chars reads into value.
template <typename Number> bool read_number(const std::string &text, Number &value) {
    // from_chars skips no blanks and takes no plus sign, and it stops at the first character that
    // does not fit. "12x" reads 12 but leaves end before the x, so it is refused; a number too
    // large for the type sets error.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Works without the bus: it checks the key against the selector's depth and the value against the
// key's type, and any mistake is a usage error. Whether the record has the value, and what a
// relative change amounts to, is settled later by set_command.
Assignment parse_assignment(const std::string &argument, Depth depth) {
    // The first equals sign splits the argument, so a value may contain others: "name=a=b" sets
    // name to "a=b". An argument that starts with one is refused, which also makes name.back()
    // below valid.
    std::size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0)
        usage_error("\"" + argument + "\" is not KEY=VALUE");
    std::string name = argument.substr(0, equals);
    Assignment assignment{nullptr, argument.substr(equals + 1)};
    // KEY+=N and KEY-=N
    if (name.back() == '+' || name.back() == '-') {
        assignment.change = name.back() == '+' ? Change::Add : Change::Subtract;
        name.pop_back();
    }
    // Depth has to match as well as the name, since "name" and "enabled" exist for both devices
    // and connections.
    for (const SettableKey &key : settable_keys)
        if (key.depth == depth && name == key.key)
            assignment.key = &key;
    if (!assignment.key)
        usage_error(std::string("a ") + depth_name(depth) + " has no key \"" + name +
                    "\" (its keys: " + keys_of(depth) + ")");

    const std::string &text = assignment.text;
    if (assignment.change != Change::Set) {
        if (assignment.key->type != ValueType::Int32)
            usage_error(name + (assignment.change == Change::Add ? "+=" : "-=") +
                        ": only an integer (gain) is changed by an amount");
        // Reading an empty text at index 0 gives the terminating null character, so "gain+=" gets
        // past the sign tests and is refused by read_number. The limit of 4294967295 is the
        // distance from the lowest to the highest 32-bit integer, enough to cross the entire
        // range.
        if (text[0] == '+' || text[0] == '-' || !read_number(text, assignment.amount))
            usage_error(argument + ": the amount must be a whole number from 0 to " +
                        std::to_string(UINT32_MAX) + ", not \"" + text + "\"");
        return assignment;
    }
    switch (assignment.key->type) {
    case ValueType::Boolean:
        if (text != "true" && text != "false" && text != "toggle")
            usage_error(name + " must be true, false or toggle, not \"" + text + "\"");
        // For toggle, boolean stays false for now; resolve_change replaces it with the opposite of
        // the value the service holds.
        assignment.change = text == "toggle" ? Change::Toggle : Change::Set;
        assignment.boolean = text == "true";
        break;
    case ValueType::Int32:
        // read_number would refuse a leading plus anyway. This case comes first to point to the
        // relative form: for "gain=+3" the message says that gain+=3 adds 3.
        if (!text.empty() && text[0] == '+')
            usage_error(name + " must be a 32-bit integer, not \"" + text + "\" (" + name +
                        "+=" + text.substr(1) + " adds " + text.substr(1) + " to the gain)");
        if (!read_number(text, assignment.integer))
            usage_error(name + " must be a 32-bit integer, not \"" + text + "\"");
        break;
    case ValueType::String:
        // sd-bus sends no other string, and the library would fail without saying why.
        if (!tools::is_bus_text(text))
            usage_error("the value of " + name +
                        " is not text the bus can carry: it must be valid UTF-8, without Unicode "
                        "noncharacters");
        break;
    }
    return assignment;
}

// Gives a relative value the value it makes of the one in the current
// records, which the set key reported; a gain outside the 32-bit range fails.
void resolve_change(Assignment &assignment, const Selection &current, const Selector &selector) {
    // box is not null, because set_command refuses a key without a current value before it calls
    // this.
    const void *box = assignment.key->current(current);
    switch (assignment.change) {
    case Change::Set:
        return;
    case Change::Toggle:
        // The box is read as a byte, so that any nonzero value counts as true; reading a bool that
        // holds something other than 0 or 1 would be undefined.
        assignment.boolean = *static_cast<const unsigned char *>(box) == 0;
        return;
    case Change::Add:
    case Change::Subtract:
        break;
    }
    // The sum is made in 64 bits, where it cannot overflow. With 2147483640 held, gain+=10 gives
    // 2147483650, which is above 2147483647 and fails; gain+=7 gives exactly the maximum and is
    // accepted.
    int64_t held = *static_cast<const int32_t *>(box);
    int64_t amount = assignment.amount;
    bool add = assignment.change == Change::Add;
    if (add ? held + amount > INT32_MAX : held - amount < INT32_MIN)
        fail(std::string(assignment.key->key) + (add ? "+=" : "-=") + assignment.text +
             " would take the " + assignment.key->key + " of " + selector.text + " (" +
             std::to_string(held) + ") out of the 32-bit range " + std::to_string(INT32_MIN) +
             ".." + std::to_string(INT32_MAX) + "; nothing written");
    assignment.integer = static_cast<int32_t>(add ? held + amount : held - amount);
}

// Fails unless a selection names one of records by id.
template <typename T>
void check_selection(const Assignment &assignment, sorvel::array_view<T> records,
                     const std::string &owner, const char *kind) {
    // Compares with the ids in the current reading, so an unknown choice fails here with the
    // possible ones listed, before any write is made.
    if (!sorvel::find(records, assignment.text.c_str()))
        fail(owner + " has no " + kind + " \"" + assignment.text +
             "\" to select (it has: " + list_ids(records) + ")");
}

// A new record with only its id, appended to array; fails when it cannot be made.
template <typename T>
T *add_record(T **&array, const std::string &id, T *(*make)() noexcept,
              T **(*add)(T **, T *) noexcept, void (*release)(T *) noexcept) {
    // Until add succeeds nothing else owns the record, so a failure must release it here. Once it
    // is in the array it belongs to the list being built.
    T *record = checked(make());
    T **grown = add(array, record);
    if (!grown) {
        release(record);
        out_of_memory();
    }
    // array is a reference to the parent's own field, so the parent sees the grown array. The id
    // is filled in only after this, so that if its allocation fails the record is already
    // reachable from the list that frees it.
    array = grown;
    record->id = checked(utils_new_str(id.c_str()));
    return record;
}

// Builds one chain of records, with one record per id. For "speaker/out:line" and enabled=true
// that is a device with id "speaker", holding one output with id "line" whose enabled is true. The
// assignments must have been through resolve_change already.
sorvel::device_list sparse_list(const Selector &selector,
                                const std::vector<Assignment> &assignments) {
    Selection records;
    records.device = checked(sorvel_device_new_device_empty());
    // Adding to a null list starts a new one. From here list owns the device and what is hung
    // below it, so a later failure needs no cleanup of its own; only when this step fails must the
    // device be freed by hand.
    sorvel::device_list list(sorvel_device_add_device(nullptr, records.device));
    if (!list) {
        sorvel_device_free_device(records.device);
        out_of_memory();
    }
    records.device->id = checked(utils_new_str(selector.ids[0].c_str()));

    const std::vector<std::string> &ids = selector.ids;
    // Each step hangs its record below the one made just before, so the order is fixed. A longer
    // selector passes all the earlier tests too, which guarantees that the parent exists.
    if (ids.size() > 1)
        records.connection =
            add_record(selector.output ? records.device->outputs : records.device->inputs, ids[1],
                       sorvel_device_new_connection_empty, sorvel_device_add_connection,
                       sorvel_device_free_connection);
    if (ids.size() > 2)
        records.connection_type = add_record(
            records.connection->connection_types, ids[2], sorvel_device_new_connection_type_empty,
            sorvel_device_add_connection_type, sorvel_device_free_connection_type);
    if (ids.size() > 3)
        records.signaling_type =
            add_record(records.connection_type->signaling_types, ids[3],
                       sorvel_device_new_signaling_type_empty, sorvel_device_add_signaling_type,
                       sorvel_device_free_signaling_type);
    if (ids.size() > 4)
        records.channel =
            add_record(records.signaling_type->channels, ids[4], sorvel_device_new_channel_empty,
                       sorvel_device_add_channel, sorvel_device_free_channel);

    // Comes last because store() writes through the record at the key's depth. parse_assignment
    // accepted only keys of the selector's depth, so that record is the deepest one just made.
    for (const Assignment &assignment : assignments)
        assignment.key->store(records, assignment);
    return list;
}

// The ids of records, for the completion of a selection.
template <typename T> std::vector<std::string> ids_of(sorvel::array_view<T> records) {
    std::vector<std::string> ids;
    // Records without an id are left out: a null pointer cannot be made into a string, and no
    // selection could name them.
    for (const T &record : records)
        if (record.id)
            ids.push_back(record.id);
    return ids;
}

} // namespace

// Offers keys while word has no equals sign, and KEY=VALUE words once it has one. What was typed
// serves only for that distinction, so the result is not narrowed to words that begin with it.
// current must reach down to depth, since the selection keys read the arrays of its records.
std::vector<std::string> complete_assignment(const std::string &word, Depth depth,
                                             const Selection &current) {
    std::vector<std::string> words;
    bool has_value = word.find('=') != std::string::npos;
    for (const SettableKey &key : settable_keys) {
        std::string name = key.key;
        if (key.depth != depth)
            continue;
        if (!has_value) {
            words.push_back(name + "=");
            if (key.type == ValueType::Int32) {
                words.push_back(name + "+=");
                words.push_back(name + "-=");
            }
            continue;
        }
        // Stays empty for integers and free text such as name, so those keys add no words after
        // the equals sign.
        std::vector<std::string> values;
        if (key.type == ValueType::Boolean)
            values = {"true", "false", "toggle"};
        else if (name == "connection_type_selected")
            values = ids_of(sorvel::view(current.connection->connection_types));
        else if (name == "signaling_type_selected")
            values = ids_of(sorvel::view(current.connection_type->signaling_types));
        for (const std::string &value : values)
            words.push_back(name + "=" + value);
    }
    return words;
}

namespace {

struct Request {
    Selector selector;
    std::vector<Assignment> assignments;
};

// The selector and the assignments as set takes them; a mistake is a usage error.
Request parse_request(const std::string &selector_text, const std::vector<std::string> &arguments) {
    Request request{parse_selector(selector_text), {}};
    std::map<std::string, bool> seen;
    for (const std::string &argument : arguments) {
        request.assignments.push_back(parse_assignment(argument, request.selector.depth()));
        if (seen[request.assignments.back().key->key])
            usage_error(std::string(request.assignments.back().key->key) + " is given twice");
        seen[request.assignments.back().key->key] = true;
    }
    return request;
}

// The sparse list that writes the request onto current; a value the service
// lacks or a selection it does not offer fails.
sorvel::device_list wanted_list(const sorvel::device_list &current, Request &request) {
    const Selector &selector = request.selector;
    Selection selection = resolve_selector(selector, current);
    for (Assignment &assignment : request.assignments) {
        // The write pass leaves a value alone that the service does not publish.
        if (!assignment.key->current(selection))
            fail(selector.text + " has no " + assignment.key->key +
                 " on the service (it publishes none for this record), so it cannot be set");
        resolve_change(assignment, selection, selector);
        if (std::strcmp(assignment.key->key, "connection_type_selected") == 0)
            check_selection(assignment, sorvel::view(selection.connection->connection_types),
                            std::string(selector.output ? "output" : "input") + " \"" +
                                selector.ids[1] + "\"",
                            "connection type");
        if (std::strcmp(assignment.key->key, "signaling_type_selected") == 0)
            check_selection(assignment, sorvel::view(selection.connection_type->signaling_types),
                            "connection type \"" + selector.ids[2] + "\"", "signaling type");
    }

    return sparse_list(selector, request.assignments);
}

} // namespace

int set_command(const Options &options, WriteReport &report) {
    // The arguments are read first: their mistakes are usage errors, which
    // come before any bus work.
    Request request =
        parse_request(options.arguments[0], std::vector<std::string>(options.arguments.begin() + 1,
                                                                     options.arguments.end()));
    TrialStart trial(options, report);
    PendingReading reading(options.bus);
    sorvel::device_list current = reading.devices();
    sorvel::device_list wanted = wanted_list(current, request);
    trial.write(reading.service(), wanted.get(), current);
    return exit_ok;
}

void set_values(const Service &service, const std::string &selector,
                const std::vector<std::string> &assignments, const Options &options,
                WriteReport &report) {
    Request request = parse_request(selector, assignments);
    sorvel::device_list current = service.query_devices();
    sorvel::device_list wanted = wanted_list(current, request);
    write_devices(service, wanted.get(), current, options, report);
}

} // namespace sorvelctl
