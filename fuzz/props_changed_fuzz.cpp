// Turns arbitrary bytes into the body of a change notification and feeds it to
// the notification reader with each subscription's table. The list it fills
// is exactly as long as the subscriptions' own, so a write past it stops the
// run; what it delivers must be what the body says: the recognised entries in
// order, as many as fit before the end entry, each value in its member with
// the rest of the union zero; a body that cannot be read must be refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "src/bus/props_changed.h"
#include "message_bus.h"

namespace {

using sorvel::contract::Property;

// The ways a body is laid out; only the first and the last can be read.
enum class Layout : uint8_t {
    Standard,
    WithoutInvalidated,
    DictionaryOfStrings,
    WithoutInterface,
    WithTrailingValue
};

// One dictionary entry as it was written: its name, the signature of its
// variant, and the value when that is a string, an int or a boolean.
struct Entry {
    std::string name;
    std::string signature;
    std::string s;
    int32_t i = 0;
    int b = 0;
};

// A string as a message carries it: up to its first NUL.
std::string text_from(FuzzedDataProvider &input, std::size_t max_length) {
    return input.ConsumeRandomLengthString(max_length).c_str();
}

std::string name_from(FuzzedDataProvider &input) {
    static const char *const names[] = {"Gain", "Mute", "Name", "Enabled", "ConnectionTypeSelected",
                                        "Id"};
    uint8_t pick = input.ConsumeIntegralInRange<uint8_t>(0, std::size(names));
    return pick < std::size(names) ? names[pick] : text_from(input, 32);
}

// Appends one variant of a type the input picks; false when sd-bus refuses it
// (a string that is not UTF-8, for one).
bool append_variant(sd_bus_message *m, FuzzedDataProvider &input, Entry &entry) {
    switch (input.ConsumeIntegralInRange<uint8_t>(0, 7)) {
    case 0:
        entry.signature = "s";
        entry.s = text_from(input, 64);
        return sd_bus_message_append(m, "v", "s", entry.s.c_str()) >= 0;
    case 1:
        entry.signature = "i";
        entry.i = input.ConsumeIntegral<int32_t>();
        return sd_bus_message_append(m, "v", "i", entry.i) >= 0;
    case 2:
        entry.signature = "b";
        entry.b = input.ConsumeBool();
        return sd_bus_message_append(m, "v", "b", entry.b) >= 0;
    case 3:
        entry.signature = "u";
        return sd_bus_message_append(m, "v", "u", input.ConsumeIntegral<uint32_t>()) >= 0;
    case 4:
        entry.signature = "d";
        return sd_bus_message_append(m, "v", "d", input.ConsumeFloatingPoint<double>()) >= 0;
    case 5:
        entry.signature = "o";
        return sd_bus_message_append(m, "v", "o", "/com/velk/Sorvel") >= 0;
    case 6:
        entry.signature = "as";
        return sd_bus_message_append(m, "v", "as", 1, text_from(input, 16).c_str()) >= 0;
    default:
        entry.signature = "v";
        return sd_bus_message_append(m, "v", "v", "i", input.ConsumeIntegral<int32_t>()) >= 0;
    }
}

// Builds the body; NULL when sd-bus refuses a part of it.
sd_bus_message *notification_from(FuzzedDataProvider &input, Layout &layout,
                                  std::vector<Entry> &entries) {
    sd_bus_message *m = nullptr;
    if (sd_bus_message_new_signal(message_bus(), &m, "/com/velk/Sorvel/dsp",
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged") < 0)
        std::abort();
    layout = static_cast<Layout>(input.ConsumeIntegralInRange<uint8_t>(0, 4));
    bool built = layout == Layout::WithoutInterface ||
                 sd_bus_message_append_basic(m, 's', text_from(input, 32).c_str()) >= 0;
    const bool strings = layout == Layout::DictionaryOfStrings;
    built = built && sd_bus_message_open_container(m, 'a', strings ? "{ss}" : "{sv}") >= 0;
    for (uint8_t n = input.ConsumeIntegralInRange<uint8_t>(0, 8); built && n > 0; --n) {
        Entry entry;
        entry.name = name_from(input);
        built = sd_bus_message_open_container(m, 'e', strings ? "ss" : "sv") >= 0 &&
                sd_bus_message_append_basic(m, 's', entry.name.c_str()) >= 0 &&
                (strings ? sd_bus_message_append_basic(m, 's', "1") >= 0
                         : append_variant(m, input, entry)) &&
                sd_bus_message_close_container(m) >= 0;
        entries.push_back(entry);
    }
    built = built && sd_bus_message_close_container(m) >= 0;
    if (layout != Layout::WithoutInvalidated) {
        built = built && sd_bus_message_open_container(m, 'a', "s") >= 0;
        for (uint8_t n = input.ConsumeIntegralInRange<uint8_t>(0, 3); built && n > 0; --n)
            built = sd_bus_message_append_basic(m, 's', text_from(input, 16).c_str()) >= 0;
        built = built && sd_bus_message_close_container(m) >= 0;
    }
    if (layout == Layout::WithTrailingValue)
        built = built && sd_bus_message_append(m, "i", 7) >= 0;
    if (!built || sd_bus_message_seal(m, 1, 0) < 0) {
        sd_bus_message_unref(m);
        return nullptr;
    }
    return m;
}

const Property *recognised(const Property *const *table, const std::string &name) {
    for (; *table; ++table)
        if (name == (*table)->name)
            return *table;
    return nullptr;
}

[[noreturn]] void fault(const char *what, std::size_t index) {
    std::fprintf(stderr, "notification reader: %s (entry %zu)\n", what, index);
    std::abort();
}

// The union's bytes after the first size, which must be zero.
bool rest_is_zero(const sorvel_property &entry, std::size_t size) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&entry.value);
    for (std::size_t at = size; at < sizeof entry.value; ++at)
        if (bytes[at])
            return false;
    return true;
}

void check_reading(sd_bus_message *m, Layout layout, const std::vector<Entry> &entries,
                   const Property *const *table, std::size_t capacity) {
    bool readable = layout == Layout::Standard || layout == Layout::WithTrailingValue;
    std::vector<const Entry *> expected;
    for (const Entry &entry : entries) {
        const Property *property = recognised(table, entry.name);
        if (!property)
            continue;
        readable = readable && entry.signature == property->signature;
        if (expected.size() + 1 < capacity)
            expected.push_back(&entry);
    }

    // Heap storage of exactly the subscriptions' size, so that the address
    // sanitizer sees any write past it.
    auto *list = static_cast<sorvel_property *>(std::calloc(capacity, sizeof(sorvel_property)));
    if (!list || sd_bus_message_rewind(m, true) < 0)
        std::abort();
    if (sorvel::client::parse_props_changed(m, table, list, capacity) != readable)
        fault(readable ? "a readable body was refused" : "an unreadable body was read", 0);
    // A refused body's list is not handed on, whatever it holds.
    for (std::size_t at = 0; readable && at < capacity; ++at) {
        const sorvel_property &got = list[at];
        if (at >= expected.size()) {
            if (got.name || !rest_is_zero(got, 0))
                fault("an entry after the end entry", at);
            continue;
        }
        const Entry &want = *expected[at];
        if (!got.name || want.name != got.name)
            fault("an entry with another name", at);
        char type = recognised(table, want.name)->type;
        bool value_right = type == 's' ? got.value.s && want.s == got.value.s
                           : type == 'i'
                               ? got.value.i == want.i && rest_is_zero(got, sizeof(int32_t))
                               : got.value.b == want.b && rest_is_zero(got, sizeof(int));
        if (!value_right)
            fault("an entry with another value", at);
    }
    std::free(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    Layout layout;
    std::vector<Entry> entries;
    sd_bus_message *m = notification_from(input, layout, entries);
    if (!m)
        return 0;
    check_reading(m, layout, entries, sorvel::client::connection_props,
                  sorvel::client::list_capacity(sorvel::client::connection_props));
    check_reading(m, layout, entries, sorvel::client::channel_props,
                  sorvel::client::list_capacity(sorvel::client::channel_props));
    sd_bus_message_unref(m);
    return 0;
}
