// sorvelctl watch against sorvel-sim's signals: one line per notification,
// from the service only, and a clean end.
#include <csignal>
#include <stdexcept>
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
    // A key that comes twice is printed once, where it came first, with its last value.
    sim.emit_properties_changed("/com/velk/Sorvel/amp/out_speaker",
                                "com.velk.AudioOutputConnection",
                                {{"Enabled", true},
                                 {"Name", std::string("Stage \"A\"\t/1\x01")},
                                 {"Volume", int32_t{3}},
                                 {"Enabled", false}});
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(), "{\"object_path\":\"/com/velk/Sorvel/amp/out_speaker\","
                           "\"properties\":{\"enabled\":false,"
                           "\"name\":\"Stage \\\"A\\\"\\t/1\\u0001\"}}\n");
}

// The voluntary context switches of process pid so far.
std::string voluntary_switches(pid_t pid) {
    for (const std::string &line : lines_of(read_file("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return line;
    throw std::runtime_error("no voluntary_ctxt_switches in /proc/PID/status");
}

// Its output a file, not a terminal: each line is there while the watch
// sleeps, which it does without waking, until SIGTERM ends it.
TEST_F(SorvelctlTest, WatchFlushesWhenIdleSleepsAndEndsCleanlyOnSigterm) {
    Sorvelctl watch({"watch", "channel", mic_left_selector});
    ASSERT_TRUE(watch.wait_for_stderr("watching")) << watch.err();
    sim.emit_properties_changed(mic_left, "com.velk.AudioChannel", {{"Gain", int32_t{-3}}});
    const std::string line =
        std::string("{\"object_path\":\"") + mic_left + "\",\"properties\":{\"gain\":-3}}\n";
    ASSERT_TRUE(watch.wait_for_stdout(line)) << watch.out();
    const std::string idle = voluntary_switches(watch.pid());
    sleep(1);
    EXPECT_EQ(voluntary_switches(watch.pid()), idle);
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_EQ(watch.out(), line);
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
