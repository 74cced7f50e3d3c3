// Device list records: construction, release, lookup and comparison.
#include <sorvel/device.h>
#include <sorvel/sorvel.hpp>
#include <sorvel/utils.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Reads the byte stored in a bool box through unsigned char, which may alias any object. Loading
// the bool itself would be undefined for a stored 2, and the tests need to tell 2 from 1.
unsigned char byte_of(const bool *box) { return *reinterpret_cast<const unsigned char *>(box); }
// Plants a raw byte in a bool box. Assigning through the bool would turn 2 into true, so the cases
// with byte 2 could not be set up that way.
void store_byte(bool *box, unsigned char byte) { *reinterpret_cast<unsigned char *>(box) = byte; }

using sorvel::device_list;

// Joins the two parts and returns a fresh copy from utils_new_str. The callers here store it in a
// record's path field, so releasing the record releases it too.
char *path(const std::string &prefix, const std::string &rest) {
    return utils_new_str((prefix + rest).c_str());
}

// One input "in1" selecting connection type "digital", which selects
// signaling type "spdif" with channels "left" and "right"; beside them an
// unselected connection type "analog" and an unselected signaling type "pcm".
// Every record carries object paths under prefix.
sorvel_connection *make_connection(const char *id, const std::string &prefix) {
    // An array starts as null and the appender makes it. The returned pointer has to replace the
    // old one after each append, as the old one may no longer be valid.
    sorvel_channel **selected_channels = nullptr;
    selected_channels =
        sorvel_device_add_channel(selected_channels, sorvel_device_new_channel("left", -3, false));
    selected_channels =
        sorvel_device_add_channel(selected_channels, sorvel_device_new_channel("right", 4, true));
    // Arrays end with a null entry, so the walk needs no count.
    for (int i = 0; selected_channels[i]; ++i) {
        selected_channels[i]->object_path = path(prefix, "/channel");
        selected_channels[i]->parent_path = path(prefix, "/spdif");
    }
    // The constructor copies the two strings but takes over the channel array itself, so
    // selected_channels must not be freed here afterwards.
    sorvel_signaling_type *spdif =
        sorvel_device_new_signaling_type("spdif", "phantom", selected_channels);
    // Differs from spdif in id, power type, channel count and gain (0 against -3), so switching
    // the selection to "pcm" has to show up in a comparison.
    sorvel_signaling_type *pcm = sorvel_device_new_signaling_type(
        "pcm", nullptr,
        sorvel_device_add_channel(nullptr, sorvel_device_new_channel("left", 0, false)));
    spdif->object_path = path(prefix, "/spdif");
    pcm->object_path = path(prefix, "/pcm");

    // The unselected "analog" goes in first, which puts the selected "digital" at index 1. Code
    // that took entry 0 instead of following the selection would fail the comparison cases, and
    // digital_of depends on this order.
    sorvel_connection_type **types = nullptr;
    types = sorvel_device_add_connection_type(
        types, sorvel_device_new_connection_type(
                   "analog", "line",
                   sorvel_device_add_signaling_type(
                       nullptr, sorvel_device_new_signaling_type(
                                    "line", nullptr,
                                    sorvel_device_add_channel(
                                        nullptr, sorvel_device_new_channel("mono", 1, false))))));
    // The same arrangement one level down: pcm takes index 0 and the selected spdif index 1, where
    // spdif_of expects it.
    sorvel_signaling_type **signaling_types = sorvel_device_add_signaling_type(nullptr, pcm);
    signaling_types = sorvel_device_add_signaling_type(signaling_types, spdif);
    types = sorvel_device_add_connection_type(
        types, sorvel_device_new_connection_type("digital", "spdif", signaling_types));
    types[1]->object_path = path(prefix, "/digital");

    // Only the id and the paths vary between calls, so the input and the output of a device hold
    // the same settings. The selection "digital" is matched by id against the types array.
    sorvel_connection *connection =
        sorvel_device_new_connection(id, "Input", true, "digital", types);
    // With prefix "/com/velk/Sorvel/a" and id "in1" this gives "/com/velk/Sorvel/a/in1", and the
    // parent path is the prefix alone, which is also the device's object path.
    connection->object_path = path(prefix, std::string("/") + id);
    connection->parent_path = path(prefix, "");
    return connection;
}

