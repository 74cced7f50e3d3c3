// sorvelctl run as a user runs it, against sorvel-sim on a private bus.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"

namespace sorvel::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char *mic_left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
constexpr const char *mic_left_selector = "dsp/in:mic/analog/balanced/left";

json_document parse_json(const std::string &text) {
    json_error_t error;
    json_document document = json_document::parse(text, &error);
    EXPECT_TRUE(document) << error.text << " in: " << text;
    return document;
}

// "PATH INTERFACE.PROPERTY" of every write line that apply, set or --dry-run printed.
std::vector<std::string> listed_writes(const std::string &out) {
    std::vector<std::string> writes;
    for (const std::string &line : lines_of(out))
        if (line.rfind("/", 0) == 0)
            writes.push_back(line.substr(0, line.find(':')));
    return writes;
}

class SorvelctlTest : public ::testing::Test {
protected:
    PrivateBus bus;
    Simulator sim{bus, "basic.json"};
    TempDir files;
};

TEST_F(SorvelctlTest, ShowPrintsTheLibrarysDocumentIndentedOrOnOneLine) {
    device_list devices = device_list::read();
    ASSERT_TRUE(devices);
    json_document expected = devices.to_json();

    Outcome pretty = run({"show"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_EQ(pretty.out, expected.dump(JSON_INDENT(2)) + "\n");
    EXPECT_EQ(pretty.err, "");

    Outcome compact = run({"show", "--compact"});
    ASSERT_EQ(compact.status, 0) << compact.err;
    EXPECT_EQ(compact.out, expected.dump(JSON_COMPACT) + "\n");
}

// The document is written as it is made: an output that refuses it ends the
// command with the one message, not with a part written and success.
TEST_F(SorvelctlTest, ADocumentStandardOutputRefusesFailsTheCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"show"}, {"show", "--compact"}, {"store", "-"}};
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command.back());
        Outcome full = run(command, "", {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "sorvelctl: cannot write to standard output\n");
    }
}

TEST_F(SorvelctlTest, CapsPrintsTheShapeTheSimulatorReads) {
    json_error_t error;
    json_document fixture = json_document::load_file(SORVEL_FIXTURES_DIR "/sim/basic.json", &error);
    ASSERT_TRUE(fixture) << error.text;
    json_t *capabilities = json_object_get(fixture.get(), "capabilities");
    ASSERT_TRUE(json_is_array(capabilities));

    Outcome result = run({"caps"});
    ASSERT_EQ(result.status, 0) << result.err;
    json_document printed = parse_json(result.out);
    EXPECT_TRUE(json_equal(printed.get(), capabilities)) << result.out;

    Outcome compact = run({"caps", "--compact"});
    EXPECT_EQ(lines_of(compact.out).size(), 1u);
}

TEST_F(SorvelctlTest, ApplyMakesExactlyTheWritesTheDryRunListed) {
    std::string document = files.file(
        "evening.json", edited_document([](device_list &devices) {
            *channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->gain = -20;
            *channel_at(devices, "amp", true, "speaker", "analog", "bridged", "main")->mute = true;
            sorvel_device *dsp = devices.find("dsp");
            free(dsp->name);
            dsp->name = utils_new_str("Evening DSP");
            sorvel_connection *mic = find(view(dsp->inputs), "mic");
            free(mic->connection_type_selected);
            mic->connection_type_selected = utils_new_str("digital");
        }));

    Outcome dry_run = run({"apply", "--dry-run", document});
    ASSERT_EQ(dry_run.status, 0) << dry_run.err;
    std::vector<std::string> planned = listed_writes(dry_run.out);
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
    device_list devices = device_list::read();
    EXPECT_EQ(*channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->gain, -6);
}

struct SetCase {
    std::vector<std::string> arguments;
    std::string write; // "PATH INTERFACE.PROPERTY"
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
        sim.clear_writes();
        std::vector<std::string> arguments{"set"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Outcome result = run(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<SimWrite> writes = sim.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].path + " " + writes[0].interface + "." + writes[0].property, c.write);
        EXPECT_EQ(writes[0].value, c.value);
        EXPECT_EQ(listed_writes(result.out), std::vector<std::string>{c.write});
    }
}

