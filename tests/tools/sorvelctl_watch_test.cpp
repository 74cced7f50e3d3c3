// sorvelctl watch against sorvel-sim's signals: one line per notification,
// from the service only, and a clean end.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

#include "tools/sorvelctl_fixture.h"

namespace sorvel::test {
namespace {

TEST_F(SorvelctlTest, WatchChannelPrintsOneLinePerNotification) {
    Sorvelctl watch({"watch", "channel", mic_left_selector, "--count", "2"});
    ASSERT_TRUE(watch.wait_for_stderr("watching")) << watch.err();

    sim.emit_properties_changed(mic_left, "com.velk.AudioChannel",
                                {{"Gain", int32_t{-3}}, {"Mute", true}});
    // A write the service accepts is announced by the service itself.
    ASSERT_EQ(run({"set", mic_left_selector, "gain=-4"}).status, 0);

    ASSERT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_THAT(lines_of(watch.out()),
                ElementsAreArray({std::string("{\"object_path\":\"") + mic_left +
                                      "\",\"properties\":{\"gain\":-3,\"mute\":true}}",
                                  std::string("{\"object_path\":\"") + mic_left +
                                      "\",\"properties\":{\"gain\":-4}}"}));
}

TEST_F(SorvelctlTest, WatchConnectionReportsItsPropertiesAndLeavesOthersOut) {
    Sorvelctl watch({"watch", "connection", "amp/out:speaker", "--count", "1"});
    ASSERT_TRUE(watch.wait_for_stderr("watching")) << watch.err();
    sim.emit_properties_changed(
        "/com/velk/Sorvel/amp/out_speaker", "com.velk.AudioOutputConnection",
        {{"Name", std::string("Stage")}, {"Volume", int32_t{3}}, {"Enabled", false}});
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(), "{\"object_path\":\"/com/velk/Sorvel/amp/out_speaker\","
                           "\"properties\":{\"name\":\"Stage\",\"enabled\":false}}\n");
}

TEST_F(SorvelctlTest, WatchEndsCleanlyOnSigterm) {
    Sorvelctl watch({"watch", "channel", mic_left_selector});
    ASSERT_TRUE(watch.wait_for_stderr("watching")) << watch.err();
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(), "");
}

TEST_F(SorvelctlTest, WatchPrintsNothingForSignalsOfAnyoneElse) {
    Sorvelctl watch({"watch", "channel", mic_left_selector, "--count", "1"});
    ASSERT_TRUE(watch.wait_for_stderr("watching")) << watch.err();
    sorvel::bus spoofer = open_bus(bus.address());
    std::vector<std::string> destinations = connections_of(spoofer.get(), watch.pid());
    ASSERT_FALSE(destinations.empty());
    destinations.push_back(""); // and to everyone
    for (const std::string &destination : destinations)
        send_signal(
            spoofer.get(), mic_left, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            [](sd_bus_message *m) { append_gain_change(m, 24); }, destination);
    sim.emit_properties_changed(mic_left, "com.velk.AudioChannel", {{"Gain", int32_t{-3}}});
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(),
              std::string("{\"object_path\":\"") + mic_left + "\",\"properties\":{\"gain\":-3}}\n");
}

} // namespace
} // namespace sorvel::test
