// The C++ layer sorvel.hpp: handles own and release exactly once (the
// sanitizers catch a leak or a double free), views walk the C arrays, and a
// read-change-write round trip against sorvel-sim.
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"

namespace sorvel::test {
namespace {

using ::testing::ElementsAre;

// Two owners of one C array would free it twice, so copying has to fail at compile time. The move
// must also be noexcept, which lets a standard container move these handles instead of refusing or
// copying when it grows.
static_assert(!std::is_copy_constructible_v<device_list> &&
              std::is_nothrow_move_constructible_v<device_list>);
static_assert(!std::is_copy_assignable_v<capability_list> &&
              std::is_nothrow_move_assignable_v<capability_list>);
static_assert(!std::is_copy_constructible_v<json_document> && !std::is_copy_constructible_v<bus>);
// Only plain move construction is asked of a subscription, not a nothrow one as for the lists
// above, because it also carries a callback object.
static_assert(!std::is_copy_constructible_v<subscription> &&
              std::is_move_constructible_v<subscription>);

// Device id with input "in" > connection type "t" > signaling type "s" >
// channels "l" (gain -3) and "r"; every record with its paths.
device_list one_device(const char *id) {
    // Works for each record type because the pointer type is deduced, and returns the record so
    // that calls can be nested inside the add functions. The second branch is not compiled for a
    // device, so the empty parent given for it below is never used.
    auto paths = [](auto *record, const std::string &path, const std::string &parent) {
        record->object_path = utils_new_str(path.c_str());
        if constexpr (!std::is_same_v<decltype(record), sorvel_device *>)
            record->parent_path = utils_new_str(parent.c_str());
        return record;
    };
    // Each record's path extends its parent's by one part: for id "a" the left channel becomes
    // "/com/velk/Sorvel/a/in/t/s/l".
    const std::string root = std::string("/com/velk/Sorvel/") + id;
    // The tree is built from the leaves up, since each constructor takes the finished array of its
    // children. A null array starts a new one, and the array returned by an add call replaces the
    // one passed in.
    sorvel_channel **channels =
        sorvel_device_add_channel(nullptr, paths(sorvel_device_new_channel("l", -3, false),
                                                 root + "/in/t/s/l", root + "/in/t/s"));
    channels = sorvel_device_add_channel(channels, paths(sorvel_device_new_channel("r", 0, true),
                                                         root + "/in/t/s/r", root + "/in/t/s"));
    sorvel_signaling_type **signalings = sorvel_device_add_signaling_type(
        nullptr, paths(sorvel_device_new_signaling_type("s", "phantom", channels), root + "/in/t/s",
                       root + "/in/t"));
    sorvel_connection_type **types = sorvel_device_add_connection_type(
        nullptr, paths(sorvel_device_new_connection_type("t", "s", signalings), root + "/in/t",
                       root + "/in"));
    sorvel_connection **inputs = sorvel_device_add_connection(
        nullptr,
        paths(sorvel_device_new_connection("in", "Input", true, "t", types), root + "/in", root));
    // From here the handle owns the device and everything below it. The outputs are null, not an
    // empty array, which the view test relies on.
    return device_list(sorvel_device_add_device(
        nullptr, paths(sorvel_device_new_device(id, "A", true, inputs, nullptr), root, "")));
}

TEST(HppHandles, MoveTransfersOwnershipAndEachListIsReleasedOnce) {
    device_list first = one_device("a");
    // The raw pointer is kept so that the check after the move can show that the same array
    // changed hands, not that an equal one was built.
    sorvel_device **raw = first.get();
    device_list second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);

    device_list third = one_device("b");
    third = std::move(second); // releases "b"
    ASSERT_EQ(third.size(), 1u);
    EXPECT_STREQ(third.find("a")->id, "a");

    // release() empties the temporary handle before it is destroyed. Passing get() instead would
    // leave two owners, and the array would be freed at the end of this statement.
    third.reset(one_device("c").release()); // releases "a"
    sorvel_device **given_up = third.release();
    EXPECT_FALSE(third);
    // After release() no handle knows the array, so the test has to free it with the C function.
    sorvel_device_free_devices(given_up);

    device_list empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.begin(), empty.end());
    EXPECT_FALSE(empty.write()); // nothing to write, nothing sent
}