// Builds one device with input "in1" and output "out1". The prefix reaches path fields only, so
// lists built from two prefixes are equal in each setting.
device_list make_devices(const std::string &prefix = "/com/velk/Sorvel/a") {
    sorvel_device *device = sorvel_device_new_device(
        "dev0", "Card", true, sorvel_device_add_connection(nullptr, make_connection("in1", prefix)),
        sorvel_device_add_connection(nullptr, make_connection("out1", prefix)));
    device->object_path = path(prefix, "");
    // The device_list owns the array and the tree below it. get() lends the raw pointer, while
    // release() hands over the duty to free it.
    return device_list(sorvel_device_add_device(nullptr, device));
}

// Parts of the first device of a list made by make_devices.
sorvel_connection_type *digital_of(sorvel_device **list) {
    // Index 1 is fixed by the order of appending in make_connection. The helpers built on this one
    // return borrowed pointers into the list.
    return list[0]->inputs[0]->connection_types[1];
}
sorvel_signaling_type *spdif_of(sorvel_device **list) {
    return digital_of(list)->signaling_types[1];
}
// Channel 0 is "left" with gain -3 and mute off; channel 1 is "right" with gain 4 and mute on.
sorvel_channel *selected_left_of(sorvel_device **list) { return spdif_of(list)->channels[0]; }

