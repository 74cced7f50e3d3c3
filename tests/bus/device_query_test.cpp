// The device query against sorvel-sim and against scripted replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sorvel/sorvel.hpp>

#include "bus_test_util.h"
#include "support/bus_fixture.h"

namespace sorvel::test {
namespace {

// The reader files a connection under inputs or outputs by which of these two interfaces its
// object carries.
constexpr const char *in = "com.velk.AudioInputConnection";
constexpr const char *out = "com.velk.AudioOutputConnection";

// Device "d", input "i", connection type "t", signaling type "s", channel "c".
Object dev() { return device_object("/d", "d"); }
// Passing out keeps the path and id and changes just the interface, so the same connection turns
// up as "out(i)".
Object input(const char *interface = in) { return connection_object(interface, "/d/i", "i", "/d"); }
Object ctype() { return connection_type_object("/d/i/t", "t", "/d/i"); }
Object stype() { return signaling_type_object("/d/i/t/s", "s", "/d/i/t"); }
// Gain 5 and mute false are what the expected texts show as "c=5/0".
Object chan() { return channel_object("/d/i/t/s/c", "c", "/d/i/t/s", 5, false); }

// The position matters because the reader meets the interfaces of an object in reply order; first
// puts the new one ahead of those already there. The iterator belongs to the local copy, which is
// also the object returned.
Object with(Object object, Interface interface, bool first = false) {
    auto at = first ? object.interfaces.begin() : object.interfaces.end();
    object.interfaces.insert(at, std::move(interface));
    return object;
}

// Appends to each interface, so a signaling type that also has a power interface gets the property
// twice, once in each.
Object with_property(Object object, Property property) {
    for (Interface &interface : object.interfaces)
        interface.properties.push_back(property);
    return object;
}

// Changes a property that exists and adds none. The new value may be of another type, which is how
// the wrong-type cases are made.
Object replace(Object object, const std::string &name, Value value) {
    for (Interface &interface : object.interfaces)
        for (Property &property : interface.properties)
            if (property.name == name)
                property.value = value;
    return object;
}

// The object with the properties of each interface in the reverse order.
Object reversed(Object object) {
    // Just the properties are turned round; the interfaces keep their order.
    for (Interface &interface : object.interfaces)
        std::reverse(interface.properties.begin(), interface.properties.end());
    return object;
}

// Keeps the object path type, so the link stays well formed and leads somewhere else.
Object with_parent(Object object, const std::string &name, const std::string &parent) {
    return replace(std::move(object), name, ObjectPath{parent});
}

// The objects go into the reply in the order given here; expected is the text from describe.
struct ReadCase {
    const char *name;
    std::vector<Object> objects;
    const char *expected;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

// A name none of the builders writes, used to check that the reader steps over a value it does not
// know and still reads the ones after it.
const Property extra{"Extra", uint32_t{7}};

class ReadReply : public ::testing::TestWithParam<ReadCase> {};

// The query gets no connection and has to find the scripted service through the system bus
// address.
TEST_P(ReadReply, BuildsTheTree) {
    PrivateBus bus;
    ScriptedService service(bus, managed_objects(GetParam().objects));
    device_list devices(sorvel_get_devices(nullptr));
    EXPECT_EQ(describe(devices.get()), GetParam().expected);
}

// Three outcomes are told apart. A known property of the wrong type fails the whole query with
// "NULL". A record whose parent is not found is dropped along with what hangs below it: with the
// type's parent at "/nowhere", "d in(i)" is left. An absent gain or mute takes a default, 0 and 1,
// giving "c=0/1". Where an object carries two interfaces of a record kind, the first one counts,
// and so does the first of two devices on one path, which is why "e" stays without children.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReply,
    ::testing::Values(
        ReadCase{"WholeChain", {dev(), input(), ctype(), stype(), chan()}, "d in(i(t(s(c=5/0))))"},
        ReadCase{"ChildrenBeforeParentsInReply",
                 {chan(), stype(), ctype(), input(), dev()},
                 "d in(i(t(s(c=5/0))))"},
        ReadCase{"NoDeviceObject", {input(), ctype(), stype(), chan()}, "NULL"},
        ReadCase{"EmptyReply", {}, "NULL"}, ReadCase{"DeviceWithoutChildren", {dev()}, "d"},
        ReadCase{"OutputInterfaceGoesToOutputs", {dev(), input(out), ctype()}, "d out(i(t))"},
        ReadCase{"ChannelWithoutGainAndMute",
                 {dev(), input(), ctype(), stype(), without(without(chan(), "Gain"), "Mute")},
                 "d in(i(t(s(c=0/1))))"},
        ReadCase{"PowerAfterSignalingType",
                 {dev(), input(), ctype(), with(stype(), power_interface("phantom")), chan()},
                 "d in(i(t(s^phantom(c=5/0))))"},
        ReadCase{"PowerBeforeSignalingType",
                 {dev(), input(), ctype(), with(stype(), power_interface("phantom"), true), chan()},
                 "d in(i(t(s^phantom(c=5/0))))"},
        ReadCase{"PowerWithoutSignalingTypeIsDropped",
                 {dev(), input(), ctype(), stype(), with(chan(), power_interface("x"))},
                 "d in(i(t(s(c=5/0))))"},
        ReadCase{"UnknownPropertiesAreSkippedOnEveryInterface",
                 {with_property(dev(), extra), with_property(input(), extra),
                  with_property(ctype(), extra),
                  with_property(with(stype(), power_interface("p")), extra),
                  with_property(chan(), extra)},
                 "d in(i(t(s^p(c=5/0))))"},
        ReadCase{"PropertiesInAnyOrder",
                 {reversed(dev()), reversed(input()), reversed(ctype()),
                  reversed(with_property(with(stype(), power_interface("p")), extra)),
                  reversed(with_property(chan(), extra))},
                 "d in(i(t(s^p(c=5/0))))"},
        ReadCase{
            "SecondChannelInterfaceIsSkipped",
            {dev(), input(), ctype(), stype(),
             with(chan(), channel_object("/d/i/t/s/c", "x", "/d/i/t/s", 9, true).interfaces[0])},
            "d in(i(t(s(c=5/0))))"},
        ReadCase{"UnknownInterfaceIsSkipped",
                 {with(dev(), Interface{"org.example.Other", {{"Id", int32_t{1}}, {"Device", 2.5}}},
                       true)},
                 "d"},
        ReadCase{"WrongTypeOfGainFails",
                 {dev(), input(), ctype(), stype(), replace(chan(), "Gain", uint32_t{5})},
                 "NULL"},
        ReadCase{"WrongTypeOfIdFails", {replace(dev(), "Id", int32_t{1})}, "NULL"},
        ReadCase{"StringInPlaceOfObjectPathFails",
                 {dev(), replace(input(), "Device", std::string("/d"))},
                 "NULL"},
        ReadCase{"WrongTypeOfPowerTypeFails",
                 {dev(), input(), ctype(),
                  with(stype(), Interface{"com.velk.AudioPower", {{"PowerType", true}}})},
                 "NULL"},
        ReadCase{"ParentNotInReply",
                 {dev(), input(), with_parent(ctype(), "Connection", "/nowhere"), stype(), chan()},
                 "d in(i)"},
        ReadCase{"ParentPathPropertyMissing",
                 {dev(), without(input(), "Device"), ctype(), stype(), chan()},
                 "d"},
        ReadCase{
            "PowerWithoutPowerTypeDropsSignalingType",
            {dev(), input(), ctype(), with(stype(), Interface{"com.velk.AudioPower", {}}), chan()},
            "d in(i(t))"},
        ReadCase{"BothConnectionInterfacesInputFirst",
                 {dev(), with(input(in), connection_object(out, "/d/i", "o", "/d").interfaces[0]),
                  ctype()},
                 "d in(i(t))"},
        ReadCase{"BothConnectionInterfacesOutputFirst",
                 {dev(), with(input(out), connection_object(in, "/d/i", "o", "/d").interfaces[0]),
                  ctype()},
                 "d out(i(t))"},
        ReadCase{"TwoParentsOnOnePathFirstTakesTheChild",
                 {dev(), device_object("/d", "e"), input(), ctype()},
                 "d in(i(t)); e"},
        ReadCase{"ReplyOrderIsKept",
                 {device_object("/b", "b"), dev(), input(), ctype(), stype(),
                  channel_object("/d/i/t/s/z", "z", "/d/i/t/s", 1, true), chan(),
                  connection_object(in, "/d/a", "a", "/d")},
                 "b; d in(i(t(s(z=1/1,c=5/0))),a)"}),
    [](const ::testing::TestParamInfo<ReadCase> &test) { return std::string(test.param.name); });

// More records than any list starts with room for, and the channels of two
// signaling types interleaved in the reply.
TEST(DeviceQuery, LongListsKeepReplyOrder) {
    // Type "s" comes before "r" here, so it has to come first in the expected text too.
    std::vector<Object> objects{dev(), input(), ctype(), stype(),
                                signaling_type_object("/d/i/t/r", "r", "/d/i/t")};
    std::string channels_of[2];
    for (int k = 0; k < 40; ++k) {
        const std::string id = "c" + std::to_string(k);
        // Even channels go to "s" and odd ones to "r", 20 each. The reader has to sort them by
        // parent and still keep their order: "s" gets c0, c2, c4 and so on.
        const std::string parent = k % 2 ? "/d/i/t/r" : "/d/i/t/s";
        objects.push_back(channel_object(parent + "/" + id, id, parent, k, false));
        // Collects the expected text next to the object it describes; k = 2 adds ",c2=2/0" to the
        // list of "s".
        std::string &channels = channels_of[k % 2];
        channels += (channels.empty() ? "" : ",") + id + "=" + std::to_string(k) + "/0";
    }
    std::string more_devices;
    for (int k = 0; k < 20; ++k) {
        // These devices follow "d" in the reply and have no children, so each adds just "; e0", ";
        // e1" and so on.
        objects.push_back(device_object("/e" + std::to_string(k), "e" + std::to_string(k)));
        more_devices += "; e" + std::to_string(k);
    }
    PrivateBus bus;
    ScriptedService service(bus, managed_objects(objects));
    device_list read(sorvel_get_devices(nullptr));
    EXPECT_EQ(describe(read.get()),
              "d in(i(t(s(" + channels_of[0] + "),r(" + channels_of[1] + "))))" + more_devices);
}

TEST(DeviceQuery, AbsentFlagsReadAsTrueAndAbsentStringsStayAbsent) {
    PrivateBus bus;
    // The type and the connection keep their parent paths, so the tree still forms and just the
    // optional values are missing.
    ScriptedService service(
        bus, managed_objects({without(without(dev(), "Enabled"), "Name"),
                              without(without(input(), "Enabled"), "ConnectionTypeSelected"),
                              without(ctype(), "SignalingTypeSelected")}));
    device_list devices(sorvel_get_devices(nullptr));
    // Has to stop the test on a mismatch: the text proves that the device, its input and the
    // connection type exist, and the lines below index into them unchecked.
    ASSERT_EQ(describe(devices.get()), "d in(i(t))");
    sorvel_device *device = devices.get()[0];
    sorvel_connection *input = device->inputs[0];
    // An absent flag still gets a value, so the pointer is set and its byte is exactly 1; absent
    // strings below stay null.
    EXPECT_EQ(*reinterpret_cast<unsigned char *>(device->enabled), 1);
    EXPECT_EQ(device->name, nullptr);
    EXPECT_EQ(*reinterpret_cast<unsigned char *>(input->enabled), 1);
    EXPECT_EQ(input->connection_type_selected, nullptr);
    EXPECT_EQ(input->connection_types[0]->signaling_type_selected, nullptr);
    // The object's own path comes from its key in the reply, the parent path from its "Device"
    // property.
    EXPECT_STREQ(input->object_path, "/d/i");
    EXPECT_STREQ(input->parent_path, "/d");
}

using Handler = ScriptedService::Handler;

// The handler receives a method call and returns whether it has dealt with it.
struct FailureCase {
    const char *name;
    Handler handler;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class QueryFailure : public ::testing::TestWithParam<FailureCase> {};

// Each failure is tried on a connection the query opens itself and on the caller's, so the handler
// must be able to answer more than once. The caller's connection has to survive the failed query.
TEST_P(QueryFailure, YieldsNull) {
    PrivateBus bus;
    ScriptedService service(bus, GetParam().handler);
    sorvel::bus callers = open_bus(bus.address());
    EXPECT_EQ(sorvel_get_devices(nullptr), nullptr);
    EXPECT_EQ(sorvel_get_devices(callers.get()), nullptr);
    EXPECT_GT(sd_bus_is_open(callers.get()), 0);
}

// Makes a handler that sends the same body to whatever call arrives. It captures fill by value
// because the handler lives on after this function has returned.
Handler answering(std::function<void(sd_bus_message *)> fill) {
    return [fill](sd_bus_message *call) {
        reply_to(call, fill);
        return true;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryFailure,
    ::testing::Values(FailureCase{"ErrorReply",
                                  [](sd_bus_message *call) {
                                      // An error reply carries no object list, and the query
                                      // reports it as null, like the other failures.
                                      sd_bus_reply_method_errorf(call, "org.example.Error.Broken",
                                                                 "no objects today");
                                      return true;
                                  }},
                      FailureCase{"NoSuchObject", [](sd_bus_message *) { return false; }},
                      FailureCase{"ReplyOfAnotherShape", answering([](sd_bus_message *reply) {
                                      // A lone string where the array of objects is expected: the
                                      // mismatch shows at the very first type.
                                      sd_bus_message_append(reply, "s", "objects");
                                  })},
                      FailureCase{"InterfacesOfAnotherShape", answering([](sd_bus_message *reply) {
                                      // The outer level is right, an array keyed by object path,
                                      // but the interface name maps to a string "x" instead of a
                                      // dictionary of properties. The mismatch lies one level
                                      // deeper than in the case before.
                                      sd_bus_message_append(reply, "a{oa{ss}}", 1, "/d", 1,
                                                            "com.velk.AudioDevice", "x");
                                  })}),
    [](const ::testing::TestParamInfo<FailureCase> &test) { return std::string(test.param.name); });

// The bus accepts the connection but nobody owns the service, so it is the call that fails; in the
// next test connecting itself does.
TEST(DeviceQuery, NoServiceOnTheBusYieldsNull) {
    PrivateBus bus;
    EXPECT_EQ(sorvel_get_devices(nullptr), nullptr);
}

TEST(DeviceQuery, NoSystemBusYieldsNull) {
    PrivateBus bus;
    // Set after the PrivateBus is built, as the path needs its folder; no socket of that name is
    // there.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.folder() + "/missing").c_str(), 1);
    EXPECT_EQ(sorvel_get_devices(nullptr), nullptr);
}

// Sorted keys make the text independent of the order in which members were added, so two lists can
// be compared as strings. json_dumps returns memory the caller must free, and the JSON value is
// released separately.
std::string json_text(sorvel_device **devices) {
    json_t *json = sorvel_parse_devices_to_json(devices);
    char *text = json_dumps(json, JSON_SORT_KEYS | JSON_INDENT(1));
    std::string result = text ? text : "";
    free(text);
    json_decref(json);
    return result;
}

// The document's device list as the JSON writer writes it.
std::string document_devices(const char *path) {
    json_error_t error;
    json_t *document = json_load_file(path, 0, &error);
    device_list devices(sorvel_parse_json_to_devices(document));
    // The document goes before the devices are written out, so the list has to own its strings
    // rather than point into the JSON.
    json_decref(document);
    return json_text(devices.get());
}

TEST(DeviceQuery, ReadsTheSimulatorsWholeConfigurationOnTheCallersConnection) {
    PrivateBus bus;
    Simulator sim(bus, "basic.json");
    sorvel::bus callers = open_bus(bus.address());
    device_list devices(sorvel_get_devices(callers.get()));
    // Stops here on a null list, so that the comparison below is between real trees.
    ASSERT_NE(devices.get(), nullptr);
    // Both sides start from the same file: the simulator serves it over the bus, and the library's
    // own JSON reader parses it directly. Going through one writer, they differ just where the bus
    // query lost or changed something.
    EXPECT_EQ(json_text(devices.get()), document_devices(SORVEL_FIXTURES_DIR "/sim/basic.json"));
    EXPECT_GT(sd_bus_is_open(callers.get()), 0);

    // The second query opens its own connection while the first list is still held, and must give
    // the same tree.
    device_list again(sorvel_get_devices(nullptr));
    EXPECT_EQ(json_text(again.get()), json_text(devices.get()));
}

} // namespace
} // namespace sorvel::test