TEST(HppHandles, CapabilityListAndDocumentRelease) {
    sorvel_device_cap *device = sorvel_device_cap_new_device_cap("amp", nullptr, nullptr);
    sorvel_connection_cap *output = sorvel_device_cap_new_connection_cap("speaker", nullptr);
    sorvel_connection_type_cap *type = sorvel_device_cap_new_connection_type_cap("analog", nullptr);
    char **strings = sorvel_device_cap_add_str(sorvel_device_cap_new_str_list(), "class-d");
    // The list holds pointers to integers and a 0 is a real entry. A walk that stopped at a zero
    // value instead of a null pointer would yield nothing here rather than 0, 24.
    int32_t **ints = sorvel_device_cap_add_int(
        sorvel_device_cap_add_int(sorvel_device_cap_new_int_list(), 0), 24);
    sorvel_device_cap_add_signaling_type(
        type, sorvel_device_cap_new_signaling_type_cap("bridged", strings, ints));
    sorvel_device_cap_add_connection_type(output, type);
    sorvel_device_cap_add_output(device, output);
    capability_list capabilities(sorvel_device_cap_add_device_cap(nullptr, device));

    capability_list moved = std::move(capabilities);
    sorvel_device_cap *amp = moved.find("amp");
    ASSERT_NE(amp, nullptr);
    EXPECT_EQ(moved.find("dsp"), nullptr);
    // The device was made with null arrays and only an output was added, so this is a view of a
    // null or empty array and must not be walked past its start.
    EXPECT_TRUE(view(amp->inputs).empty());
    sorvel_connection_cap *speaker = find(view(amp->outputs), "speaker");
    ASSERT_NE(speaker, nullptr);
    sorvel_signaling_type_cap *bridged =
        find(view(find(view(speaker->connection_types), "analog")->signaling_types), "bridged");
    ASSERT_NE(bridged, nullptr);
    std::vector<std::string> str_list(view(bridged->str_list).begin(),
                                      view(bridged->str_list).end());
    std::vector<int32_t> int_list(view(bridged->int_list).begin(), view(bridged->int_list).end());
    EXPECT_THAT(str_list, ElementsAre("class-d"));
    EXPECT_THAT(int_list, ElementsAre(0, 24));
    // Looking up a null id gives no match, even though the list has an entry.
    EXPECT_EQ(find(view(speaker->connection_types), nullptr), nullptr);

    device_list devices = one_device("a");
    json_document document = devices.to_json();
    json_document kept = std::move(document);
    devices.reset(); // the document shares nothing with the list
    // The string is borrowed from the document, so this read would touch freed memory if the
    // document still pointed into the list. Comparing with std::string compares the text, not the
    // addresses.
    EXPECT_EQ(json_string_value(
                  json_object_get(json_array_get(json_object_get(kept.get(), "devices"), 0), "id")),
              std::string("a"));
    // from_json only reads the document; the handle keeps it, and dump() uses it again below.
    device_list back = device_list::from_json(kept.get());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(kept.dump().find("\"gain\": -3"), std::string::npos);

    json_error_t error;
    EXPECT_FALSE(json_document::parse("{\"devices\": [", &error));
    EXPECT_EQ(error.line, 1);
    // An empty "devices" array gives an empty handle. The temporary document lives until the end
    // of the whole expression, so the pointer from get() stays valid during the call.
    EXPECT_FALSE(device_list::from_json(json_document::parse("{\"devices\": []}").get()));
}