// Builds one tree from the channel upwards. Each record is handed to its parent as it is made, so
// a single release of the device at the end covers them all.
TEST(DeviceRecords, FullConstructorsCopyStringsAndBoxScalars) {
    // A writable array, so that changing it after the call shows whether the constructor kept the
    // pointer or copied the text.
    char id[] = "ch0";
    sorvel_channel *channel = sorvel_device_new_channel(id, -12, true);
    ASSERT_NE(channel, nullptr);
    id[0] = 'x';
    EXPECT_STREQ(channel->id, "ch0");
    // Scalars live in boxes of their own and a null box means absent, so the pointer is checked
    // before the value is read.
    ASSERT_NE(channel->gain, nullptr);
    EXPECT_EQ(*channel->gain, -12);
    ASSERT_NE(channel->mute, nullptr);
    EXPECT_EQ(byte_of(channel->mute), 1);
    // The constructors take no paths. Both stay null until a caller fills them in, as
    // make_connection does.
    EXPECT_EQ(channel->object_path, nullptr);
    EXPECT_EQ(channel->parent_path, nullptr);

    sorvel_channel **channels = sorvel_device_add_channel(nullptr, channel);
    sorvel_signaling_type *signaling_type =
        sorvel_device_new_signaling_type("st", "phantom", channels);
    ASSERT_NE(signaling_type, nullptr);
    EXPECT_STREQ(signaling_type->power_type, "phantom");
    EXPECT_EQ(signaling_type->channels, channels); // taken over, not copied

    sorvel_connection_type *connection_type = sorvel_device_new_connection_type(
        "ct", "st", sorvel_device_add_signaling_type(nullptr, signaling_type));
    ASSERT_NE(connection_type, nullptr);
    EXPECT_STREQ(connection_type->signaling_type_selected, "st");
    EXPECT_EQ(connection_type->signaling_types[0], signaling_type);

    sorvel_connection *connection = sorvel_device_new_connection(
        "in", "Line in", false, "ct", sorvel_device_add_connection_type(nullptr, connection_type));
    ASSERT_NE(connection, nullptr);
    EXPECT_STREQ(connection->name, "Line in");
    EXPECT_EQ(byte_of(connection->enabled), 0);
    EXPECT_STREQ(connection->connection_type_selected, "ct");
    EXPECT_EQ(connection->object_path, nullptr);
    EXPECT_EQ(connection->parent_path, nullptr);

    // Null outputs stay null and are not turned into an empty array, which the check below on
    // outputs holds.
    sorvel_device *device = sorvel_device_new_device(
        "dev", "Card", true, sorvel_device_add_connection(nullptr, connection), nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(byte_of(device->enabled), 1);
    EXPECT_EQ(device->inputs[0], connection);
    EXPECT_EQ(device->outputs, nullptr);
    EXPECT_EQ(device->object_path, nullptr);
    sorvel_device_free_device(device); // the whole tree; the sanitizer reports anything left
}

TEST(DeviceRecords, NullArgumentsLeaveFieldsAbsent) {
    // Gain and mute are passed by value and cannot be absent here: even 0 and false get a box, so
    // mute can be read below while id is null.
    sorvel_channel *channel = sorvel_device_new_channel(nullptr, 0, false);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->id, nullptr);
    EXPECT_EQ(byte_of(channel->mute), 0);
    sorvel_device_free_channel(channel);

    sorvel_signaling_type *signaling_type =
        sorvel_device_new_signaling_type(nullptr, nullptr, nullptr);
    ASSERT_NE(signaling_type, nullptr);
    EXPECT_EQ(signaling_type->id, nullptr);
    EXPECT_EQ(signaling_type->power_type, nullptr);
    EXPECT_EQ(signaling_type->channels, nullptr);
    // None of the records in this test is attached to a parent, so each has to be released by the
    // function for its own kind.
    sorvel_device_free_signaling_type(signaling_type);

    sorvel_connection_type *connection_type =
        sorvel_device_new_connection_type(nullptr, nullptr, nullptr);
    ASSERT_NE(connection_type, nullptr);
    EXPECT_EQ(connection_type->signaling_type_selected, nullptr);
    EXPECT_EQ(connection_type->signaling_types, nullptr);
    sorvel_device_free_connection_type(connection_type);

    sorvel_connection *connection =
        sorvel_device_new_connection(nullptr, nullptr, true, nullptr, nullptr);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->name, nullptr);
    EXPECT_EQ(connection->connection_type_selected, nullptr);
    EXPECT_EQ(connection->connection_types, nullptr);
    sorvel_device_free_connection(connection);

    sorvel_device *device = sorvel_device_new_device(nullptr, nullptr, false, nullptr, nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name, nullptr);
    EXPECT_EQ(device->inputs, nullptr);
    EXPECT_EQ(device->outputs, nullptr);
    sorvel_device_free_device(device);
}

// Looks at the bytes rather than the fields, so a field added to a record later is covered without
// a change here. Padding counts as well: it passes only if the whole record was zeroed. Null
// pointers are all zero bits on the platforms this runs on.
template <typename Record> bool all_zero(const Record *record) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    for (size_t i = 0; i < sizeof(Record); ++i)
        if (bytes[i])
            return false;
    return true;
}

TEST(DeviceRecords, EmptyRecordsHaveEveryFieldAbsentAndRelease) {
    sorvel_channel *channel = sorvel_device_new_channel_empty();
    sorvel_signaling_type *signaling_type = sorvel_device_new_signaling_type_empty();
    sorvel_connection_type *connection_type = sorvel_device_new_connection_type_empty();
    sorvel_connection *connection = sorvel_device_new_connection_empty();
    sorvel_device *device = sorvel_device_new_device_empty();
    // Has to come before all_zero, which reads through the pointers without checking them.
    ASSERT_TRUE(channel && signaling_type && connection_type && connection && device);
    EXPECT_TRUE(all_zero(channel));
    EXPECT_TRUE(all_zero(signaling_type));
    EXPECT_TRUE(all_zero(connection_type));
    EXPECT_TRUE(all_zero(connection));
    EXPECT_TRUE(all_zero(device));
    sorvel_device_free_channel(channel);
    sorvel_device_free_signaling_type(signaling_type);
    sorvel_device_free_connection_type(connection_type);
    sorvel_device_free_connection(connection);
    sorvel_device_free_device(device);
}

