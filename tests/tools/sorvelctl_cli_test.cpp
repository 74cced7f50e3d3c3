// sorvelctl's command line as its users expect it: options anywhere, short
// forms, help per command, the manual and the README beside the option
// table, and --json results that jq reads line by line.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"

namespace sorvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// Each channel is known by two names here: the object path, which the simulator's refused writes
// and the printed write lines use, and the selector, which the user types. "in_mic" in the path is
// "in:mic" in the selector, so a pair must be changed together.
constexpr const char *mic_left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
constexpr const char *mic_right = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/right";
constexpr const char *mic_left_selector = "dsp/in:mic/analog/balanced/left";
constexpr const char *mic_right_selector = "dsp/in:mic/analog/balanced/right";

// Whether jq reads every line of text as one JSON value of its own.
bool jq_reads_each_line(const std::string &text) {
    // With -R each line reaches fromjson as a string of its own, so a value spread over two lines
    // fails even though it is valid JSON as a whole. Empty text has no line to fail on and passes;
    // the count of objects in check_json_output covers that case.
    FILE *jq = popen("jq -R -c fromjson >/dev/null", "w");
    if (!jq)
        throw std::runtime_error("cannot start jq");
    std::fwrite(text.data(), 1, text.size(), jq);
    int status = pclose(jq);
    // popen starts a shell, so it succeeds even where jq is absent. The shell then reports 127,
    // which is told apart here so that a missing tool is not taken for bad output.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        throw std::runtime_error("jq is not installed (scripts/install-deps installs it)");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<json_document> json_lines(const std::string &text) {
    std::vector<json_document> objects;
    for (const std::string &line : lines_of(text)) {
        // A line that does not parse is reported but still gets its place in the vector, so an
        // index into the result stays the index of the line.
        json_error_t error;
        objects.push_back(json_document::parse(line, &error));
        EXPECT_TRUE(objects.back()) << error.text << " in: " << line;
    }
    return objects;
}