TEST_F(SorvelctlTest, SetOfTheCurrentValueWritesNothing) {
    Outcome result = run({"set", mic_left_selector, "gain=-6", "mute=false"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("nothing to change"));
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(SorvelctlTest, SetDryRunWritesNothing) {
    Outcome result = run({"set", "--dry-run", mic_left_selector, "gain=-1"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(listed_writes(result.out),
              std::vector<std::string>{std::string(mic_left) + " com.velk.AudioChannel.Gain"});
    EXPECT_TRUE(sim.writes().empty());
}

// A text value in a write line is quoted, with the C-style escapes of every
// other line that is not JSON.
TEST_F(SorvelctlTest, WriteLinesQuoteTextWithCStyleEscapes) {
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
        Outcome result = run({"set", "--dry-run", "dsp", "name=" + name});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "/com/velk/Sorvel/dsp com.velk.AudioDevice.Name: \"Main DSP\" -> " +
                                  shown + "\ndry run: 1 write, nothing written\n");
    }
}

struct ErrorCase {
    std::vector<std::string> arguments;
    std::string input; // name of a document below, or ""
    int status;
    std::string message;
};

TEST_F(SorvelctlTest, FailuresAreOneLineAndWriteNothing) {
    std::string gain_too_large = edited_document([](device_list &) {});
    gain_too_large.replace(gain_too_large.find("\"gain\": -6"), 10, "\"gain\": 4294967296");
    std::map<std::string, std::string> documents = {
        {"truncated", "{\"devices\": [\n  {\"id\": \"dsp\",\n"},
        {"not a document", "[1, 2]"},
        {"no name",
         "{\"devices\": [{\"id\": \"dsp\", \"enabled\": true, \"inputs\": [], \"outputs\": [],"
         " \"object_path\": \"/com/velk/Sorvel/dsp\"}]}"},
        {"ghost device", edited_document([](device_list &devices) {
             sorvel_device *dsp = devices.find("dsp");
             free(dsp->id);
             dsp->id = utils_new_str("ghost");
         })},
        {"ghost channel", edited_document([](device_list &devices) {
             sorvel_channel *left =
                 channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left");
             free(left->id);
             left->id = utils_new_str("rear");
             *left->gain = 1;
         })},
        {"gain too large", gain_too_large},
        {"gain twice", edited_document([](device_list &) {})},
        {"ghost with escape", edited_document([](device_list &devices) {
             sorvel_device *dsp = devices.find("dsp");
             free(dsp->id);
             dsp->id = utils_new_str("gh\x1b[2Jost");
         })},
        {"two channels mono", edited_document([](device_list &devices) {
             sorvel_channel *mono =
                 channel_at(devices, "dsp", false, "mic", "analog", "unbalanced", "mono");
             sorvel_channel *second = sorvel_device_new_channel("mono", 3, false);
             second->object_path =
                 utils_new_str("/com/velk/Sorvel/dsp/in_mic/analog/unbalanced/m2");
             second->parent_path = utils_new_str(mono->parent_path);
             sorvel_signaling_type *unbalanced = find(
                 view(find(view(find(view(devices.find("dsp")->inputs), "mic")->connection_types),
                           "analog")
                          ->signaling_types),
                 "unbalanced");
             unbalanced->channels = sorvel_device_add_channel(unbalanced->channels, second);
         })},
        {"two devices one id", edited_document([](device_list &devices) {
             sorvel_device *amp = devices.find("amp");
             free(amp->id);
             amp->id = utils_new_str("dsp");
         })},
    };
    std::string &gain_twice = documents.at("gain twice");
    gain_twice.replace(gain_twice.find("\"gain\": -6"), 10, "\"gain\": -6, \"gain\": 4");
    const ErrorCase cases[] = {
        {{"apply", "-"}, "truncated", 1, "invalid JSON in standard input at line 3"},
        {{"apply", "-"},
         "not a document",
         1,
         "standard input is not a device document: it holds no device"},
        {{"apply", "-"}, "no name", 1, "devices[0]: \"name\" is missing"},
        {{"apply", "-"}, "gain too large", 1, "\"gain\" is out of the 32-bit range"},
        {{"apply", "-"},
         "ghost device",
         1,
         "document names a device the service does not have: ghost"},
        {{"apply", "--dry-run", "-"},
         "ghost channel",
         1,
         "document names a channel the service does not have: rear"},
        {{"apply", "-"}, "gain twice", 1, "the key \"gain\" appears twice in one object"},
        {{"apply", "-"}, "ghost with escape", 1, "the service does not have: gh\\x1b[2Jost\n"},
        {{"apply", "--verify", "-"},
         "two channels mono",
         1,
         "standard input: devices[0].inputs[0].connection_types[0].signaling_types[1].channels[1]"
         " has the id \"mono\" of"
         " devices[0].inputs[0].connection_types[0].signaling_types[1].channels[0]; a write by id"
         " reaches only the first\n"},
        {{"restore", "-"}, "two channels mono", 1, ".channels[1] has the id \"mono\" of"},
        {{"apply", "--dry-run", "-"},
         "two devices one id",
         1,
         "standard input: devices[1] has the id \"dsp\" of devices[0]; a write by id reaches only"
         " the first\n"},
        {{"restore", "--strict", "-"}, "two devices one id", 1, "devices[1] has the id \"dsp\""},
        {{"apply", "/nonexistent/evening.json"},
         "",
         1,
         "cannot read /nonexistent/evening.json: no such file or directory"},
        {{"apply", "/"}, "", 1, "cannot read /: is a directory"},
        {{"apply", "/dev/zero"}, "", 1, "cannot read /dev/zero: is a device, not a regular file"},
        {{"apply", "/dev/null/evening.json"},
         "",
         1,
         "cannot read /dev/null/evening.json: not a directory"},
        {{"apply"}, "", 2, "apply needs one document"},
        {{"set", "studio", "name=x"}, "", 1, "the service has no device \"studio\" (it has: "},
        {{"set", "stu\ndio\x9b", "name=x"}, "", 1, "the service has no device \"stu\\ndio\\x9b\""},
        {{"set", "dsp/in:line", "name=x"},
         "",
         1,
         "device \"dsp\" has no input \"line\" (it has: mic)"},
        {{"set", "dsp/in:mic/analog/balanced/center", "gain=1"},
         "",
         1,
         "signaling type \"balanced\" has no channel \"center\""},
        {{"set", "dsp/in:mic", "connection_type_selected=optical"},
         "",
         1,
         "input \"mic\" has no connection type \"optical\" to select"},
        {{"set", "dsp/in:mic/analog/unbalanced", "power_type=phantom"},
         "",
         1,
         "dsp/in:mic/analog/unbalanced has no power_type on the service"},
        {{"set", mic_left_selector, "gain=loud"},
         "",
         2,
         "gain must be a 32-bit integer, not \"loud\""},
        {{"set", mic_left_selector, "gain=2147483648"}, "", 2, "gain must be a 32-bit integer"},
        {{"set", mic_left_selector, "mute=yes"},
         "",
         2,
         "mute must be true, false or toggle, not \"yes\""},
        {{"set", "dsp", "enabled=1"}, "", 2, "enabled must be true, false or toggle"},
        {{"set", mic_left_selector, "gain=+3"},
         "",
         2,
         "gain must be a 32-bit integer, not \"+3\" (gain+=3 adds 3 to the gain)"},
        {{"set", mic_left_selector, "gain+=-1"},
         "",
         2,
         "gain+=-1: the amount must be a whole number from 0 to 4294967295, not \"-1\""},
        {{"set", mic_left_selector, "gain+=4294967296"},
         "",
         2,
         "the amount must be a whole number from 0 to 4294967295"},
        {{"set", mic_left_selector, "gain-="}, "", 2, "gain-=: the amount must be a whole number"},
        {{"set", mic_left_selector, "mute+=1"},
         "",
         2,
         "mute+=: only an integer (gain) is changed by an amount"},
        {{"set", "dsp", "gain=1"}, "", 2, "a device has no key \"gain\" (its keys: name, enabled)"},
        {{"set", mic_left_selector, "gain"}, "", 2, "\"gain\" is not KEY=VALUE"},
        {{"set", mic_left_selector, "gain=1", "gain=2"}, "", 2, "gain is given twice"},
        {{"set", "dsp/mic", "name=x"}, "", 2, "the connection must be written in:ID or out:ID"},
        {{"set", "dsp//x", "name=x"}, "", 2, "has an empty part"},
        {{"set", "dsp"}, "", 2, "set needs a selector and at least one KEY=VALUE"},
        {{"watch", "channel", "dsp/in:mic"}, "", 2, "needs a selector that ends at a channel"},
        {{"watch", "device", "dsp"}, "", 2, "watch connection SELECTOR or watch channel SELECTOR"},
        {{"watch", "channel", "dsp/in:mic/analog/balanced/center"},
         "",
         1,
         "has no channel \"center\""},
        {{"watch", "--count", "0", "channel", mic_left_selector},
         "",
         2,
         "--count needs a positive number"},
        {{"show", "--dry-run"}, "", 2, "--dry-run does not apply to show"},
        {{"show", "dsp", "extra"}, "", 2, "show takes at most one selector"},
        {{"show", "ghost"}, "", 1, "the service has no device \"ghost\" (it has: dsp, amp)"},
        {{"caps", "extra"}, "", 2, "caps takes no argument"},
        {{"apply", "--dry-run", "--verify", "-"}, "", 2, "nothing to --verify"},
        {{"show", "--colour"}, "", 2, "unknown option --colour (see sorvelctl --help)"},
        {{"--dryrun", "apply", "-"},
         "",
         2,
         "unknown option --dryrun (did you mean --dry-run? see sorvelctl --help)"},
        {{"-x", "show"}, "", 2, "unknown option -x (see sorvelctl --help)"},
        {{"-qx", "show"}, "", 2, "unknown option -x (see sorvelctl --help)"},
        {{"-q=1", "show"}, "", 2, "unknown option -="},
        {{"--quiet=yes", "show"}, "", 2, "--quiet takes no value"},
        {{"show", "-j"},
         "",
         2,
         "--json does not apply to show (only to apply, set, restore, confirm, rollback)"},
        {{"shw"}, "", 2, "unknown command \"shw\" (did you mean show?; see sorvelctl --help)"},
        {{"frobnicate"},
         "",
         2,
         "unknown command \"frobnicate\" (commands: status, show, get, caps"},
        {{"help", "frobnicate"}, "", 2, "help: unknown command \"frobnicate\""},
        {{},
         "",
         2,
         "no command given (status, show, get, caps, set, apply, watch, mix, store, restore, "
         "confirm, rollback, help;"},
    };
    for (const ErrorCase &c : cases) {
        std::string shown;
        for (const std::string &argument : c.arguments)
            shown += argument + " ";
        SCOPED_TRACE(shown + c.input);
        Outcome result = run(c.arguments, c.input.empty() ? "" : documents.at(c.input));
        EXPECT_EQ(result.status, c.status);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(SorvelctlTest, AddressOptionReachesTheBusWithoutTheEnvironment) {
    Outcome result = run({"--address", bus.address(), "show", "--compact"}, "",
                         {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("\"id\":\"dsp\""));

    Outcome unreachable =
        run({"show"}, "", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(unreachable.status, 1);
    expect_one_error_line(unreachable);
    EXPECT_THAT(unreachable.err, HasSubstr("cannot connect to the system bus"));
}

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

TEST(SorvelctlWithoutService, EveryCommandSaysNoServiceIsRunning) {
    PrivateBus bus;
    const std::vector<std::vector<std::string>> commands = {
        {"show"},
        {"caps"},
        {"set", mic_left_selector, "gain=1"},
        {"watch", "channel", mic_left_selector},
        {"apply", "-"},
    };
    const std::string document =
        "{\"devices\": [{\"id\": \"dsp\", \"name\": \"DSP\", \"enabled\": true, \"inputs\": [],"
        " \"outputs\": [], \"object_path\": \"/com/velk/Sorvel/dsp\"}]}";
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        Outcome result = run(command, document);
        EXPECT_EQ(result.status, 1);
        expect_one_error_line(result);
        EXPECT_EQ(result.err,
                  "sorvelctl: no audio service on the system bus (is com.velk.Sorvel running?)\n");
    }
}

TEST(SorvelctlWithoutBus, HelpAndVersionNeedNoBus) {
    Outcome help = run({"--help"}, "", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(
        help.out,
        HasSubstr(
            "DEVICE[/in:CONNECTION|/out:CONNECTION[/CONNECTION_TYPE[/SIGNALING_TYPE[/CHANNEL]]]]"));
    Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, StartsWith("sorvelctl "));
}

} // namespace
} // namespace sorvel::test
