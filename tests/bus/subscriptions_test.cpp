// Property-change subscriptions against sorvel-sim's signals and scripted ones.
#include <gtest/gtest.h>

#include <sorvel/sorvel.h>

#include "src/handles/handles.h"
#include "bus_test_util.h"
#include "support/bus_fixture.h"
#include "support/log_capture.h"

namespace sorvel::test {
namespace {

using Strings = std::vector<std::string>;

// left lies below mic in the object tree. The tests use mic as the path of a connection and left
// as the path of a channel.
constexpr const char *mic = "/com/velk/Sorvel/dsp/in_mic";
constexpr const char *left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";

// Every callback as "path: Name=s<text> Gain=i<int> Mute=b<int>", in order.
void record(const char *path, const sorvel_property *properties, void *user_data) {
    // Building a std::string from a null pointer is undefined, so a null path is spelled out
    // instead.
    std::string call = std::string(path ? path : "(null)") + ":";
    // The list ends at the entry whose name is null. An empty list therefore still records a call,
    // as the path followed by a bare colon.
    for (; properties->name; ++properties) {
        std::string name = properties->name;
        call += " " + name + "=";
        // The name alone decides which member of value is read. A name not listed here is read as
        // text, so a new integer or boolean property needs its own branch.
        if (name == "Gain")
            call += "i" + std::to_string(properties->value.i);
        else if (name == "Mute" || name == "Enabled")
            call += "b" + std::to_string(properties->value.b);
        else
            call += "s" + std::string(properties->value.s);
    }
    // user_data must be the Strings passed at subscription, and it is written to on each call, so
    // it has to outlive the subscription. The tests declare it first, which makes it the later one
    // to be destroyed.
    static_cast<Strings *>(user_data)->push_back(call);
}

// Only object_path is filled in, and the record is gone when this returns, so the tests rely on a
// subscription that needs neither the other fields nor the record itself later.
sorvel::handles::c_subscription subscribe_channel(sd_bus *bus, const char *path, Strings &calls) {
    sorvel_channel channel{};
    channel.object_path = const_cast<char *>(path);
    return sorvel::handles::c_subscription(sorvel_sub_channel_props(bus, &channel, record, &calls));
}

sorvel::handles::c_subscription subscribe_connection(sd_bus *bus, const char *path,
                                                     Strings &calls) {
    sorvel_connection connection{};
    // path may be null here; ARecordWithoutPathHearsEveryObject uses that to subscribe without
    // naming an object.
    connection.object_path = const_cast<char *>(path);
    return sorvel::handles::c_subscription(
        sorvel_sub_connection_props(bus, &connection, record, &calls));
}

class Subscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = std::make_unique<Simulator>(bus_, "basic.json");
        client_ = open_bus(bus_.address());
    }

    // Sends a last notification on path, which channel subscriptions hear as
    // its "Gain" and connection subscriptions as its "Name", and processes
    // until it arrives: every signal before it has then been handled.
    void settle(const char *path, Strings &calls) {
        // One body serves both kinds of subscription because each skips the name it does not know:
        // a channel records "Gain=i99", a connection "Name=send".
        sim_->emit_properties_changed(path, "com.velk.AudioChannel",
                                      {{"Gain", int32_t{99}}, {"Name", std::string("end")}});
        // "Name=send" is the text tag s followed by "end". A test must not send a gain of 99 or a
        // name "end" itself before settling, or the wait could stop at that call instead of the
        // marker.
        auto is_last = [&] {
            return !calls.empty() &&
                   (calls.back().ends_with("Gain=i99") || calls.back().ends_with("Name=send"));
        };
        // On a timeout this returns from settle only, before pop_back could touch an empty list;
        // the calling test goes on to its own comparisons.
        ASSERT_TRUE(process_until(client_.get(), is_last));
        // The marker is dropped so that calls holds just what the test itself caused.
        calls.pop_back();
    }

    // Members are destroyed in reverse order: the client goes first, then the simulator, and the
    // bus both are connected to goes last.
    PrivateBus bus_;
    std::unique_ptr<Simulator> sim_;
    sorvel::bus client_;
};