// JSON_ENCODE_ANY lets jansson write a bare number, string or boolean, where it would otherwise
// accept only an object or array. For a null pointer, such as the lookup of an absent key,
// json_dumps returns null and the result is an empty string, which makes this usable in failure
// messages.
std::string text_of(const json_t *value, std::size_t flags = JSON_COMPACT) {
    char *text = json_dumps(value, flags | JSON_ENCODE_ANY);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// Every key of expected (a JSON object's text) holds the same value in actual.
void expect_holds(const json_t *actual, const std::string &expected) {
    json_error_t error;
    json_document wanted = json_document::parse(expected, &error);
    ASSERT_TRUE(wanted) << error.text;
    const char *key;
    json_t *value;
    // Only the keys of the expected text are visited: further keys in actual go unnoticed, so a
    // case names just what it is about. A key absent from actual does fail, because json_equal is
    // false when either side is null.
    json_object_foreach(wanted.get(), key, value) {
        EXPECT_TRUE(json_equal(json_object_get(actual, key), value))
            << key << ": " << text_of(json_object_get(actual, key)) << " in " << text_of(actual);
    }
}

// Each test gets its own bus, simulator and folder, so writes made in one test do not show in
// another. The simulator is constructed on the bus, so bus must stay declared before sim; it is
// then also destroyed after it.
class SorvelctlCliTest : public ::testing::Test {
protected:
    PrivateBus bus;
    Simulator sim{bus, "basic.json"};
    TempDir files;
};

// The three ways to ask for a command's help are covered: "help set", "set --help" and the option
// in front, "-h restore". Options are looked for as plain text anywhere in the output, so a name
// in not_options may not turn up in the description either.
TEST(SorvelctlHelp, EachCommandHasItsOwnHelpWithItsOwnOptions) {
    const struct {
        Strings arguments;
        std::string usage;
        Strings options;     // listed
        Strings not_options; // not listed
    } cases[] = {
        {{"--help"}, "Usage: sorvelctl [OPTIONS] COMMAND", {"--strict", "--compact"}, {}},
        {{"-h"}, "Usage: sorvelctl [OPTIONS] COMMAND", {"--json"}, {}},
        {{"help"}, "Usage: sorvelctl [OPTIONS] COMMAND", {"--wait"}, {}},
        {{"help", "set"},
         "Usage: sorvelctl [OPTIONS] set SELECTOR KEY=VALUE...",
         {"--dry-run", "--verify", "-j, --json", "-q, --quiet", "--timeout SECONDS"},
         {"--strict", "--compact", "--count"}},
        {{"set", "--help"}, "Usage: sorvelctl [OPTIONS] set ", {"--dry-run"}, {"--wait"}},
        {{"apply", "-h"}, "Usage: sorvelctl [OPTIONS] apply FILE|-", {"--verify"}, {"--strict"}},
        {{"-h", "restore"},
         "Usage: sorvelctl [OPTIONS] restore [FILE|-]",
         {"--strict", "--wait SECONDS", "--json"},
         {"--compact", "--verify"}},
        {{"help", "show"}, "Usage: sorvelctl [OPTIONS] show", {"--compact"}, {"-j, --json"}},
        {{"watch", "--help", "channel"},
         "Usage: sorvelctl [OPTIONS] watch connection|channel SELECTOR",
         {"--count N"},
         {"-j, --json"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        // The address leads to no bus, so help that tried to connect before printing would fail
        // here.
        Outcome result =
            run(c.arguments, "", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out, StartsWith(c.usage));
        for (const std::string &option : c.options)
            EXPECT_THAT(result.out, HasSubstr(option));
        for (const std::string &option : c.not_options)
            EXPECT_THAT(result.out, Not(HasSubstr(option)));
    }
    Outcome version = run({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, StartsWith("sorvelctl "));
}

// The options and commands that --help lists.
Strings listed_options(const std::string &help) {
    // Lines count from the "Options:" heading to the next empty line, and those not starting with
    // a dash, such as continued descriptions, are passed over.
    Strings names;
    bool in_options = false;
    for (const std::string &line : lines_of(help)) {
        if (line == "Options:") {
            in_options = true;
        } else if (line.empty()) {
            in_options = false;
        } else if (in_options && line[line.find_first_not_of(' ')] == '-') {
            // The long name runs from "--" to the next blank: "  -j, --json  ..." gives "--json",
            // and "--wait SECONDS" gives "--wait". Every option must have a long form, since
            // substr throws when "--" is not found.
            std::size_t start = line.find("--");
            names.push_back(line.substr(start, line.find_first_of(" ", start) - start));
        }
    }
    return names;
}

// A command stands after exactly two blanks, so a more deeply indented continuation line is not
// taken for one. In "  set SELECTOR" the name starts at 2 and the next blank is at 5, which leaves
// the 3 characters "set".
Strings listed_commands(const std::string &help) {
    Strings names;
    bool in_commands = false;
    for (const std::string &line : lines_of(help)) {
        if (line == "Commands:")
            in_commands = true;
        else if (line.empty())
            in_commands = false;
        else if (in_commands && line.rfind("  ", 0) == 0 && line[2] != ' ')
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// Whether text holds word with neither a letter, a digit nor a dash right after it.
bool holds_word(const std::string &text, const std::string &word) {
    // A hit that is only the start of a longer word does not end the search: "--dry" is passed
    // over in "--dry-run" and looked for again one character on. Nothing is checked on the left
    // side, so callers that need a boundary there put it into word, as with "\n.B " or "`sorvelctl
    // ".
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        // The end of the text counts as a blank, so a word standing last is found.
        char next = at + word.size() < text.size() ? text[at + word.size()] : ' ';
        // The cast is needed because isalnum is undefined for negative values, which the bytes of
        // non-ASCII text can have where char is signed.
        if (!std::isalnum(static_cast<unsigned char>(next)) && next != '-')
            return true;
    }
    return false;
}

// The options that the OPTIONS section of a manual page names in its terms
// (".B \-\-name", ".BR \-q \", \" \-\-quiet"), without the roff escapes.
std::set<std::string> manual_options(const std::string &manual) {
    // A set, because a manual may name one option in several terms and the caller compares names,
    // not how often they occur.
    std::set<std::string> names;
    bool in_options = false;
    for (std::string line : lines_of(manual)) {
        if (line.rfind(".SH", 0) == 0)
            in_options = line == ".SH OPTIONS";
        // The prefix ".B" also takes in .BR and .BI, so terms that mix fonts are read too.
        if (!in_options || line.rfind(".B", 0) != 0)
            continue;
        // Dropping the backslashes turns "\-\-quiet" into "--quiet", so the search below can look
        // for plain dashes.
        std::string plain;
        for (char c : line)
            if (c != '\\')
                plain += c;
        // The search goes on after each hit, since one term line may name more than one long
        // option. A name ends at the first character that is neither a lowercase letter nor a
        // dash; at the end of the line, find_first_not_of gives npos and substr takes the rest.
        for (std::size_t at = plain.find("--"); at != std::string::npos;
             at = plain.find("--", at + 2)) {
            std::size_t end = plain.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
            names.insert(plain.substr(at, end - at));
        }
    }
    return names;
}

// The expected names come from the program's own --help, so an option added there fails this test
// until both the manual and the README have it.
TEST(SorvelctlHelp, TheManualAndTheReadmeDocumentEveryOptionAndCommand) {
    Outcome help = run({"--help"});
    ASSERT_EQ(help.status, 0);
    Strings options = listed_options(help.out);
    Strings commands = listed_commands(help.out);
    // These lower bounds keep the test from passing on nothing: if the layout of --help changed
    // and the parsers found no names, the loops below would have nothing to check.
    ASSERT_GT(options.size(), 10u) << help.out;
    ASSERT_GT(commands.size(), 6u) << help.out;
    std::string manual = read_file(SORVELCTL_MANUAL);
    std::string readme = read_file(SORVEL_README);
    // Comparing whole sets works in both directions, so an option that the manual still describes
    // after its removal fails as well. The README and the commands are checked only for what is
    // lacking.
    EXPECT_EQ(manual_options(manual), std::set<std::string>(options.begin(), options.end()))
        << "the OPTIONS of sorvelctl.1 and of sorvelctl --help";
    for (const std::string &option : options)
        EXPECT_TRUE(holds_word(readme, option)) << "README.md lacks " << option;
    for (const std::string &command : commands) {
        // The newline in front ties the macro to the start of a line, so a command merely
        // mentioned in running text is not counted as its entry.
        EXPECT_TRUE(holds_word(manual, "\n.B " + command) ||
                    holds_word(manual, "\n.BR " + command) ||
                    holds_word(manual, "\n.BI " + command))
            << "sorvelctl.1 has no entry of " << command;
        EXPECT_TRUE(holds_word(readme, "`sorvelctl " + command)) << "README.md lacks " << command;
    }
}

TEST_F(SorvelctlCliTest, OptionsMayStandBeforeAmongOrAfterTheArguments) {
    // Every placement has at least five words, which the look at index 4 below relies on. Only the
    // last one has "--" there.
    const Strings placements[] = {
        {"--dry-run", "-q", "set", mic_left_selector, "gain=1"},
        {"set", "--dry-run", mic_left_selector, "-q", "gain=1"},
        {"set", mic_left_selector, "gain=1", "--dry-run", "-q"},
        {"-q", "set", mic_left_selector, "gain=1", "--", "--dry-run"},
    };
    // The first placement's output is the yardstick for the others. That works because none of the
    // runs changes the simulator: three are dry runs and the fourth is turned down as a usage
    // error.
    Outcome first = run(placements[0]);
    ASSERT_EQ(first.status, 0) << first.err;
    for (const Strings &arguments : placements) {
        Outcome result = run(arguments);
        if (arguments[4] == "--") {
            // After "--", "--dry-run" is an argument: a key=value it is not.
            EXPECT_EQ(result.status, 2);
            EXPECT_THAT(result.err, HasSubstr("\"--dry-run\" is not KEY=VALUE"));
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, first.out);
    }
    EXPECT_TRUE(sim.writes().empty());
}

TEST_F(SorvelctlCliTest, QuietLeavesOnlyErrors) {
    Outcome set = run({"-q", "set", mic_left_selector, "gain=-9"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");
    // Quiet silences the report and not the work: the write still has to reach the service.
    EXPECT_EQ(sim.writes().size(), 1u);

    std::string state = files.path() + "/state.json";
    Outcome stored = run({"store", "--quiet", state});
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(stored.out + stored.err, "");

    // Only Mute on the right channel is refused, so the command below fails at its second
    // assignment, after gain has been accepted, and must still report that with -q.
    sim.refuse_write(mic_right, "com.velk.AudioChannel", "Mute",
                     "org.freedesktop.DBus.Error.AccessDenied", "mute is locked");
    Outcome refused = run({"set", "-q", mic_right_selector, "gain=2", "mute=true"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    expect_one_error_line(refused);
    EXPECT_THAT(refused.err, HasSubstr("refused a write"));
}

// One run with --json and what it must print: a line for each entry of results, then the summary.
// A write that is undone has a line of its own, so results can be longer than the number of
// planned writes.
struct JsonCase {
    const char *what;
    Strings arguments;
    std::string input;
    int status;
    Strings results;         // the "result" of each write's object, in order
    std::string first_write; // keys the first write's object holds, or ""
    std::string summary;     // keys the summary holds
    std::string error;       // in the summary's "error" and on stderr, or ""
};

// The outcome is passed in rather than run here, so that a caller expecting a warning on stderr
// can check it separately and hand over an outcome with err emptied.
void check_json_output(const JsonCase &c, const Outcome &result) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(jq_reads_each_line(result.out)) << result.out;
    std::vector<json_document> objects = json_lines(result.out);
    // One line more than the writes, for the summary. This has to be an ASSERT, because the
    // indexing and back() below rely on the count.
    ASSERT_EQ(objects.size(), c.results.size() + 1) << result.out;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
        const json_t *write = objects[i].get();
        // The usual six keys are path, interface, property, from, to and result, and a failed
        // write has one more. Counting them catches an unexpected key, which expect_holds would
        // let through.
        EXPECT_EQ(json_object_size(write), c.results[i] == "failed" ? 7u : 6u) << text_of(write);
        EXPECT_STREQ(json_string_value(json_object_get(write, "result")), c.results[i].c_str())
            << text_of(write);
    }
    if (!c.first_write.empty())
        expect_holds(objects[0].get(), c.first_write);
    const json_t *summary = objects.back().get();
    expect_holds(summary, c.summary);
    // On success the "error" key must be absent, not merely empty, and stderr must stay silent.
    // Otherwise the same text has to appear both in the summary and on stderr's single line.
    if (c.error.empty()) {
        EXPECT_EQ(json_object_get(summary, "error"), nullptr);
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_THAT(json_string_value(json_object_get(summary, "error")), HasSubstr(c.error));
    expect_one_error_line(result);
    EXPECT_THAT(result.err, HasSubstr(c.error));
}

TEST_F(SorvelctlCliTest, JsonGivesEveryWriteAndASummaryThatJqReads) {
    // The edit makes exactly two differences from what the simulator serves, the gain of one
    // channel and the name of one device; hence the two planned writes in the cases below. The
    // name contains an escape character, which must come out as a JSON escape.
    std::string evening = edited_document([](device_list &devices) {
        *channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->gain = -20;
        sorvel_device *dsp = devices.find("dsp");
        // The field holds a malloc'd string, so the old one is freed before the pointer is
        // replaced, or it would leak.
        std::free(dsp->name);
        dsp->name = utils_new_str("Evening \x1b[2J DSP");
    });
    // The refusal is in force for all cases but touches only the one that sets mute on the right
    // channel, because the edited document differs elsewhere.
    sim.refuse_write(mic_right, "com.velk.AudioChannel", "Mute",
                     "org.freedesktop.DBus.Error.AccessDenied", "mute is locked");
    // The cases share one simulator and depend on their order. The two dry runs leave the gain at
    // -6, so the apply still has 2 writes to make, and the second apply then finds 0. In the
    // refused set, gain goes from -6 to 3, mute fails and gain is put back: three lines for 2
    // planned writes, with "written" 1 but "changed" false.
    const JsonCase cases[] = {
        {"a dry run says what would change, from and to",
         {"apply", "--dry-run", "--json", "-"},
         evening,
         0,
         {"would write", "would write"},
         std::string(R"({"path":")") + mic_left +
             R"(","interface":"com.velk.AudioChannel","property":"Gain","from":-6,"to":-20})",
         R"({"summary":true,"command":"apply","dry_run":true,"planned":2,"written":0,)"
         R"("changed":true,"result":"ok"})",
         ""},
        {"a restore's dry run lists the same writes and makes none",
         {"restore", "--dry-run", "--json", "-"},
         evening,
         0,
         {"would write", "would write"},
         "",
         R"({"command":"restore","dry_run":true,"planned":2,"written":0,"changed":true})",
         ""},
        {"the apply makes the same writes",
         {"-j", "apply", "-"},
         evening,
         0,
         {"written", "written"},
         "",
         R"({"dry_run":false,"planned":2,"written":2,"changed":true,"result":"ok"})",
         ""},
        {"a second apply changes nothing",
         {"apply", "-", "--json", "--verify"},
         evening,
         0,
         {},
         "",
         R"({"planned":0,"written":0,"changed":false,"verified":true,"result":"ok"})",
         ""},
        {"a refused write is put back",
         {"set", "-j", mic_right_selector, "gain=3", "mute=true"},
         "",
         1,
         {"written", "failed", "put back"},
         R"({"property":"Gain","from":-6,"to":3,"result":"written"})",
         R"({"command":"set","planned":2,"written":1,"changed":false,"result":"failed"})",
         "refused a write"},
        {"a document that cannot be read",
         {"apply", "--json", "-"},
         "{\"devices\": [",
         1,
         {},
         "",
         R"({"planned":0,"written":0,"changed":false,"result":"failed"})",
         "invalid JSON in standard input"},
        {"a state file not written yet",
         {"restore", "-qj", files.path() + "/none.json"},
         "",
         0,
         {},
         "",
         R"({"command":"restore","planned":0,"changed":false,"result":"ok"})",
         ""},
    };
    for (const JsonCase &c : cases)
        check_json_output(c, run(c.arguments, c.input));

    // The strings are JSON strings; the write is the one the dry run listed.
    Outcome shown = run({"show", "--compact"});
    EXPECT_THAT(shown.out, HasSubstr(R"("name":"Evening \u001B[2J DSP")"));
}

// A usage error comes before any write: no summary, only the error line.
TEST_F(SorvelctlCliTest, JsonUsageErrorsPrintNoSummary) {
    // The cases cover a value of the wrong type, an unknown key, a connection without "in:" or
    // "out:", a range error and an empty file name. 4294967296 is 2^32, which would become 0 if it
    // were cut to 32 bits, so it has to be turned down while the arguments are read.
    const Strings cases[] = {
        {"set", "--json", mic_left_selector, "gain=loud"},
        {"set", "--json", mic_left_selector, "loudness=1"},
        {"set", "--json", "dsp/mic", "gain=1"},
        {"set", "--json", "dsp", "enabled=maybe"},
        {"set", "--json", mic_left_selector, "gain=4294967296"},
        {"restore", "--json", "--dry-run", ""},
    };
    for (const Strings &arguments : cases) {
        SCOPED_TRACE(arguments.back());
        Outcome result = run(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        expect_one_error_line(result);
    }
}

TEST_F(SorvelctlCliTest, JsonRestoreListsTheSkippedRecordsInItsSummary) {
    // Renaming the amp gives the state a device that the service does not have, beside one gain
    // that can be restored. The test needs both, to show that a skipped record does not stop the
    // remaining writes.
    std::string state = files.file(
        "state.json", edited_document([](device_list &devices) {
            sorvel_device *amp = devices.find("amp");
            std::free(amp->id);
            amp->id = utils_new_str("ghost");
            *channel_at(devices, "dsp", false, "mic", "analog", "balanced", "right")->gain = 7;
        }));
    // A skipped record is a warning and not a failure: the status stays 0 and "result" stays "ok".
    // The expected stderr is passed on as empty because the warning is compared in full further
    // down.
    Outcome restored = run({"restore", "--json", state});
    check_json_output({"restore",
                       {},
                       "",
                       0,
                       {"written"},
                       R"({"property":"Gain","to":7})",
                       R"({"command":"restore","planned":1,"written":1,"changed":true,)"
                       R"("skipped":[{"record":"device \"ghost\"",)"
                       R"("reason":"the service does not have it"}],"result":"ok"})",
                       ""},
                      {restored.status, restored.out, ""});
    EXPECT_EQ(restored.err, "sorvelctl: warning: skipped device \"ghost\" in " + state +
                                ": the service does not have it\n");
    // The gain is already 7 by now, but the ghost device is still in the file, so this run meets
    // the same skipped record. With -q even its warning is left out.
    Outcome quiet = run({"restore", "-q", state});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(SorvelctlCliTest, StatusListsEachRecordWithItsSelectorInAlignedColumns) {
    // The name mixes an escape character, which the table must show as the text \x1b, with a
    // two-byte UTF-8 letter, which it must print unchanged. In the expected table, a star marks
    // the channels under the connection's selected types: analog/balanced has it for the mic,
    // analog/unbalanced does not.
    ASSERT_EQ(run({"set", "dsp/in:mic", "name=Mic\x1b[2J\xd7\x90"}).status, 0);
    Outcome status = run({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.err, "");
    // Escaped text is aligned by what a terminal shows: "\xd7\x90" is one character.
    EXPECT_EQ(status.out,
              "SELECTOR                                 GAIN  MUTE  ENABLED  SELECTED           "
              "POWER    NAME\n"
              "dsp                                                  yes                          "
              "        Main DSP\n"
              "  dsp/in:mic                                         yes      analog/balanced    "
              "phantom  Mic\\x1b[2J\xd7\x90\n"
              "  * dsp/in:mic/analog/balanced/left        -6  no\n"
              "  * dsp/in:mic/analog/balanced/right       -6  no\n"
              "    dsp/in:mic/analog/unbalanced/mono       0  yes\n"
              "    dsp/in:mic/digital/aes3/left            0  no\n"
              "    dsp/in:mic/digital/aes3/right           0  no\n"
              "  dsp/out:line                                       no       analog/balanced     "
              "        Line Out\n"
              "  * dsp/out:line/analog/balanced/left       3  no\n"
              "  * dsp/out:line/analog/balanced/right      3  yes\n"
              "amp                                                  no                           "
              "        Amplifier\n"
              "  amp/in:aux                                         yes      analog/unbalanced   "
              "        Aux In\n"
              "  * amp/in:aux/analog/unbalanced/mono     -12  no\n"
              "  amp/out:speaker                                    yes      analog/bridged     "
              "class-d  Speaker\n"
              "  * amp/out:speaker/analog/bridged/main    12  no\n");
}

TEST_F(SorvelctlCliTest, ShowOfASelectorPrintsThatRecordOfTheDocument) {
    json_error_t error;
    json_document whole = json_document::parse(run({"show"}).out, &error);
    ASSERT_TRUE(whole) << error.text;
    // These are borrowed pointers into whole, which must outlive them. Index 0 at each level
    // relies on the order of the records in basic.json.
    json_t *dsp = json_array_get(json_object_get(whole.get(), "devices"), 0);
    json_t *mic = json_array_get(json_object_get(dsp, "inputs"), 0);
    json_t *analog = json_array_get(json_object_get(mic, "connection_types"), 0);
    json_t *balanced = json_array_get(json_object_get(analog, "signaling_types"), 0);
    json_t *left = json_array_get(json_object_get(balanced, "channels"), 0);
    json_t *line = json_array_get(json_object_get(dsp, "outputs"), 0);
    const struct {
        const char *selector;
        json_t *record;
    } cases[] = {
        {"dsp", dsp},
        {"dsp/in:mic", mic},
        {"dsp/out:line", line},
        {"dsp/in:mic/analog", analog},
        {"dsp/in:mic/analog/balanced", balanced},
        {mic_left_selector, left},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selector);
        Outcome shown = run({"show", c.selector});
        ASSERT_EQ(shown.status, 0) << shown.err;
        // The texts are compared rather than the values, so the order of the keys and the
        // indentation count too: a record shown alone must look as it does when cut from the whole
        // document.
        EXPECT_EQ(shown.out, text_of(c.record, JSON_INDENT(2)) + "\n");
        Outcome compact = run({"show", "--compact", c.selector});
        EXPECT_EQ(compact.out, text_of(c.record) + "\n");
    }
}

TEST_F(SorvelctlCliTest, GetPrintsOneValueBare) {
    // The tab lets a case below show that a bare value is still escaped: it is printed as a
    // backslash and a "t", which keeps the value on one line.
    ASSERT_EQ(run({"set", "amp", "name=Amp\tB"}).status, 0);
    // Status 2 stands for a request that is itself wrong: a key the record lacks, a missing
    // argument or a malformed selector. Status 1 stands for a well-formed one that cannot be
    // answered with a value, such as a channel that is not there or a key holding a list.
    const struct {
        Strings arguments;
        int status;
        std::string out;
        std::string error;
    } cases[] = {
        {{"get", mic_left_selector, "gain"}, 0, "-6\n", ""},
        {{"get", mic_right_selector, "mute"}, 0, "false\n", ""},
        {{"get", "dsp", "name"}, 0, "Main DSP\n", ""},
        {{"get", "amp", "name"}, 0, "Amp\\tB\n", ""},
        {{"get", "dsp/in:mic", "connection_type_selected"}, 0, "analog\n", ""},
        {{"get", "dsp/in:mic/analog/balanced", "power_type"}, 0, "phantom\n", ""},
        {{"get", "dsp/in:mic/analog", "object_path"},
         0,
         "/com/velk/Sorvel/dsp/in_mic/analog\n",
         ""},
        {{"get", "dsp/in:mic/analog/unbalanced", "power_type"},
         2,
         "",
         "dsp/in:mic/analog/unbalanced has no power_type (it has: id, object_path, parent_path)"},
        {{"get", "dsp", "inputs"},
         1,
         "",
         "inputs of dsp is a list of records: sorvelctl show dsp prints it"},
        {{"get", "dsp/in:mic/analog/balanced/center", "gain"}, 1, "", "has no channel \"center\""},
        {{"get", "dsp", "loudness"}, 2, "", "dsp has no loudness (it has: id, name, enabled,"},
        {{"get", "dsp"}, 2, "", "get needs a selector and a key"},
        {{"get", "dsp/mic", "gain"}, 2, "", "the connection must be written in:ID or out:ID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        Outcome result = run(c.arguments);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        if (c.error.empty()) {
            EXPECT_EQ(result.err, "");
            continue;
        }
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.error));
    }
}

TEST_F(SorvelctlCliTest, SetChangesAGainByAnAmountAndTurnsAValueOver) {
    const std::string gain = std::string(mic_left) + " com.velk.AudioChannel.Gain";
    const std::string mute = std::string(mic_left) + " com.velk.AudioChannel.Mute";
    // Each case starts from the gain the one before left: -6 + 3 = -3, then -3 - 10 = -13. From
    // 2147483640, adding 8 gives 2147483648, one too many, while adding 7 just reaches the
    // maximum. Taking away 4294967295 from there lands exactly on -2147483648, so an amount may
    // itself exceed 32 bits as long as the result fits, and the sum needs a wider type.
    const struct {
        Strings values;
        int status;
        std::string out_or_error; // the write line, or the error's text
    } cases[] = {
        {{"gain+=3", "mute=toggle"}, 0, gain + ": -6 -> -3\n" + mute + ": false -> true\n"},
        {{"gain-=10"}, 0, gain + ": -3 -> -13\n"},
        {{"mute=toggle"}, 0, mute + ": true -> false\n"},
        {{"gain+=0"}, 0, ""},
        {{"gain=2147483640"}, 0, gain + ": -13 -> 2147483640\n"},
        {{"gain+=8"},
         1,
         "gain+=8 would take the gain of dsp/in:mic/analog/balanced/left (2147483640) out of the "
         "32-bit range -2147483648..2147483647; nothing written"},
        {{"gain+=7"}, 0, gain + ": 2147483640 -> 2147483647\n"},
        {{"gain-=4294967295"}, 0, gain + ": 2147483647 -> -2147483648\n"},
        {{"gain-=1"}, 1, "(-2147483648) out of the 32-bit range -2147483648..2147483647"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.values[0]);
        // Forgetting the earlier cases' writes lets the check at the end of the loop mean that
        // this failed command wrote nothing.
        sim.clear_writes();
        Strings arguments{"set", mic_left_selector};
        arguments.insert(arguments.end(), c.values.begin(), c.values.end());
        Outcome result = run(arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 0) {
            // This cuts off the last line, the closing report, and keeps the write lines. The
            // search starts before the final newline and finds the one ending the line above. For
            // "gain+=0" there is no such line: rfind gives npos, adding 1 wraps to 0, and the
            // empty string is left as expected.
            EXPECT_EQ(result.out.substr(0, result.out.rfind('\n', result.out.size() - 2) + 1),
                      c.out_or_error)
                << result.out;
            continue;
        }
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.out_or_error));
        EXPECT_TRUE(sim.writes().empty());
    }
    Outcome enabled = run({"set", "dsp/out:line", "enabled=toggle"});
    EXPECT_THAT(enabled.out, HasSubstr("OutputConnection.Enabled: false -> true\n"));
}

// A service with one channel "/d/c/t/s/ch" whose gain goes up by 10 at each
// reading, so that a write tells which reading it was computed from.
class DriftingGainService {
public:
    // The handler captures this, so the object must stay where it is for as long as service_
    // exists.
    explicit DriftingGainService(const PrivateBus &bus)
        : service_(bus, [this](sd_bus_message *call) { return handle(call); }) {}

    // The counter is atomic, so it can be read without the mutex that handle holds.
    int readings() const { return readings_; }
    // Returns a copy made under the lock, so the caller can compare it while the handler may still
    // add to the original.
    std::vector<int32_t> gains_set() {
        std::lock_guard lock(mutex_);
        return gains_set_;
    }

private:
    // Returns true once it has replied to the call, and false for a call it does not know. A Set
    // is recorded and acknowledged but never changes the gain, which depends on the number of
    // readings alone.
    bool handle(sd_bus_message *call) {
        std::lock_guard lock(mutex_);
        if (is_call(call, "/d/c/t/s/ch", "org.freedesktop.DBus.Properties", "Set")) {
            const char *interface = nullptr, *property = nullptr;
            int32_t gain = 0;
            // After the two strings, sd-bus wants the variant's own signature, here "i", so a Set
            // carrying anything but a 32-bit integer ends in the exception.
            if (sd_bus_message_read(call, "ssv", &interface, &property, "i", &gain) < 0)
                throw std::runtime_error("cannot read a Set call");
            gains_set_.push_back(gain);
            reply_to(call, [](sd_bus_message *) {});
            return true;
        }
        if (!is_call(call, "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
                     "GetManagedObjects"))
            return false;
        // The count goes up first, so the first reading gives 10 and the second 20.
        int32_t gain = 10 * ++readings_;
        // A complete chain from device to channel, in which each record below the device names its
        // parent's path. The selector "d/in:c/t/s/ch" is made of the Ids, with "in:" for the input
        // connection; the paths here have no such prefix.
        std::vector<Object> objects{
            {"/d",
             {{"com.velk.AudioDevice",
               {{"Id", std::string("d")}, {"Name", std::string("D")}, {"Enabled", true}}}}},
            {"/d/c",
             {{"com.velk.AudioInputConnection",
               {{"Id", std::string("c")},
                {"Name", std::string("C")},
                {"Enabled", true},
                {"ConnectionTypeSelected", std::string("t")},
                {"Device", ObjectPath{"/d"}}}}}},
            {"/d/c/t",
             {{"com.velk.AudioConnectionType",
               {{"Id", std::string("t")},
                {"SignalingTypeSelected", std::string("s")},
                {"Connection", ObjectPath{"/d/c"}}}}}},
            {"/d/c/t/s",
             {{"com.velk.AudioSignalingType",
               {{"Id", std::string("s")}, {"ConnectionType", ObjectPath{"/d/c/t"}}}}}},
            {"/d/c/t/s/ch",
             {{"com.velk.AudioChannel",
               {{"Id", std::string("ch")},
                {"SignalingType", ObjectPath{"/d/c/t/s"}},
                {"Gain", gain},
                {"Mute", false}}}}},
        };
        reply_to(call, [&](sd_bus_message *reply) { append_managed_objects(reply, objects); });
        return true;
    }

    std::mutex mutex_;
    std::vector<int32_t> gains_set_;
    std::atomic<int> readings_ = 0;
    // Declared last so that it is constructed after the mutex, the list and the counter that its
    // handler uses, and destroyed before them.
    ScriptedService service_;
};

TEST(SorvelctlRelativeValues, StartFromTheReadingTheWriteIsPlannedAgainst) {
    PrivateBus bus;
    DriftingGainService service(bus);
    Outcome result = run({"set", "d/in:c/t/s/ch", "gain+=1"});
    ASSERT_EQ(result.status, 0) << result.err;
    // One reading must serve both to work out the new gain and to plan the write. 10 + 1 gives 11;
    // a sum based on a second reading would give 21, and the "from" value could then disagree with
    // the one printed.
    EXPECT_EQ(service.readings(), 1);
    EXPECT_EQ(service.gains_set(), std::vector<int32_t>{11});
    EXPECT_THAT(result.out, HasSubstr("/d/c/t/s/ch com.velk.AudioChannel.Gain: 10 -> 11\n"));
}

TEST(SorvelctlCaps, ASecondSimulatorServesWhatShowAndCapsPrinted) {
    PrivateBus device_bus;
    Simulator device(device_bus, "basic.json");
    // Two buses exist in this test, so every command names the one it means.
    Outcome config = run({"--address", device_bus.address(), "show"});
    Outcome caps = run({"--address", device_bus.address(), "caps"});
    // The sum is 0 only if both commands succeeded, as exit statuses are not negative.
    ASSERT_EQ(config.status + caps.status, 0) << config.err << caps.err;
    ASSERT_THAT(caps.out, HasSubstr("\"str_list\""));

    // show prints no capabilities: the second simulator has them from --caps only.
    TempDir files;
    PrivateBus laptop_bus;
    ChildProcess laptop;
    // The second simulator is fed the first one's output unedited, so the comparison below covers
    // the full round trip: what show and caps print must be accepted as input and come out again
    // byte for byte.
    laptop.start({SORVEL_SIM_PATH, "--address", laptop_bus.address(),
                  files.file("config.json", config.out), "--caps",
                  files.file("caps.json", caps.out)});
    // The process needs time to claim its name on the bus; a command run before that would find no
    // service.
    laptop_bus.wait_for_owner("com.velk.Sorvel", &laptop);
    EXPECT_EQ(run({"--address", laptop_bus.address(), "caps"}).out, caps.out);
    EXPECT_EQ(run({"--address", laptop_bus.address(), "show"}).out, config.out);
}

// ---- completion ------------------------------------------------------------

// The words of a command line after the program, as bash gives them to a
// completion function: split at blanks, and again at its word-break
// characters ':' and '=' (a run of them is a word of its own).
Strings bash_pieces(const std::string &line) {
    // "set dsp/in:m" becomes "set", "dsp/in", ":", "m", and "gain+=1" becomes "gain+", "=", "1",
    // since '+' is no break character.
    Strings pieces;
    std::string token;
    bool in_breaks = false;
    // The added blank ends the last token, which would otherwise never be pushed.
    for (char c : line + " ") {
        bool blank = c == ' ';
        bool breaking = c == ':' || c == '=';
        // A token ends at a blank or where ordinary characters and break characters meet.
        if (!token.empty() && (blank || breaking != in_breaks)) {
            pieces.push_back(token);
            token.clear();
        }
        if (!blank)
            token += c;
        in_breaks = breaking;
    }
    // After a blank, or on an empty line, the user is about to start a new word. Bash passes that
    // as an empty last word, and the completion function needs it to know which argument is meant.
    if (line.empty() || line.back() == ' ')
        pieces.push_back("");
    return pieces;
}

// COMPREPLY of the bash completion function for line, typed after sorvelctl.
Strings bash_completion(const std::string &line,
                        const std::map<std::string, std::string> &environment = {}) {
    // Bash counts COMP_WORDS from 0 with the program first, so the number of pieces is the index
    // of the last one, the word being completed.
    Strings pieces = bash_pieces(line);
    // The script takes the completion file, the word index and the whole line as $1 to $3, and the
    // words after them. COMP_POINT is the line's length, which puts the cursor at the end.
    const std::string script = "source \"$1\"; COMP_CWORD=$2; COMP_LINE=$3; "
                               "COMP_POINT=${#COMP_LINE}; shift 3; COMP_WORDS=(\"$@\"); "
                               "_sorvelctl; printf \'%s\\n\' \"${COMPREPLY[@]}\"";
    Outcome result = run(pieces, "", environment,
                         {"/bin/bash", "-c", script, "bash", SORVELCTL_BASH_COMPLETION,
                          std::to_string(pieces.size()), std::string(SORVELCTL_PATH) + " " + line});
    // The script's status is that of its final printf, so trouble in the completion function
    // itself shows up mainly in the check that stderr is empty.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Strings reply = lines_of(result.out);
    // For an empty COMPREPLY, printf still prints one empty line, which stands for no candidates.
    if (reply == Strings{""})
        reply.clear();
    return reply;
}

TEST_F(SorvelctlCliTest, BashCompletesCommandsOptionsSelectorsAndValues) {
    TempDir folder;
    folder.file("evening.json", "{}");
    // Replies are compared in order. Selectors are offered a level at a time, so "set d" lists the
    // device and its connections but no channels, and a key already given is not offered again:
    // after "gain=1" only "mute=" is left.
    const struct {
        std::string line;
        Strings reply;
    } cases[] = {
        {"st", {"status", "store"}},
        {"help s", {"status", "show", "set", "store"}},
        {"--se", {"--session"}},
        {"show --c", {"--compact"}},
        {"set --dry-run --d", {"--dry-run"}},
        {"--timeout ", {}},
        {"set d", {"dsp", "dsp/in:mic", "dsp/out:line"}},
        // bash replaces what follows the ':' only.
        {"set dsp/in:m", {"mic", "mic/analog", "mic/digital"}},
        {"show dsp/in:mic/analog/b",
         {"mic/analog/balanced", "mic/analog/balanced/left", "mic/analog/balanced/right"}},
        {"set dsp/in:mic/analog/balanced/left g", {"gain=", "gain+=", "gain-="}},
        {"set dsp/in:mic/analog/balanced/left gain=1 m", {"mute="}},
        {"set dsp/in:mic/analog/balanced/left mute=t", {"true", "toggle"}},
        {"set dsp/in:mic connection_type_selected=", {"analog", "digital"}},
        {"get amp/out:speaker ",
         {"id", "name", "enabled", "connection_type_selected", "object_path", "parent_path"}},
        {"watch c", {"connection", "channel"}},
        {"watch connection amp/", {"amp/in:aux", "amp/out:speaker"}},
        {"watch channel amp/in:aux/analog/unbalanced/", {"aux/analog/unbalanced/mono"}},
        {"--address " + bus.address() + " set a", {"amp", "amp/in:aux", "amp/out:speaker"}},
        {"apply " + folder.path() + "/ev", {folder.path() + "/evening.json"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(bash_completion(c.line), c.reply);
    }
    // The bus the words name, not the environment's.
    EXPECT_EQ(bash_completion("--address " + bus.address() + " show a",
                              {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}),
              (Strings{"amp", "amp/in:aux", "amp/out:speaker"}));
    // With no bus to ask, completion offers nothing and does so silently; bash_completion also
    // checks the status and stderr, so an error message would not get by.
    EXPECT_EQ(bash_completion("show a", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}}),
              Strings{});
}

TEST(SorvelctlCompletion, OffersNoIdThatTheShellWouldExpandOrSplit) {
    PrivateBus bus;
    TempDir files;
    std::string document = read_file(SORVEL_FIXTURES_DIR "/sim/basic.json");
    // Both ids start with "d", so "set d" would offer them if they were not held back. This one
    // contains a command substitution that would create a file, and the other a blank that would
    // split it into two words.
    const std::string hostile = "d$(touch " + files.path() + "/expanded)";
    // 11 is the length of "id": "dsp" with its quotes and blank, and the amp's text is just as
    // long. If the fixture no longer has the text, find gives npos and replace throws, so the test
    // cannot run on an unchanged document.
    document.replace(document.find("\"id\": \"dsp\""), 11, "\"id\": \"" + hostile + "\"");
    document.replace(document.find("\"id\": \"amp\""), 11, "\"id\": \"d amp\"");
    ChildProcess sim;
    sim.start({SORVEL_SIM_PATH, files.file("hostile.json", document)});
    bus.wait_for_owner("com.velk.Sorvel", &sim);
    // This shows that the service really has the odd id, so the empty replies below come from
    // leaving it out and not from a missing service.
    ASSERT_THAT(run({"show"}).out, HasSubstr(hostile));

    EXPECT_EQ(bash_completion("set d"), Strings{});
    // The program's own answer is the bare heading "words" with no candidate after it, so the ids
    // are left out before any shell script sees them.
    EXPECT_EQ(run({"__complete", "set", "d"}).out, "words\n");
    // The file would exist if any shell on the way had carried out the substitution in the id.
    EXPECT_EQ(std::system(("test -e " + files.path() + "/expanded").c_str()) == 0, false);
}

TEST_F(SorvelctlCliTest, ZshCompletesFromTheSameAnswers) {
    // compadd and _files stand in for zsh's own, printing what they were given.
    const std::string script =
        "compadd() { while [[ $1 != -- ]]; do print -r -- \"option $1\"; shift; done; shift; "
        "print -rl -- \"$@\"; }; _files() { print files; }; "
        "fpath=(\"$1\" $fpath); autoload -Uz _sorvelctl; shift; words=(\"$@\"); "
        "CURRENT=$#words; _sorvelctl";
    const struct {
        Strings words;
        std::string out;
    } cases[] = {
        {{"st"}, "status\nstore\n"},
        {{"set", "dsp/in:m"}, "dsp/in:mic\ndsp/in:mic/analog\ndsp/in:mic/digital\n"},
        {{"set", mic_left_selector, "mu"}, "option -S\noption \nmute=\n"},
        {{"apply", ""}, "files\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.back());
        // -f keeps zsh from reading the user's startup files, which could define functions or
        // options that change the result.
        Outcome result = run(c.words, "", {},
                             {"/bin/zsh", "-f", "-c", script, "zsh", SORVELCTL_ZSH_COMPLETION_DIR});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, c.out);
    }
}

} // namespace
} // namespace sorvel::test
