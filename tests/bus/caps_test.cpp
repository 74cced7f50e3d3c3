// The capability query against sorvel-sim and against scripted replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sorvel/sorvel.hpp>

#include "bus_test_util.h"
#include "support/bus_fixture.h"

namespace sorvel::test {
namespace {

// Read from the inside out: "sasai" is a signaling type with its id, strings and integers; each
// "sa(...)" around it adds the id and child array of a connection type, then of a connection. A
// device is its id followed by two such connection arrays, inputs before outputs.
constexpr const char *devices_signature = "a(sa(sa(sa(sasai)))a(sa(sa(sasai))))";

TEST(CapabilityQuery, ReadsTheSimulatorsCapabilitiesInOrder) {
    PrivateBus bus;
    Simulator sim(bus, "basic.json");
    sorvel::bus callers = open_bus(bus.address());
    capability_list caps(sorvel_get_devices_caps(callers.get()));
    EXPECT_EQ(
        describe(caps.get()),
        "dsp "
        "in(mic(analog(balanced[phantom,none|-60,12],unbalanced[|-60,0]),digital(aes3[48000,96000|]"
        "))) "
        "out(line(analog(balanced[|-60,6]))); "
        "amp in(aux(analog(unbalanced[|-40,0]))) out(speaker(analog(bridged[class-d|0,24])))");
    // The query borrows the caller's connection and must leave it open.
    EXPECT_GT(sd_bus_is_open(callers.get()), 0);

    // Without a connection the query has to reach the bus by itself, and must read the same list.
    capability_list own(sorvel_get_devices_caps(nullptr));
    EXPECT_EQ(describe(own.get()), describe(caps.get()));
}

// One scripted reply: fill appends the body and returns a negative value on failure, as sd-bus
// calls do; expected is the text from describe.
struct CapsCase {
    const char *name;
    std::function<int(sd_bus_message *reply)> fill;
    const char *expected;
};

// GoogleTest finds this by its name and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const CapsCase &c, std::ostream *os) { *os << c.name; }

// 20 devices, the first with one signaling type of 20 strings and 20
// integers: more entries than any list starts with room for.
int append_long_lists(sd_bus_message *m) {
    // An array is opened with its element type, parentheses included, while a struct ('r') is
    // opened with its members alone. From here on r carries the first error, and each later step
    // is skipped once it is negative.
    int r = sd_bus_message_open_container(m, 'a', "(sa(sa(sa(sasai)))a(sa(sa(sasai))))");
    for (int d = 0; r >= 0 && d < 20; ++d) {
        r = sd_bus_message_open_container(m, 'r', "sa(sa(sa(sasai)))a(sa(sa(sasai)))");
        if (r >= 0)
            r = sd_bus_message_append(m, "s", ("d" + std::to_string(d)).c_str());
        // Devices after the first get two arrays of count 0, so they show as a bare id such as
        // "d1".
        if (r >= 0 && d > 0)
            r = sd_bus_message_append(m, "a(sa(sa(sasai)))a(sa(sa(sasai)))", 0, 0);
        if (r >= 0 && d == 0) {
            // Into inputs "i", connection type "t", signaling type "s".
            const char *containers[][2] = {
                {"a", "(sa(sa(sasai)))"}, {"r", "sa(sa(sasai))"}, {"s", "i"},
                {"a", "(sa(sasai))"},     {"r", "sa(sasai)"},     {"s", "t"},
                {"a", "(sasai)"},         {"r", "sasai"},         {"s", "s"}};
            // Rows "a" and "r" open a container and leave it open; a row "s" writes its second
            // entry as the id at that depth.
            for (const auto &[type, contents] : containers)
                if (r >= 0)
                    r = type[0] == 's' ? sd_bus_message_append(m, "s", contents)
                                       : sd_bus_message_open_container(m, type[0], contents);
            if (r >= 0)
                r = sd_bus_message_open_container(m, 'a', "s");
            for (int k = 0; r >= 0 && k < 20; ++k)
                r = sd_bus_message_append(m, "s", ("x" + std::to_string(k)).c_str());
            // The strings and the integers are neighbours within the signaling type, so the first
            // array has to be closed before the second is opened.
            if (r >= 0)
                r = sd_bus_message_close_container(m);
            if (r >= 0)
                r = sd_bus_message_open_container(m, 'a', "i");
            for (int k = 0; r >= 0 && k < 20; ++k)
                r = sd_bus_message_append(m, "i", k);
            // Seven containers are open below the device: an array and a struct for each of the
            // three levels, plus the integer array. Closing them leads back to the device struct,
            // where the empty output array comes next.
            for (int open = 7; r >= 0 && open > 0; --open)
                r = sd_bus_message_close_container(m);
            if (r >= 0)
                r = sd_bus_message_append(m, "a(sa(sa(sasai)))", 0);
        }
        if (r >= 0)
            r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

class CapsReply : public ::testing::TestWithParam<CapsCase> {};

TEST_P(CapsReply, BuildsTheList) {
    PrivateBus bus;
    // The handler holds its own copy of fill and answers just the capability call; for other calls
    // it returns false.
    ScriptedService service(bus, [fill = GetParam().fill](sd_bus_message *call) {
        if (!is_call(call, "/com/velk/Sorvel/Device", "com.velk.Sorvel.Devices",
                     "GetDevicesCapabilities"))
            return false;
        // A reply that could not be built must fail the test here, since some cases expect "NULL"
        // and would otherwise pass for the wrong reason. ASSERT_GE needs a function returning
        // void, which this lambda is.
        reply_to(call, [&fill](sd_bus_message *reply) { ASSERT_GE(fill(reply), 0); });
        return true;
    });
    sorvel::bus callers = open_bus(bus.address());
    capability_list caps(sorvel_get_devices_caps(callers.get()));
    EXPECT_EQ(describe(caps.get()), GetParam().expected);
    EXPECT_GT(sd_bus_is_open(callers.get()), 0);
}

// Arguments after a signature follow it in order, with a count before the elements of each array.
// The last argument names each test after its case, so the names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapsReply,
    ::testing::Values(
        CapsCase{"NoDevice",
                 [](sd_bus_message *m) { return sd_bus_message_append(m, devices_signature, 0); },
                 "NULL"},
        CapsCase{"DeviceWithEmptyArrays",
                 [](sd_bus_message *m) {
                     // One device "d" with 0 inputs and 0 outputs: empty connection arrays come
                     // back as absent, hence no "in()" in the expected text.
                     return sd_bus_message_append(m, devices_signature, 1, "d", 0, 0);
                 },
                 "d"},
        CapsCase{"EmptyLevelsStayAbsent",
                 [](sd_bus_message *m) {
                     // The input "i" has a type "t" without signaling types, and the output "o"
                     // has no types; neither gets parentheses.
                     return sd_bus_message_append(m, devices_signature, 1, "d", 1, "i", 1, "t", 0,
                                                  1, "o", 0);
                 },
                 "d in(i(t)) out(o)"},
        CapsCase{"EmptyStringAndIntListsArePresent",
                 [](sd_bus_message *m) {
                     // The zeros are the strings, the integers and the outputs. The two value
                     // lists stay present when empty, unlike the levels above them.
                     return sd_bus_message_append(m, devices_signature, 1, "d", 1, "i", 1, "t", 1,
                                                  "s", 0, 0, 0);
                 },
                 "d in(i(t(s[|])))"},
        CapsCase{"OrderAndDuplicatesAreKept",
                 [](sd_bus_message *m) {
                     // Device "a" has 0 inputs and one output, whose type holds "y" with 2 strings
                     // and 3 integers and "z" with none. The ids and values are unsorted and "b"
                     // comes twice, so sorting or merging would show.
                     return sd_bus_message_append(m, devices_signature, 3, "b", 0, 0, "a", 0, 1,
                                                  "o", 1, "t", 2, "y", 2, "x", "w", 3, 3, -1, 2,
                                                  "z", 0, 0, "b", 0, 0);
                 },
                 "b; a out(o(t(y[x,w|3,-1,2],z[|]))); b"},
        CapsCase{
            "LongListsKeepTheirOrder", append_long_lists,
            "d0 in(i(t(s[x0,x1,x2,x3,x4,x5,x6,x7,x8,x9,x10,x11,x12,x13,x14,x15,x16,x17,x18,x19|"
            "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]))); d1; d2; d3; d4; d5; d6; d7; "
            "d8; d9; "
            "d10; d11; d12; d13; d14; d15; d16; d17; d18; d19"},
        CapsCase{"AnotherSignature",
                 [](sd_bus_message *m) {
                     // The inputs end in "sasas" instead of "sasai". Both devices have empty
                     // arrays, so the signature is all that tells this reply from a valid one.
                     return sd_bus_message_append(m, "a(sa(sa(sa(sasas)))a(sa(sa(sasai))))", 2, "a",
                                                  0, 0, "b", 0, 0);
                 },
                 "NULL"},
        CapsCase{"NotAnArray",
                 [](sd_bus_message *m) { return sd_bus_message_append(m, "s", "devices"); },
                 "NULL"}),
    [](const ::testing::TestParamInfo<CapsCase> &test) { return std::string(test.param.name); });

TEST(CapabilityQuery, ErrorReplyOrNoServiceYieldsNull) {
    PrivateBus bus;
    // Runs before the service exists, so nobody on the bus can answer.
    EXPECT_EQ(sorvel_get_devices_caps(nullptr), nullptr);
    ScriptedService service(bus, [](sd_bus_message *call) {
        sd_bus_reply_method_errorf(call, "org.example.Error.Broken", "no capabilities");
        return true;
    });
    sorvel::bus callers = open_bus(bus.address());
    EXPECT_EQ(sorvel_get_devices_caps(callers.get()), nullptr);
    EXPECT_GT(sd_bus_is_open(callers.get()), 0);
}

TEST(CapabilityQuery, NoSystemBusYieldsNull) {
    PrivateBus bus;
    // Points at a socket that is not there; the final 1 replaces a value already set.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.folder() + "/missing").c_str(), 1);
    EXPECT_EQ(sorvel_get_devices_caps(nullptr), nullptr);
}

} // namespace
} // namespace sorvel::test