TEST(DeviceRecords, ReleaseAcceptsNullAndEmptyLists) {
    sorvel_device_free_channel(nullptr);
    sorvel_device_free_signaling_type(nullptr);
    sorvel_device_free_connection_type(nullptr);
    sorvel_device_free_connection(nullptr);
    sorvel_device_free_device(nullptr);
    sorvel_device_free_devices(nullptr);
    // One zeroed slot is a list holding nothing but its terminator. It comes from calloc because
    // releasing a list frees the array as well as its entries, so a local array would not do.
    sorvel_device_free_devices(static_cast<sorvel_device **>(calloc(1, sizeof(sorvel_device *))));
}

TEST(DeviceRecords, AppendersGrowArraysInOrder) {
    sorvel_device *first = sorvel_device_new_device_empty();
    sorvel_device *second = sorvel_device_new_device_empty();
    sorvel_device **devices = sorvel_device_add_device(nullptr, first);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices[0], first);
    EXPECT_EQ(devices[1], nullptr);
    // The result replaces devices here too. The terminator moves from index 1 to index 2, and the
    // first record keeps its address as well as its place.
    devices = sorvel_device_add_device(devices, second);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices[0], first);
    EXPECT_EQ(devices[1], second);
    EXPECT_EQ(devices[2], nullptr);
    // Releases both records and the array, so first and second must not be released on their own.
    sorvel_device_free_devices(devices);
}

TEST(DeviceRecords, ReleasingAListReleasesTheWholeTreeWithPaths) {
    // release() empties the device_list, which leaves the C function as the one that frees the
    // tree. Without it the destructor would free the same tree again.
    sorvel_device_free_devices(make_devices().release()); // the sanitizer reports anything left
}

TEST(DeviceLookup, FindsTheFirstRecordByItsField) {
    // Its id is null and it is appended first, so a search for "in" has to step over an absent
    // field before it finds anything.
    sorvel_connection *absent_id = sorvel_device_new_connection_empty();
    sorvel_connection *first = sorvel_device_new_connection("in", nullptr, true, nullptr, nullptr);
    // The same id as the record before it: on duplicates the earlier entry wins.
    sorvel_connection *second = sorvel_device_new_connection("in", nullptr, true, nullptr, nullptr);
    sorvel_connection *by_path =
        sorvel_device_new_connection("path-owner", nullptr, true, nullptr, nullptr);
    // Crosses the two fields: this record has object path "in" and id "path-owner". A lookup that
    // read the wrong field would return a wrong record for "in", or find "path-owner" where null
    // is expected.
    by_path->object_path = utils_new_str("in");
    sorvel_connection **connections = nullptr;
    for (sorvel_connection *connection : {absent_id, first, second, by_path})
        connections = sorvel_device_add_connection(connections, connection);

    EXPECT_EQ(sorvel_device_get_connection(connections, "in"), first);
    EXPECT_EQ(sorvel_device_get_connection(connections, nullptr), nullptr);
    EXPECT_EQ(sorvel_device_get_connection(connections, "missing"), nullptr);
    EXPECT_EQ(sorvel_device_get_connection_by_object_path(connections, "in"), by_path);
    EXPECT_EQ(sorvel_device_get_connection_by_object_path(connections, "path-owner"), nullptr);
    EXPECT_EQ(sorvel_device_get_connection_by_object_path(connections, nullptr), nullptr);

    // An array with only the terminator gives the same answer as no array. It lives on the stack
    // and is never released.
    sorvel_connection *empty[] = {nullptr};
    EXPECT_EQ(sorvel_device_get_connection(nullptr, "in"), nullptr);
    EXPECT_EQ(sorvel_device_get_connection(empty, "in"), nullptr);
    // The records are released one at a time and the array last, since the loop still reads its
    // entries.
    for (int i = 0; connections[i]; ++i)
        sorvel_device_free_connection(connections[i]);
    free(connections);
}

