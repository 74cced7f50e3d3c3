// sorvelctl set against sorvel-sim: the one value it writes of the selected
// record, and how write lines show text.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

#include "tools/sorvelctl_fixture.h"

namespace sorvel::test {
namespace {

// Each row needs at least two arguments, the selector and then the setting, because the loop's
// trace line reads both by index.
struct SetCase {
    std::vector<std::string> arguments;
    std::string write; // "PATH INTERFACE.PROPERTY"
    // What the simulator must have recorded. Rows with text build a std::string, since a bare
    // literal is a character array.
    Value value;
};

TEST_F(SorvelctlTest, SetWritesTheOneValueOfTheSelectedRecord) {
    const SetCase cases[] = {
        {{mic_left_selector, "gain=-20"},
         std::string(mic_left) + " com.velk.AudioChannel.Gain",
         int32_t{-20}},
        {{"dsp/in:mic/analog/balanced/right", "mute=true"},
         "/com/velk/Sorvel/dsp/in_mic/analog/balanced/right com.velk.AudioChannel.Mute",
         true},
        {{"dsp/in:mic/analog/balanced", "power_type=none"},
         "/com/velk/Sorvel/dsp/in_mic/analog/balanced com.velk.AudioPower.PowerType",
         std::string("none")},
        {{"dsp/in:mic/analog", "signaling_type_selected=unbalanced"},
         "/com/velk/Sorvel/dsp/in_mic/analog com.velk.AudioConnectionType.SignalingTypeSelected",
         std::string("unbalanced")},
        {{"dsp/in:mic", "connection_type_selected=digital"},
         "/com/velk/Sorvel/dsp/in_mic com.velk.AudioInputConnection.ConnectionTypeSelected",
         std::string("digital")},
        {{"dsp/out:line", "enabled=true"},
         "/com/velk/Sorvel/dsp/out_line com.velk.AudioOutputConnection.Enabled",
         true},
        {{"amp/out:speaker", "name=Main speaker"},
         "/com/velk/Sorvel/amp/out_speaker com.velk.AudioOutputConnection.Name",
         std::string("Main speaker")},
        {{"amp", "enabled=true"}, "/com/velk/Sorvel/amp com.velk.AudioDevice.Enabled", true},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        // All rows share one simulator, so its log is emptied first; otherwise the second row
        // would already count two writes.
        sim.clear_writes();
        std::vector<std::string> arguments{"set"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Outcome result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<SimWrite> writes = sim.writes();
        // Stops the test unless there is exactly one write, as the next lines index writes[0].
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].path + " " + writes[0].interface + "." + writes[0].property, c.write);
        EXPECT_EQ(writes[0].value, c.value);
        EXPECT_EQ(listed_writes(result.out), std::vector<std::string>{c.write});
    }
}

TEST_F(SorvelctlTest, SetOfTheCurrentValueWritesNothing) {
    // Gain -6 and mute false are what the simulator starts with, so neither setting leads to a
    // write and the command still succeeds.
    Outcome result = run({"set", mic_left_selector, "gain=-6", "mute=false"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("nothing to change"));
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(SorvelctlTest, SetDryRunWritesNothing) {
    Outcome result = run({"set", "--dry-run", mic_left_selector, "gain=-1"});
    ASSERT_EQ(result.status, 0) << result.err;
    // A dry run lists the write it would make; the empty log below shows that it was not carried
    // out.
    EXPECT_EQ(listed_writes(result.out),
              std::vector<std::string>{std::string(mic_left) + " com.velk.AudioChannel.Gain"});
    EXPECT_TRUE(sim.writes().empty());
}

// A text value in a write line is quoted, with the C-style escapes of every
// other line that is not JSON.
TEST_F(SorvelctlTest, WriteLinesQuoteTextWithCStyleEscapes) {
    // Each pair is the name given and the text shown. Not all bytes above 0x7f are escaped: e2 80
    // ae come out as \x escapes, while c3 a9 pass unchanged. The literal before evil is split
    // because a hex escape takes every hex digit that follows it, and e is one.
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[2J", "\"\\x1b[2J\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there", "\"tab\\there\""},
        {"\xe2\x80\xae"
         "evil",
         "\"\\xe2\\x80\\xaeevil\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto &[name, shown] : cases) {
        SCOPED_TRACE(shown);
        // The dry run keeps the name at "Main DSP", so the left side of the arrow is the same for
        // each row.
        Outcome result = run({"set", "--dry-run", "dsp", "name=" + name});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "/com/velk/Sorvel/dsp com.velk.AudioDevice.Name: \"Main DSP\" -> " +
                                  shown + "\ndry run: 1 write, nothing written\n");
    }
}

} // namespace
} // namespace sorvel::test
