// sorvelctl apply against sorvel-sim: the writes it makes, its dry run and
// its verification, and the restore after a refused write.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

#include "tools/sorvelctl_fixture.h"

namespace sorvel::test {
namespace {

// Runs the sorvelctl commands against a simulated service and compares what they print with the
// writes the simulator recorded. The apply tests edit a device list, turn it into a document and
// hand it over as a file or on standard input. The simulator's state and write log carry over
// between runs within a test, so the order dry run, apply, apply again matters. The last test has
// one write of a set command refused and checks that the gain is back at its earlier value.
TEST_F(SorvelctlTest, ApplyMakesExactlyTheWritesTheDryRunListed) {
    std::string document = files.file(
        "evening.json", edited_document([](device_list &devices) {
            *channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->gain = -20;
            *channel_at(devices, "amp", true, "speaker", "analog", "bridged", "main")->mute = true;
            sorvel_device *dsp = devices.find("dsp");
            // The name is a heap C string held by a raw pointer, so the old one is freed before
            // the pointer is replaced, or it would leak.
            free(dsp->name);
            dsp->name = utils_new_str("Evening DSP");
            sorvel_connection *mic = find(view(dsp->inputs), "mic");
            free(mic->connection_type_selected);
            mic->connection_type_selected = utils_new_str("digital");
        }));

    Outcome dry_run = run({"apply", "--dry-run", document});
    ASSERT_EQ(dry_run.status, 0) << dry_run.err;
    std::vector<std::string> planned = listed_writes(dry_run.out);
    // The match is ordered, and the order is not that of the edits above: the dsp channel, its
    // connection and the device name all come before the amp channel, though the mute was edited
    // second.
    EXPECT_THAT(
        planned,
        ElementsAreArray({
            std::string(mic_left) + " com.velk.AudioChannel.Gain",
            std::string(
                "/com/velk/Sorvel/dsp/in_mic com.velk.AudioInputConnection.ConnectionTypeSelected"),
            std::string("/com/velk/Sorvel/dsp com.velk.AudioDevice.Name"),
            std::string(
                "/com/velk/Sorvel/amp/out_speaker/analog/bridged/main com.velk.AudioChannel.Mute"),
        }));
    EXPECT_THAT(dry_run.out,
                HasSubstr(std::string(mic_left) + " com.velk.AudioChannel.Gain: -6 -> -20\n"));
    EXPECT_THAT(dry_run.out, HasSubstr("\"Main DSP\" -> \"Evening DSP\"\n"));
    EXPECT_THAT(dry_run.out, HasSubstr("dry run: 4 writes, nothing written"));
    EXPECT_TRUE(sim.writes().empty());

    Outcome applied = run({"apply", document});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(made_writes(sim), planned);
    EXPECT_EQ(listed_writes(applied.out), planned);
    EXPECT_THAT(applied.out, HasSubstr("applied 4 writes"));

    // Without this the four writes of the first apply would still be in the log and the final
    // empty check would fail.
    sim.clear_writes();
    Outcome again = run({"apply", "--verify", document});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("nothing to change"));
    EXPECT_THAT(again.out, HasSubstr("verified"));
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(SorvelctlTest, ApplyReadsStandardInputAndVerifies) {
    std::string document = edited_document([](device_list &devices) {
        *channel_at(devices, "dsp", true, "line", "analog", "balanced", "right")->gain = 0;
    });
    Outcome result = run({"apply", "--verify", "-"}, document);
    ASSERT_EQ(result.status, 0) << result.err;
    // The document describes more than the edited channel, yet exactly one write is expected,
    // because values that already match are not sent.
    EXPECT_EQ(
        made_writes(sim),
        std::vector<std::string>{
            "/com/velk/Sorvel/dsp/out_line/analog/balanced/right com.velk.AudioChannel.Gain"});
    EXPECT_THAT(result.out, HasSubstr("verified: the service holds every value written"));
}

TEST_F(SorvelctlTest, ARefusedWriteFailsAndSaysTheEarlierValuesAreBack) {
    sim.refuse_write(mic_left, "com.velk.AudioChannel", "Mute",
                     "org.freedesktop.DBus.Error.AccessDenied", "mute is locked");
    Outcome result = run({"set", mic_left_selector, "gain=-30", "mute=true"});
    EXPECT_EQ(result.status, 1);
    expect_one_error_line(result);
    EXPECT_THAT(result.err, HasSubstr("refused a write"));
    EXPECT_THAT(result.err, HasSubstr("earlier values were put back"));
    // Reads the devices after the failed command, so the check sees -6 restored rather than the
    // requested -30.
    device_list devices = device_list::read();
    EXPECT_EQ(*channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->gain, -6);
}

} // namespace
} // namespace sorvel::test