TEST(DeviceLookup, EachKindSearchesItsOwnArrayOnly) {
    // Keeps ownership for the whole test, so the pointers taken from it below are borrowed and
    // must not be freed.
    device_list devices = make_devices();
    sorvel_device *device = devices.get()[0];
    sorvel_connection *input = device->inputs[0];

    EXPECT_EQ(sorvel_device_get_device(devices.get(), "dev0"), device);
    EXPECT_EQ(sorvel_device_get_device(devices.get(), "in1"), nullptr); // children are not searched
    EXPECT_EQ(sorvel_device_get_connection(device->inputs, "in1"), input);
    // "out1" does exist, but in the device's outputs.
    EXPECT_EQ(sorvel_device_get_connection(device->inputs, "out1"), nullptr);
    EXPECT_EQ(sorvel_device_get_connection_type(input->connection_types, "digital"),
              input->connection_types[1]);
    // "spdif" is the id of a signaling type inside "digital", one level below the array being
    // searched.
    EXPECT_EQ(sorvel_device_get_connection_type(input->connection_types, "spdif"), nullptr);
    sorvel_signaling_type **signaling_types = input->connection_types[1]->signaling_types;
    EXPECT_EQ(sorvel_device_get_signaling_type(signaling_types, "spdif"), signaling_types[1]);
    // "line" belongs to the signaling type under "analog", a sibling branch.
    EXPECT_EQ(sorvel_device_get_signaling_type(signaling_types, "line"), nullptr);
    EXPECT_EQ(sorvel_device_get_channel(signaling_types[1]->channels, "right"),
              signaling_types[1]->channels[1]);
    EXPECT_EQ(sorvel_device_get_channel(signaling_types[1]->channels, nullptr), nullptr);

    // A null id met by a null key: comparing the pointers would call them equal, yet the lookup
    // has to return null.
    sorvel_channel *unnamed = sorvel_device_new_channel_empty();
    sorvel_channel **channels = sorvel_device_add_channel(nullptr, unnamed);
    EXPECT_EQ(sorvel_device_get_channel(channels, nullptr),
              nullptr); // absent id matches no key, not even NULL
    sorvel_device_free_channel(unnamed);
    free(channels);
}

// Takes the field by reference, so the record itself gets the new pointer. The old text is freed
// before value is copied, so value must not point into the field being replaced. The cases pass
// nullptr to make a field absent.
void replace_str(char *&field, const char *value) {
    utils_free_str(field);
    field = utils_new_str(value);
}
// Clearing the pointer after the free matters: the list is released later, and a stale pointer
// would be freed a second time.
void drop_gain(sorvel_channel *channel) {
    utils_free_int(channel->gain);
    channel->gain = nullptr;
}

// One change applied to a pair of equal lists, with the expected verdict. The lambdas capture
// nothing, as only then do they convert to this plain function pointer.
struct ComparisonCase {
    const char *name;
    // The list pointers come by reference because appending a device can replace the array, and
    // the test has to free the new one.
    void (*change)(sorvel_device **&a, sorvel_device **&b);
    bool equal;
};

using List = sorvel_device **&;