struct NotificationCase {
    const char *name;
    bool channel; // else a connection subscription
    // A vector of pairs, not a map, because the cases depend on the order of entries and on
    // repeated names.
    std::vector<std::pair<std::string, Value>> changed;
    Strings invalidated;
    // The whole record of calls. An empty list means the callback never ran, whereas a path with a
    // bare colon means it ran with no properties.
    Strings expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const NotificationCase &c, std::ostream *os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Notification : public Subscriptions,
                     public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(Notification, ReachesTheCallbackAsExpected) {
    const NotificationCase &c = GetParam();
    const char *path = c.channel ? left : mic;
    Strings calls;
    sorvel::handles::c_subscription subscription =
        c.channel ? subscribe_channel(client_.get(), path, calls)
                  : subscribe_connection(client_.get(), path, calls);
    ASSERT_NE(subscription.get(), nullptr);
    sim_->emit_properties_changed(
        path, c.channel ? "com.velk.AudioChannel" : "com.velk.AudioInputConnection", c.changed,
        c.invalidated);
    // Cases that expect no call have nothing to wait for. The marker's arrival is what shows that
    // the notification was handled and stayed silent.
    settle(path, calls);
    EXPECT_EQ(calls, c.expected);
}

// One wrongly typed known property discards the whole notification: a valid Mute before an
// unsigned Gain is not reported either. Unknown names are skipped whatever their type, as with
// Level. With repeats a channel's list takes three entries, so Gain 1, Mute false, Gain 2, Mute
// true loses the last one; a fourth entry of the wrong type still suppresses the call.
INSTANTIATE_TEST_SUITE_P(
    Cases, Notification,
    ::testing::Values(
        NotificationCase{"GainAndMuteInNotificationOrder",
                         true,
                         {{"Mute", true}, {"Gain", int32_t{-4}}},
                         {},
                         {std::string(left) + ": Mute=b1 Gain=i-4"}},
        NotificationCase{"UnrecognisedOnlyGivesAnEmptyList",
                         true,
                         {{"Name", std::string("x")}, {"Level", uint32_t{3}}},
                         {},
                         {std::string(left) + ":"}},
        NotificationCase{
            "InvalidatedOnlyGivesAnEmptyList", true, {}, {"Gain"}, {std::string(left) + ":"}},
        NotificationCase{
            "WrongTypeOfGainCallsNothing", true, {{"Mute", true}, {"Gain", uint32_t{4}}}, {}, {}},
        NotificationCase{
            "RepeatedEntriesKeepTheFirstThatFit",
            true,
            {{"Gain", int32_t{1}}, {"Mute", false}, {"Gain", int32_t{2}}, {"Mute", true}},
            {},
            {std::string(left) + ": Gain=i1 Mute=b0 Gain=i2"}},
        NotificationCase{"EntriesPastTheListAreStillTypeChecked",
                         true,
                         {{"Gain", int32_t{1}},
                          {"Mute", false},
                          {"Gain", int32_t{2}},
                          {"Gain", std::string("3")}},
                         {},
                         {}},
        NotificationCase{"ConnectionName",
                         false,
                         {{"Name", std::string("Voice")}},
                         {},
                         {std::string(mic) + ": Name=sVoice"}},
        NotificationCase{
            "ConnectionAllThree",
            false,
            {{"Enabled", false},
             {"Gain", int32_t{1}},
             {"ConnectionTypeSelected", std::string("digital")},
             {"Name", std::string("n")}},
            {},
            {std::string(mic) + ": Enabled=b0 ConnectionTypeSelected=sdigital Name=sn"}},
        NotificationCase{
            "ConnectionWrongTypeOfEnabled", false, {{"Enabled", std::string("yes")}}, {}, {}}),
    [](const ::testing::TestParamInfo<NotificationCase> &test) {
        // GoogleTest accepts only letters, digits and underscores in these suffixes and needs them
        // unique, which binds the name field of each case.
        return std::string(test.param.name);
    });

TEST_F(Subscriptions, AnAcceptedWriteIsReported) {
    Strings calls;
    sorvel::handles::c_subscription subscription = subscribe_channel(client_.get(), left, calls);
    // The array belongs to the test until it is freed below. The first entry at each level has to
    // be the channel at left, since the expected call names that path.
    sorvel_device **devices = sorvel_get_devices(nullptr);
    ASSERT_NE(devices, nullptr);
    *devices[0]->inputs[0]->connection_types[0]->signaling_types[0]->channels[0]->gain = 7;
    // EXPECT rather than ASSERT, so that the devices are still freed when the write is refused.
    EXPECT_TRUE(sorvel_set_devices(devices, nullptr));
    sorvel_device_free_devices(devices);
    ASSERT_TRUE(process_until(client_.get(), [&] { return !calls.empty(); }));
    EXPECT_EQ(calls, Strings{std::string(left) + ": Gain=i7"});
}

TEST_F(Subscriptions, ReleasingOneOfTwoLeavesTheOther) {
    Strings first, second;
    sorvel::handles::c_subscription one = subscribe_channel(client_.get(), left, first);
    sorvel::handles::c_subscription two = subscribe_channel(client_.get(), left, second);
    sim_->emit_properties_changed(left, "com.velk.AudioChannel", {{"Gain", int32_t{1}}});
    // Both must have heard the first change before one is released; otherwise an empty first could
    // not be told from a late delivery.
    ASSERT_TRUE(
        process_until(client_.get(), [&] { return first.size() == 1 && second.size() == 1; }));

    one.reset();
    sim_->emit_properties_changed(left, "com.velk.AudioChannel", {{"Gain", int32_t{2}}});
    // Settling on the remaining subscription shows that Gain 2 has been processed, so a call to
    // the released one would be in first by now.
    settle(left, second);
    EXPECT_EQ(first, Strings{std::string(left) + ": Gain=i1"});
    EXPECT_EQ(second, (Strings{std::string(left) + ": Gain=i1", std::string(left) + ": Gain=i2"}));
    // Releasing null has no result to compare; the check is that the call returns.
    sorvel_free_subscription(nullptr);
}

TEST_F(Subscriptions, ARecordWithoutPathHearsEveryObject) {
    Strings calls;
    sorvel::handles::c_subscription subscription =
        subscribe_connection(client_.get(), nullptr, calls);
    sim_->emit_properties_changed(mic, "com.velk.AudioInputConnection",
                                  {{"Name", std::string("a")}});
    // Sent for a channel's path and interface, yet still read as a connection's "Name", because
    // the subscription names no object.
    sim_->emit_properties_changed(left, "com.velk.AudioChannel", {{"Name", std::string("b")}});
    ASSERT_TRUE(process_until(client_.get(), [&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (Strings{std::string(mic) + ": Name=sa", std::string(left) + ": Name=sb"}));
}

// ---- Only the owner of the service's name is heard ------------------------

std::string unique_name(sd_bus *bus) {
    const char *name = nullptr;
    // Throws because the ASSERT macros work only in functions returning void.
    if (sd_bus_get_unique_name(bus, &name) < 0)
        throw std::runtime_error("a connection without a unique name");
    // The connection owns the characters; the returned std::string is a copy that does not depend
    // on it.
    return name;
}

// A notification that channel subscriptions hear as its "Gain" and
// connection subscriptions as its "Name".
std::function<void(sd_bus_message *)> notification(int32_t gain) {
    // gain is captured by value because the returned function runs after this call has ended.
    return [gain](sd_bus_message *m) {
        // The 2 counts the dictionary entries, each given as key, variant type and value; the
        // closing 0 is the length of the empty string array.
        ASSERT_GE(sd_bus_message_append(m, "sa{sv}as", "com.velk.AudioChannel", 2, "Gain", "i",
                                        gain, "Name", "s", "spoof", 0),
                  0);
    };
}

// The bus daemon's announcement that new_owner took the service's name.
std::function<void(sd_bus_message *)> owner_changed(const std::string &old_owner,
                                                    const std::string &new_owner) {
    // Capturing by value copies the strings behind the references. This matters for
    // owner_changed("", spoofer_name), where the empty old owner is a temporary that dies before
    // the function is used.
    return [=](sd_bus_message *m) {
        ASSERT_GE(sd_bus_message_append(m, "sss", "com.velk.Sorvel", old_owner.c_str(),
                                        new_owner.c_str()),
                  0);
    };
}

// Broadcast and addressed to the subscriber, forged notifications and a forged
// hand-over of the service's name to their sender: none reaches a callback,
// and the service is still heard after them.
TEST_F(Subscriptions, SignalsOfAnyoneElseReachNoCallback) {
    Strings channel_calls, connection_calls;
    sorvel::handles::c_subscription channel = subscribe_channel(client_.get(), left, channel_calls);
    sorvel::handles::c_subscription connection =
        subscribe_connection(client_.get(), mic, connection_calls);
    ASSERT_NE(channel.get(), nullptr);
    ASSERT_NE(connection.get(), nullptr);

    sorvel::bus spoofer = open_bus(bus_.address());
    const std::string spoofer_name = unique_name(spoofer.get());
    // The empty destination stands for a broadcast, the client's unique name for a signal sent
    // straight to it.
    for (const std::string &destination : {std::string(), unique_name(client_.get())}) {
        SCOPED_TRACE(destination.empty() ? "broadcast" : "addressed to the subscriber");
        for (const char *path : {left, mic})
            send_signal(spoofer.get(), path, properties_interface, "PropertiesChanged",
                        notification(24), destination);
        // If this hand-over were believed, the spoofer would count as the owner and the
        // notifications with gain 25 that follow would be reported. Those with 24 test the state
        // before it.
        send_signal(spoofer.get(), "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameOwnerChanged", owner_changed("", spoofer_name), destination);
        for (const char *path : {left, mic})
            send_signal(spoofer.get(), path, properties_interface, "PropertiesChanged",
                        notification(25), destination);
    }
    // Each subscription has its own list and path, so each needs its own marker.
    settle(left, channel_calls);
    settle(mic, connection_calls);
    EXPECT_EQ(channel_calls, Strings{});
    EXPECT_EQ(connection_calls, Strings{});
}

TEST_F(Subscriptions, ARestartedServiceIsHeardUnderItsNewName) {
    Strings calls;
    sorvel::handles::c_subscription subscription = subscribe_channel(client_.get(), left, calls);
    ASSERT_NE(subscription.get(), nullptr);
    // The old simulator is destroyed first. Assigning directly would construct the new one while
    // the old one still existed, since the right-hand side is evaluated before the old object is
    // released.
    sim_.reset();
    sim_ = std::make_unique<Simulator>(bus_, "basic.json");
    sim_->emit_properties_changed(left, "com.velk.AudioChannel", {{"Gain", int32_t{3}}});
    settle(left, calls);
    EXPECT_EQ(calls, Strings{std::string(left) + ": Gain=i3"});
}

// Does not use the Subscriptions fixture, whose SetUp starts the simulator before a test can
// subscribe.
TEST(SubscriptionOwner, ASubscriptionMadeBeforeTheServiceRunsHearsItOnceItDoes) {
    PrivateBus bus;
    sorvel::bus client = open_bus(bus.address());
    Strings calls;
    LogCapture log;
    sorvel::handles::c_subscription subscription = subscribe_channel(client.get(), left, calls);
    ASSERT_NE(subscription.get(), nullptr);
    // A service that is not running yet is no error: the subscription is made and nothing is
    // logged.
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});

    sorvel::bus spoofer = open_bus(bus.address());
    // Sent while nobody owns the service's name. Were it accepted, Gain=i24 would come first in
    // calls and the comparison at the end would fail.
    send_signal(spoofer.get(), left, properties_interface, "PropertiesChanged", notification(24),
                unique_name(client.get()));
    Simulator sim(bus, "basic.json");
    sim.emit_properties_changed(left, "com.velk.AudioChannel", {{"Gain", int32_t{5}}});
    ASSERT_TRUE(process_until(client.get(), [&] { return !calls.empty(); }));
    EXPECT_EQ(calls, Strings{std::string(left) + ": Gain=i5"});
}

// Signals addressed to the subscriber pass every match rule: once the first
// service gave its name up, only the one that took it is heard.
TEST(SubscriptionOwner, AFormerOwnerIsNotHeard) {
    PrivateBus bus;
    auto answer_nothing = [](sd_bus_message *) { return false; };
    ScriptedService first(bus, answer_nothing);
    sorvel::bus client = open_bus(bus.address());
    const std::string client_name = unique_name(client.get());
    Strings calls;
    sorvel::handles::c_subscription subscription = subscribe_channel(client.get(), left, calls);
    ASSERT_NE(subscription.get(), nullptr);
    // The signal goes out on the given service's own connection, so the two services differ to the
    // client only by sender and gain.
    auto send_from = [&](ScriptedService &service, int32_t gain) {
        service.run([&](sd_bus *b) {
            send_signal(b, left, properties_interface, "PropertiesChanged", notification(gain),
                        client_name);
        });
    };

    send_from(first, 1);
    // The name is given up before the second service is constructed, so that it is free to be
    // taken.
    first.run([](sd_bus *b) { ASSERT_GE(sd_bus_release_name(b, "com.velk.Sorvel"), 0); });
    ScriptedService second(bus, answer_nothing);
    send_from(first, 2);
    send_from(second, 3);
    // Had the former owner been heard, the second call would be Gain=i2 and the comparison would
    // fail, so waiting for two calls is enough.
    ASSERT_TRUE(process_until(client.get(), [&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (Strings{std::string(left) + ": Gain=i1", std::string(left) + ": Gain=i3"}));
}

TEST(SubscriptionFailure, ClosedConnectionIsLoggedAndYieldsNull) {
    PrivateBus bus;
    sorvel::bus client = open_bus(bus.address());
    // Closing ends the connection but leaves the handle itself valid, so it can still be passed to
    // the subscribe call and released afterwards.
    sd_bus_close(client.get());
    Strings calls;
    LogCapture log;
    EXPECT_EQ(subscribe_channel(client.get(), left, calls).get(), nullptr);
    // Compares the whole log, so a second message about the same failure would fail the test too.
    EXPECT_EQ(log.entries(), (std::vector<LogEntry>{{7, "Unable to subscribe to dbus signal"}}));
}

// Signals the simulator cannot send: each is unreadable, so only the
// well-formed notification sent after it reaches the callback.
struct MalformedCase {
    const char *name;
    // Appends the signal's arguments; returning void lets the bodies use ASSERT.
    std::function<void(sd_bus_message *)> body;
};

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

class MalformedSignal : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSignal, CallsNothing) {
    PrivateBus bus;
    ScriptedService service(bus, [](sd_bus_message *) { return false; });
    sorvel::bus client = open_bus(bus.address());
    Strings calls;
    sorvel::handles::c_subscription subscription = subscribe_channel(client.get(), left, calls);
    ASSERT_NE(subscription.get(), nullptr);

    // Both signals leave on one connection and D-Bus keeps their order, so once gain 5 arrives the
    // malformed one has already been dealt with.
    service.emit(left, properties_interface, "PropertiesChanged", GetParam().body);
    service.emit(left, properties_interface, "PropertiesChanged",
                 [](sd_bus_message *m) { append_gain_change(m, 5); });
    ASSERT_TRUE(process_until(client.get(), [&] { return !calls.empty(); }));
    EXPECT_EQ(calls, Strings{std::string(left) + ": Gain=i5"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSignal,
    ::testing::Values(
        MalformedCase{"WithoutTrailingStringArray",
                      [](sd_bus_message *m) {
                          // The Gain entry itself is well formed. The missing last argument must
                          // discard it, or Gain=i1 would be recorded ahead of Gain=i5.
                          ASSERT_GE(sd_bus_message_append(m, "sa{sv}", "com.velk.AudioChannel", 1,
                                                          "Gain", "i", 1),
                                    0);
                      }},
        MalformedCase{"AnotherBody",
                      [](sd_bus_message *m) { ASSERT_GE(sd_bus_message_append(m, "i", 1), 0); }},
        MalformedCase{"EmptyBody", [](sd_bus_message *) {}},
        MalformedCase{"DictionaryOfAnotherType",
                      [](sd_bus_message *m) {
                          // The values are plain strings instead of variants, so the arguments
                          // match in number but not in type.
                          ASSERT_GE(sd_bus_message_append(m, "sa{ss}as", "com.velk.AudioChannel", 1,
                                                          "Gain", "1", 0),
                                    0);
                      }}),
    [](const ::testing::TestParamInfo<MalformedCase> &test) {
        return std::string(test.param.name);
    });

} // namespace
} // namespace sorvel::test