TEST(HppViews, WalkArraysAndOptionalValues) {
    device_list devices = one_device("a");
    // Iterating yields the records themselves, not the pointers in the C array. The reference is
    // good only while the list handle owns them.
    sorvel_device &device = *devices.begin();
    EXPECT_TRUE(view(device.outputs).empty());
    EXPECT_EQ(view(device.outputs).size(), 0u);

    sorvel_connection *input = find(view(device.inputs), "in");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(find(view(device.inputs), "out"), nullptr);
    sorvel_signaling_type *signaling =
        find(view(find(view(input->connection_types), "t")->signaling_types), "s");
    ASSERT_NE(signaling, nullptr);
    std::vector<std::string> ids;
    for (sorvel_channel &channel : view(signaling->channels))
        ids.push_back(channel.id);
    EXPECT_THAT(ids, ElementsAre("l", "r"));

    sorvel_channel *left = find(view(signaling->channels), "l");
    // value() turns a pointer field into an optional, so a stored 0 or false stays distinct from a
    // field that is not set.
    EXPECT_EQ(value(left->gain), -3);
    EXPECT_EQ(value(left->mute), false);
    *reinterpret_cast<unsigned char *>(left->mute) = 2; // any non-zero byte reads as true
    EXPECT_EQ(value(left->mute), true);
    EXPECT_EQ(value(signaling->power_type), std::string_view("phantom"));

    // No field is set here, so integer, boolean and string fields must each read as nullopt. The
    // record belongs to no list and is freed by hand.
    sorvel_channel *empty = sorvel_device_new_channel_empty();
    EXPECT_EQ(value(empty->gain), std::nullopt);
    EXPECT_EQ(value(empty->mute), std::nullopt);
    EXPECT_EQ(value(empty->id), std::nullopt);
    sorvel_device_free_channel(empty);

    // The array ends at the entry with a null name, so three elements make a list of two.
    sorvel_property properties[] = {{"Gain", {}}, {"Mute", {}}, {nullptr, {}}};
    properties[0].value.i = -6;
    properties[1].value.b = 1;
    property_list list(properties);
    ASSERT_NE(list.find("Mute"), nullptr);
    EXPECT_EQ(list.find("Mute")->value.b, 1);
    EXPECT_EQ(list.find("Name"), nullptr);
    EXPECT_EQ(std::distance(list.begin(), list.end()), 2);
    sorvel_property none[] = {{nullptr, {}}};
    EXPECT_TRUE(property_list(none).empty());
}

TEST(HppWithSimulator, ReadChangeWriteRoundTrip) {
    PrivateBus private_bus;
    Simulator sim(private_bus, "basic.json");
    bus connection = bus::at_address(private_bus.address().c_str());
    ASSERT_TRUE(connection);

    device_list devices = device_list::read(connection.get());
    ASSERT_TRUE(devices);
    sorvel_device *dsp = devices.find("dsp");
    ASSERT_NE(dsp, nullptr);
    sorvel_connection *mic = find(view(dsp->inputs), "mic");
    ASSERT_NE(mic, nullptr);
    sorvel_channel *left = find(
        view(find(view(find(view(mic->connection_types), "analog")->signaling_types), "balanced")
                 ->channels),
        "left");
    ASSERT_NE(left, nullptr);
    // The later write sends only what differs from the service, so the test first makes sure that
    // -18 will be a change.
    ASSERT_EQ(value(left->gain), -6);

    // Declared before the subscription, whose callback holds a reference to it: locals are
    // destroyed in reverse order, so the vector outlives the callback.
    std::vector<std::pair<std::string, int32_t>> heard;
    subscription watching = subscription::to_channel(
        connection.get(), *left, [&](const char *path, property_list changed) {
            if (const sorvel_property *gain = changed.find("Gain"))
                heard.emplace_back(path, gain->value.i);
        });
    ASSERT_TRUE(watching);
    subscription moved = std::move(watching); // the callback moves with it

    *left->gain = -18;
    ASSERT_TRUE(devices.write(connection.get()));
    std::vector<SimWrite> writes = sim.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].path, "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left");
    EXPECT_EQ(writes[0].property, "Gain");
    EXPECT_EQ(writes[0].value, Value(int32_t{-18}));

    // The notification is delivered only while this connection is processed, so the test has to
    // drive it until the callback has run.
    ASSERT_TRUE(process_until(connection.get(), [&] { return !heard.empty(); }));
    EXPECT_EQ(heard[0],
              std::make_pair(std::string("/com/velk/Sorvel/dsp/in_mic/analog/balanced/left"), -18));

    // The old list holds -18 because the test put it there. Only a new reading shows that the
    // service took it.
    device_list again = device_list::read(connection.get());
    ASSERT_TRUE(again);
    sorvel_device *dsp_again = again.find("dsp");
    sorvel_channel *left_again = find(
        view(find(view(find(view(find(view(dsp_again->inputs), "mic")->connection_types), "analog")
                           ->signaling_types),
                  "balanced")
                 ->channels),
        "left");
    EXPECT_EQ(value(left_again->gain), -18);
}

} // namespace
} // namespace sorvel::test