// The rules these cases pin down: only records reached through the selected ids count, an entry
// without a partner on the other side is ignored, booleans compare by raw byte, and a selection
// that finds nothing makes the lists unequal even if both sides agree.
const ComparisonCase comparison_cases[] = {
    {"identical", [](List, List) {}, true},
    {"selected gain differs", [](List, List b) { *selected_left_of(b)->gain = 5; }, false},
    {"unselected signaling type gain differs",
     [](List, List b) { *digital_of(b)->signaling_types[0]->channels[0]->gain = 5; }, true},
    {"unselected connection type gain differs",
     [](List, List b) {
         *b[0]->inputs[0]->connection_types[0]->signaling_types[0]->channels[0]->gain = 5;
     },
     true},
    {"gain box absent on one side", [](List, List b) { drop_gain(selected_left_of(b)); }, false},
    {"gain box absent on both sides",
     [](List a, List b) {
         // Two absent gains are equal, while one absent gain, in the case above, is a difference.
         drop_gain(selected_left_of(a));
         drop_gain(selected_left_of(b));
     },
     true},
    {"mute 0 against 1", [](List, List b) { store_byte(selected_left_of(b)->mute, 1); }, false},
    {"mute byte 2 on both sides",
     [](List a, List b) {
         // An unusual byte is no obstacle to equality as long as it is the same on both sides.
         store_byte(selected_left_of(a)->mute, 2);
         store_byte(selected_left_of(b)->mute, 2);
     },
     true},
    {"mute byte 2 against 1",
     [](List a, List b) {
         // Both bytes are nonzero, so comparing them as truth values would call them equal. The
         // verdict false shows that 2 and 1 are kept apart.
         store_byte(selected_left_of(a)->mute, 2);
         store_byte(selected_left_of(b)->mute, 1);
     },
     false},
    {"device enabled byte 2 against 1", [](List, List b) { store_byte(b[0]->enabled, 2); }, false},
    {"device name differs", [](List, List b) { replace_str(b[0]->name, "Other"); }, false},
    {"device name absent on one side", [](List, List b) { replace_str(b[0]->name, nullptr); },
     false},
    {"device id differs", [](List, List b) { replace_str(b[0]->id, "dev9"); }, false},
    {"connection name differs", [](List, List b) { replace_str(b[0]->inputs[0]->name, "Mic"); },
     false},
    {"connection enabled differs", [](List, List b) { store_byte(b[0]->outputs[0]->enabled, 0); },
     false},
    {"power type absent on one side",
     [](List, List b) { replace_str(spdif_of(b)->power_type, nullptr); }, false},
    {"other signaling type selected",
     [](List, List b) { replace_str(digital_of(b)->signaling_type_selected, "pcm"); }, false},
    {"channel id differs", [](List, List b) { replace_str(selected_left_of(b)->id, "rear"); },
     false},
    {"second device only on one side",
     [](List, List b) {
         // Assigning to b passes the new array back to the caller. Only "dev0" has a partner, so
         // "dev1" is left out of the verdict.
         b = sorvel_device_add_device(
             b, sorvel_device_new_device("dev1", "Other", false, nullptr, nullptr));
     },
     true},
    {"second input only on one side",
     [](List, List b) {
         // List a ends after "in1", so "in2" is not compared, although "in1" and the output still
         // are.
         b[0]->inputs = sorvel_device_add_connection(
             b[0]->inputs, sorvel_device_new_connection("in2", "X", false, nullptr, nullptr));
     },
     true},
    {"third channel only on one side",
     [](List, List b) {
         // "left" and "right" still match, and "center" has no partner in a.
         spdif_of(b)->channels = sorvel_device_add_channel(
             spdif_of(b)->channels, sorvel_device_new_channel("center", 9, true));
     },
     true},
    {"selected signaling type without channels on one side",
     [](List, List b) {
         // Empties the field by hand: channels first, then their array, then the null that keeps
         // the later release away from freed memory. An absent array on one side counts as equal.
         sorvel_signaling_type *spdif = spdif_of(b);
         for (int i = 0; spdif->channels[i]; ++i)
             sorvel_device_free_channel(spdif->channels[i]);
         free(spdif->channels);
         spdif->channels = nullptr;
     },
     true},
    {"output differs",
     [](List, List b) {
         *b[0]->outputs[0]->connection_types[1]->signaling_types[1]->channels[1]->gain = 100;
     },
     false},
    {"selected connection type absent on both sides",
     [](List a, List b) {
         // With no selected id there is no connection type to compare. Both sides are alike here,
         // and the verdict is still false.
         replace_str(a[0]->inputs[0]->connection_type_selected, nullptr);
         replace_str(b[0]->inputs[0]->connection_type_selected, nullptr);
     },
     false},
    {"selected connection type names nothing on both sides",
     [](List a, List b) {
         // "usb" matches neither "analog" nor "digital", so the selection finds nothing on either
         // side, which ends like an absent one.
         replace_str(a[0]->inputs[0]->connection_type_selected, "usb");
         replace_str(b[0]->inputs[0]->connection_type_selected, "usb");
     },
     false},
    {"selected signaling type names nothing on both sides",
     [](List a, List b) {
         // The same one level down: "digital" is found, but "aes" is neither "pcm" nor "spdif".
         replace_str(digital_of(a)->signaling_type_selected, "aes");
         replace_str(digital_of(b)->signaling_type_selected, "aes");
     },
     false},
};

