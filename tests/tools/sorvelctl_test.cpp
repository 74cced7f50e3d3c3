// sorvelctl as every command meets it, against sorvel-sim on a private bus:
// failures in one line, the bus options, no service and no bus.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

#include "tools/sorvelctl_fixture.h"

namespace sorvel::test {
namespace {

// Checks what a caller of sorvelctl gets when a command cannot be carried out: the exit status,
// one error line and an empty standard output. The first test walks one table of cases. A case
// names its input by a key, the key picks a prepared document, and the simulator's log of writes,
// shared by the whole table, must still be empty at the end. The other tests vary the bus instead:
// an address given as an option, a bus that carries no service, and an address that leads nowhere,
// which --help must not mind.
struct ErrorCase {
    std::vector<std::string> arguments;
    std::string input; // name of a document below, or ""
    // In the table, 1 goes with a failure found in a document, a file or the service, and 2 with a
    // command line that is wrong in itself: an unknown channel gives 1, gain=loud gives 2.
    int status;
    // Matched as a part of standard error, so an entry may give just the telling words. An entry
    // that ends in a newline also fixes where the error line ends.
    std::string message;
};

// Prepares the faulty documents first, then runs the cases in table order against one simulator.
// As no case may write, none changes what the next one finds.
TEST_F(SorvelctlTest, FailuresAreOneLineAndWriteNothing) {
    // Gives the unbalanced signaling type a second channel with the id "mono". It is a named
    // lambda because two documents need the pair: one where the pair is the only fault, one where
    // a worse fault follows it.
    auto add_second_mono = [](device_list &devices) {
        sorvel_channel *mono =
            channel_at(devices, "dsp", false, "mic", "analog", "unbalanced", "mono");
        sorvel_channel *second = sorvel_device_new_channel("mono", 3, false);
        // The path ends in m2 while the id stays "mono", so the new record has a path of its own
        // and clashes by its id.
        second->object_path = utils_new_str("/com/velk/Sorvel/dsp/in_mic/analog/unbalanced/m2");
        second->parent_path = utils_new_str(mono->parent_path);
        sorvel_signaling_type *unbalanced =
            find(view(find(view(find(view(devices.find("dsp")->inputs), "mic")->connection_types),
                           "analog")
                          ->signaling_types),
                 "unbalanced");
        // The call returns the list to use from now on, so the result has to be stored back in the
        // signaling type.
        unbalanced->channels = sorvel_device_add_channel(unbalanced->channels, second);
    };
    std::string gain_too_large = edited_document([](device_list &) {});
    // Edited as text because the number is 2^32, which a 32-bit gain in the records cannot hold.
    // The 10 is the length of "gain": -6 with its quotes. If that text were absent, find would
    // return npos and replace would throw, so the test cannot go on with an unedited document.
    gain_too_large.replace(gain_too_large.find("\"gain\": -6"), 10, "\"gain\": 4294967296");
    std::map<std::string, std::string> documents = {
        {"truncated", "{\"devices\": [\n  {\"id\": \"dsp\",\n"},
        {"not a document", "[1, 2]"},
        {"no name",
         "{\"devices\": [{\"id\": \"dsp\", \"enabled\": true, \"inputs\": [], \"outputs\": [],"
         " \"object_path\": \"/com/velk/Sorvel/dsp\"}]}"},
        {"ghost device", edited_document([](device_list &devices) {
             sorvel_device *dsp = devices.find("dsp");
             // The old id is freed before the pointer is overwritten, or it would leak. The edits
             // of ids and names below follow the same pattern.
             free(dsp->id);
             dsp->id = utils_new_str("ghost");
         })},
        {"ghost channel", edited_document([](device_list &devices) {
             sorvel_channel *left =
                 channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left");
             // Renames the channel and leaves the rest of its place in the document alone, so the
             // refusal has to come from looking up the id "rear".
             free(left->id);
             left->id = utils_new_str("rear");
             *left->gain = 1;
         })},
        {"gain too large", gain_too_large},
        {"gain twice", edited_document([](device_list &) {})},
        {"ghost with escape", edited_document([](device_list &devices) {
             sorvel_device *dsp = devices.find("dsp");
             free(dsp->id);
             // Sent raw, ESC [2J would clear the user's terminal. The case expects the byte
             // spelled out as the four characters \x1b instead.
             dsp->id = utils_new_str("gh\x1b[2Jost");
         })},
        {"two channels mono", edited_document(add_second_mono)},
        // The pair in devices[0], a fault in devices[1]: the fault is told.
        {"a pair, then a fault", edited_document([&](device_list &devices) {
             add_second_mono(devices);
             sorvel_device *amp = devices.find("amp");
             free(amp->name);
             // A marker that is easy to find in the text. The field is a string, so the wrong type
             // can only be put in after the document has been written out.
             amp->name = utils_new_str("the amp's name");
         })},
        {"two devices one id", edited_document([](device_list &devices) {
             sorvel_device *amp = devices.find("amp");
             free(amp->id);
             // Both devices now have the id "dsp", so a write by id meant for the second would
             // reach the first; apply and restore must refuse the document.
             amp->id = utils_new_str("dsp");
         })},
    };
    std::string &fault_after_pair = documents.at("a pair, then a fault");
    // Swaps the 16 characters of the quoted marker for a bare 7, which makes the name a number.
    // The reference edits the map's own copy, which the cases read later.
    fault_after_pair.replace(fault_after_pair.find("\"the amp's name\""), 16, "7");
    std::string &gain_twice = documents.at("gain twice");
    // Leaves "gain": -6, "gain": 4 in one object. A parser that quietly kept one of the two values
    // would hide the mistake, so the case expects an error that names the key.
    gain_twice.replace(gain_twice.find("\"gain\": -6"), 10, "\"gain\": -6, \"gain\": 4");
    // Several cases sit just past a limit: 2147483648 is one more than the largest signed 32-bit
    // gain, and 4294967296 is one more than the largest amount for gain+=. In -qx the known q is
    // passed over and x is the one named. /dev/zero has to be refused by its file type, as reading
    // it would never reach an end. The document with a pair and a fault expects the wrong type in
    // devices[1] to be reported before the repeated id in devices[0].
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
        {{"apply", "-"},
         "a pair, then a fault",
         1,
         "standard input is not a device document: devices[1]: \"name\" must be a string\n"},
        {{"restore", "-"}, "a pair, then a fault", 1, "devices[1]: \"name\" must be a string\n"},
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
        // Names the command and its input in a failure message, as the checks below are the same
        // lines for every case.
        SCOPED_TRACE(shown + c.input);
        // A case without a document gets empty input. at() throws on a key that is not in the map,
        // so a misspelt name cannot pass as an empty document.
        Outcome result = run(c.arguments, c.input.empty() ? "" : documents.at(c.input));
        EXPECT_EQ(result.status, c.status);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        // Errors belong on standard error alone; a script that reads the output must not find half
        // a result there.
        EXPECT_EQ(result.out, "");
    }
    // Checked once, after the loop, since the log gathers the writes of all cases. A failure here
    // therefore does not tell which case wrote.
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(SorvelctlTest, AddressOptionReachesTheBusWithoutTheEnvironment) {
    // The environment names a socket that does not exist, so the command can succeed only if
    // --address takes precedence over it.
    Outcome result = run({"--address", bus.address(), "show", "--compact"}, "",
                         {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("\"id\":\"dsp\""));

    // The counterpart: the same environment without the option has to fail, which shows that the
    // bad address was really in force above.
    Outcome unreachable =
        run({"show"}, "", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(unreachable.status, 1);
    expect_one_error_line(unreachable);
    EXPECT_THAT(unreachable.err, HasSubstr("cannot connect to the system bus"));
}

TEST(SorvelctlWithoutService, EveryCommandSaysNoServiceIsRunning) {
    // A bus with no simulator on it: connecting works, but nobody owns the service's name. That is
    // a different failure from having no bus, with its own message.
    PrivateBus bus;
    const std::vector<std::vector<std::string>> commands = {
        {"show"},
        {"caps"},
        {"set", mic_left_selector, "gain=1"},
        {"watch", "channel", mic_left_selector},
        {"apply", "-"},
    };
    // Complete enough for apply to accept as a device document, so the missing service is the one
    // thing left to complain about. The other commands are handed it too, though it matters to
    // apply alone.
    const std::string document =
        "{\"devices\": [{\"id\": \"dsp\", \"name\": \"DSP\", \"enabled\": true, \"inputs\": [],"
        " \"outputs\": [], \"object_path\": \"/com/velk/Sorvel/dsp\"}]}";
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        Outcome result = run(command, document);
        EXPECT_EQ(result.status, 1);
        expect_one_error_line(result);
        // Compared whole rather than in part, so that each of the commands gives the very same
        // sentence.
        EXPECT_EQ(result.err,
                  "sorvelctl: no audio service on the system bus (is com.velk.Sorvel running?)\n");
    }
}

TEST(SorvelctlWithoutBus, HelpAndVersionNeedNoBus) {
    // With an address that cannot be reached, a status of 0 shows that help is printed without
    // depending on a connection.
    Outcome help = run({"--help"}, "", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(
        help.out,
        HasSubstr(
            "DEVICE[/in:CONNECTION|/out:CONNECTION[/CONNECTION_TYPE[/SIGNALING_TYPE[/CHANNEL]]]]"));
    Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the start is compared, so a new version number does not break the test.
    EXPECT_THAT(version.out, StartsWith("sorvelctl "));
}

} // namespace
} // namespace sorvel::test