TEST(DeviceComparison, ComparesTheSettingsThatMatter) {
    for (const ComparisonCase &test : comparison_cases) {
        SCOPED_TRACE(test.name);
        // Different object paths throughout: they are never compared.
        sorvel_device **a = make_devices("/com/velk/Sorvel/a").release();
        // Each case gets fresh lists because the changes are destructive. They are raw pointers,
        // not device_list, since a change may replace the array behind b and an owner would still
        // hold the old address.
        sorvel_device **b = make_devices("/com/velk/Sorvel/b").release();
        test.change(a, b);
        // Run in both directions, as most cases change only b: a check made on the first argument
        // alone would pass one order and fail the other.
        EXPECT_EQ(sorvel_device_devices_equal(a, b), test.equal);
        EXPECT_EQ(sorvel_device_devices_equal(b, a), test.equal);
        sorvel_device_free_devices(a);
        sorvel_device_free_devices(b);
    }
}

// A missing list counts as nothing to compare, not as a difference, on either side and at the
// level of connections too.
TEST(DeviceComparison, NullSideIsEqual) {
    device_list devices = make_devices();
    EXPECT_TRUE(sorvel_device_devices_equal(devices.get(), nullptr));
    EXPECT_TRUE(sorvel_device_devices_equal(nullptr, devices.get()));
    EXPECT_TRUE(sorvel_device_devices_equal(nullptr, nullptr));
    sorvel_connection **inputs = devices.get()[0]->inputs;
    EXPECT_TRUE(sorvel_device_connections_equal(inputs, nullptr));
    EXPECT_TRUE(sorvel_device_connections_equal(nullptr, inputs));
    // An array equals itself here because its selections "digital" and "spdif" both find a record;
    // the next test shows the opposite.
    EXPECT_TRUE(sorvel_device_connections_equal(inputs, inputs));
}

TEST(DeviceComparison, ConnectionWithoutSelectionDiffersFromItself) {
    sorvel_connection **connections = sorvel_device_add_connection(
        nullptr, sorvel_device_new_connection("in", "In", true, nullptr, nullptr));
    // Both arguments are the same pointer and the result is still false, so a shortcut returning
    // true for identical pointers would break this rule.
    EXPECT_FALSE(sorvel_device_connections_equal(connections, connections));
    sorvel_device_free_connection(connections[0]);
    free(connections);
}

TEST(DeviceComparison, GainBoxesCompareByValue) {
    device_list a = make_devices();
    device_list b = make_devices();
    // Makes sure the two lists do not share a box. Otherwise the equality below would also hold
    // for a comparison of addresses.
    ASSERT_NE(selected_left_of(a.get())->gain, selected_left_of(b.get())->gain);
    EXPECT_EQ(*selected_left_of(a.get())->gain, -3);
    EXPECT_TRUE(sorvel_device_devices_equal(a.get(), b.get()));
}

} // namespace
