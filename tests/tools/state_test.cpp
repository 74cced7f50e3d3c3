// sorvelctl store and restore, and the boot service that runs them, against
// sorvel-sim on a private bus.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"

namespace sorvel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char *mic_left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
constexpr const char *mic_right = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/right";
constexpr const char *speaker_main = "/com/velk/Sorvel/amp/out_speaker/analog/bridged/main";

std::set<std::string> files_in(const std::string &folder) {
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        throw std::runtime_error("cannot list " + folder);
    while (dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}

// The record with id in the array under key of a JSON record.
json_t *child(json_t *record, const char *key, const char *id) {
    json_t *array = json_object_get(record, key);
    for (std::size_t i = 0; i < json_array_size(array); ++i) {
        const char *record_id = json_string_value(json_object_get(json_array_get(array, i), "id"));
        if (record_id && std::strcmp(record_id, id) == 0)
            return json_array_get(array, i);
    }
    throw std::runtime_error(std::string("the document has no ") + key + " entry " + id);
}

json_t *mic(json_t *document) { return child(child(document, "devices", "dsp"), "inputs", "mic"); }
json_t *mic_channel(json_t *document, const char *id) {
    return child(
        child(child(mic(document), "connection_types", "analog"), "signaling_types", "balanced"),
        "channels", id);
}

// Reads the document at from, lets edit change it and writes it to to.
void edit_document(const std::string &from, const std::string &to,
                   const std::function<void(json_t *)> &edit) {
    json_error_t error;
    json_document document = json_document::load_file(from.c_str(), &error);
    if (!document)
        throw std::runtime_error("cannot read " + from + ": " + error.text);
    edit(document.get());
    if (json_dump_file(document.get(), to.c_str(), JSON_INDENT(2)) != 0)
        throw std::runtime_error("cannot write " + to);
}

// "PATH PROPERTY" of each write the simulator logged.
std::vector<std::string> made_writes(Simulator &sim) {
    std::vector<std::string> writes;
    for (const SimWrite &write : sim.writes())
        writes.push_back(write.path + " " + write.property);
    return writes;
}

class StateTest : public ::testing::Test {
protected:
    // Stores the simulator's configuration in the state file.
    void store() {
        Outcome stored = run({"store", state});
        ASSERT_EQ(stored.status, 0) << stored.err;
    }

    PrivateBus bus;
    Simulator sim{bus, "basic.json"};
    TempDir files;
    std::string folder = files.path() + "/var/lib/sorvel";
    std::string state = folder + "/state.json";
};

TEST_F(StateTest, StoreChangeRestoreGivesTheStoredDocumentBack) {
    Outcome stored = run({"store", state});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, "stored the configuration in " + state + "\n");
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
    Outcome shown = run({"show"});
    EXPECT_EQ(read_file(state), shown.out);

    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/left", "gain=-20"}).status, 0);
    ASSERT_EQ(run({"set", "amp/out:speaker/analog/bridged/main", "mute=true"}).status, 0);
    ASSERT_EQ(run({"set", "dsp", "name=Evening DSP"}).status, 0);
    sim.clear_writes();

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_left) + " Gain", "/com/velk/Sorvel/dsp Name",
                            std::string(speaker_main) + " Mute"));
    EXPECT_EQ(run({"show"}).out, read_file(state));

    sim.clear_writes();
    Outcome again = run({"restore", state});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("nothing to change"));
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

TEST_F(StateTest, StoreReplacesTheFileWholeOrLeavesItByteForByte) {
    const std::string old_state = "{\"devices\": \"the state of last week\"}\n";
    const std::string file = files.file("state.json", old_state);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    // The file-size limit stops the write of the temporary file half-way.
    Outcome refused = run({"store", file}, "", {},
                          {"/bin/sh", "-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\""});
    EXPECT_EQ(refused.status, 1);
    expect_one_error_line(refused);
    EXPECT_THAT(refused.err, HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(read_file(file), old_state);
    EXPECT_EQ(files_in(files.path()), std::set<std::string>{"state.json"});

    // Killed half-way, as by a power cut: the torn copy is beside the file, never at it.
    Outcome killed =
        run({"store", file}, "", {}, {"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\""});
    EXPECT_EQ(killed.status, 128 + SIGXFSZ);
    EXPECT_EQ(read_file(file), old_state);
    std::set<std::string> left = files_in(files.path());
    ASSERT_EQ(left.size(), 2u);
    const std::string torn = *left.begin() == "state.json" ? *left.rbegin() : *left.begin();
    EXPECT_THAT(torn, StartsWith(".state.json."));
    EXPECT_EQ(read_file(files.path() + "/" + torn).size(), 512u);

    Outcome stored = run({"store", file});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(read_file(file), run({"show"}).out);
    struct stat replaced {};
    ASSERT_EQ(stat(file.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, 0640u);
}

TEST_F(StateTest, AFileThatIsNotADeviceDocumentFailsNamingThePlaceAndWritesNothing) {
    store();
    std::string stored = read_file(state);
    struct Case {
        std::string contents;
        std::string message;
    };
    const Case cases[] = {
        {stored.substr(0, stored.size() / 2),
         "invalid JSON in " + files.path() + "/corrupt.json at line "},
        {"", "invalid JSON in " + files.path() + "/corrupt.json at line 1"},
        {"{\"devices\": [{\"id\": \"dsp\", \"enabled\": true}]}",
         "devices[0]: \"name\" is missing"},
        {"{\"devices\": []}", "it holds no device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.contents.substr(0, 40));
        Outcome result = run({"restore", files.file("corrupt.json", c.contents)});
        EXPECT_EQ(result.status, 1);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_EQ(result.out, "");
    }
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

TEST_F(StateTest, RecordsTheServiceLacksAreSkippedAndNamedOrRefusedWithStrict) {
    store();
    const std::string other_board = files.path() + "/other-board.json";
    edit_document(state, other_board, [](json_t *document) {
        json_t *ghost = json_deep_copy(child(document, "devices", "dsp"));
        json_object_set_new(ghost, "id", json_string("ghost"));
        json_array_append_new(json_object_get(document, "devices"), ghost);
        json_t *left = mic_channel(document, "left");
        json_object_set_new(left, "id", json_string("rear"));
        json_object_set_new(left, "gain", json_integer(1));
        json_object_set_new(mic(document), "connection_type_selected", json_string("optical"));
    });
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/right", "gain=-30"}).status, 0);
    sim.clear_writes();

    Outcome strict = run({"restore", "--strict", other_board});
    EXPECT_EQ(strict.status, 1);
    expect_one_error_line(strict);
    EXPECT_THAT(strict.err,
                HasSubstr(": channel \"dsp/in:mic/analog/balanced/rear\", connection_type_selected "
                          "\"optical\" of \"dsp/in:mic\", device \"ghost\"; nothing restored"));
    EXPECT_THAT(made_writes(sim), IsEmpty());

    Outcome restored = run({"restore", other_board});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_THAT(
        lines_of(restored.err),
        ElementsAre("sorvelctl: warning: skipped channel \"dsp/in:mic/analog/balanced/rear\" in " +
                        other_board + ": the service does not have it",
                    "sorvelctl: warning: skipped connection_type_selected \"optical\" of "
                    "\"dsp/in:mic\" in " +
                        other_board + ": the service has no such connection type",
                    "sorvelctl: warning: skipped device \"ghost\" in " + other_board +
                        ": the service does not have it"));
    EXPECT_THAT(made_writes(sim), ElementsAre(std::string(mic_right) + " Gain"));
    EXPECT_EQ(run({"show"}).out, read_file(state));
}

TEST_F(StateTest, ValuesTheFileLacksAreLeftAsTheyAre) {
    store();
    edit_document(state, state, [](json_t *document) {
        json_array_remove(json_object_get(document, "devices"), 1); // amp
        json_t *channels = json_object_get(child(child(mic(document), "connection_types", "analog"),
                                                 "signaling_types", "balanced"),
                                           "channels");
        json_array_remove(channels, 1); // right
        json_object_del(child(child(mic(document), "connection_types", "analog"), "signaling_types",
                              "balanced"),
                        "power_type");
    });
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/left", "gain=-20"}).status, 0);
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/right", "gain=-21"}).status, 0);
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced", "power_type=none"}).status, 0);
    ASSERT_EQ(run({"set", "amp", "enabled=true"}).status, 0);
    sim.clear_writes();

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    EXPECT_THAT(made_writes(sim), ElementsAre(std::string(mic_left) + " Gain"));
}

TEST_F(StateTest, UsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"store", "a.json", "b.json"}, "store takes at most one state file"},
        {{"restore", "a.json", "b.json"}, "restore takes at most one state file"},
        {{"store", "--strict", "a.json"}, "--strict does not apply to store"},
        {{"store", "--wait", "3", "a.json"}, "--wait does not apply to store"},
        {{"restore", "--wait", "0", "a.json"}, "--wait needs a positive number, not \"0\""},
        {{"restore", "--wait=soon", "a.json"}, "--wait needs a positive number, not \"soon\""},
        {{"restore", "--strict=yes", "a.json"}, "--strict takes no value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Outcome result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
}

// The simulator's own document with one gain changed: a state file to restore.
std::string state_with_gain(const TempDir &files, int gain) {
    std::string path = files.path() + "/state.json";
    edit_document(SORVEL_FIXTURES_DIR "/sim/basic.json", path, [gain](json_t *document) {
        json_object_set_new(mic_channel(document, "left"), "gain", json_integer(gain));
    });
    return path;
}

TEST(StateWithoutService, FirstBootRestoresNothingAndAFailedStoreLeavesTheFile) {
    PrivateBus bus;
    TempDir files;

    Outcome first_boot = run({"restore", "--wait", "600", files.path() + "/none/state.json"});
    EXPECT_EQ(first_boot.status, 0) << first_boot.err;
    EXPECT_EQ(first_boot.out,
              "nothing restored: " + files.path() +
                  "/none/state.json does not exist yet (sorvelctl store writes it)\n");
    EXPECT_EQ(first_boot.err, "");

    std::string state = state_with_gain(files, -20);
    std::string before = read_file(state);
    for (const std::vector<std::string> &command : {std::vector<std::string>{"store", state},
                                                    {"store", files.path() + "/new/state.json"},
                                                    {"restore", state}}) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        Outcome result = run(command);
        EXPECT_EQ(result.status, 1);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr("no audio service on the system bus"));
    }
    EXPECT_EQ(read_file(state), before);
    EXPECT_EQ(files_in(files.path()), std::set<std::string>{"state.json"});
}

TEST(StateWithoutService, RestoreWaitsForTheServiceToAppear) {
    PrivateBus bus;
    TempDir files;
    std::string state = state_with_gain(files, -20);

    Sorvelctl restore({"restore", "--wait", "600", state});
    ASSERT_TRUE(
        restore.wait_for_stderr("waiting up to 600 s for com.velk.Sorvel on the system bus"))
        << restore.err();
    // An owner change forged by another connection does not end the wait.
    sorvel::bus forger = open_bus(bus.address());
    std::vector<std::string> destinations = connections_of(forger.get(), restore.pid());
    ASSERT_FALSE(destinations.empty());
    for (const std::string &destination : destinations)
        send_signal(
            forger.get(), "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            [](sd_bus_message *m) {
                ASSERT_GE(sd_bus_message_append(m, "sss", "com.velk.Sorvel", "", ":1.999"), 0);
            },
            destination);
    Simulator sim(bus, "basic.json");
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    EXPECT_THAT(made_writes(sim), ElementsAre(std::string(mic_left) + " Gain"));
}

TEST(StateWithoutService, RestoreWaitGivesUpWhenTheServiceDoesNotAppear) {
    PrivateBus bus;
    TempDir files;
    Outcome result = run({"restore", "--wait", "1", state_with_gain(files, -20)});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(
        lines_of(result.err),
        ElementsAre("sorvelctl: waiting up to 1 s for com.velk.Sorvel on the system bus",
                    "sorvelctl: com.velk.Sorvel did not appear on the system bus within 1 s; "
                    "nothing restored"));
}

// systemd-analyze with arguments, on the unit that names this build's sorvelctl,
// in an environment of its own: its exit status and everything it printed.
Outcome systemd_analyze(const std::string &arguments, const std::string &environment = "") {
    if (std::system("command -v systemd-analyze >/dev/null") != 0)
        throw std::runtime_error(
            "systemd-analyze is missing (scripts/install-deps installs the systemd package)");
    TempDir report;
    int status = std::system((environment + " systemd-analyze " + arguments + " '" +
                              SORVEL_STATE_UNIT + "' >'" + report.path() + "/out' 2>&1")
                                 .c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(report.path() + "/out"), ""};
}

TEST(StateUnit, PassesSystemdAnalyzeVerify) {
    std::string unit = read_file(SORVEL_STATE_UNIT);
    ASSERT_THAT(unit, HasSubstr("StateDirectory=sorvel\n"));
    // The state file of both commands lies in the folder StateDirectory makes.
    EXPECT_THAT(unit, HasSubstr("/sorvelctl restore --wait 30 /var/lib/sorvel/state.json\n"));
    EXPECT_THAT(unit, HasSubstr("/sorvelctl store /var/lib/sorvel/state.json\n"));

    // Documentation=man:sorvelctl(1) is looked up with man.
    TempDir manuals;
    ASSERT_EQ(mkdir((manuals.path() + "/man1").c_str(), 0755), 0);
    manuals.file("man1/sorvelctl.1", read_file(SORVELCTL_MANUAL));
    Outcome verify = systemd_analyze("verify", "MANPATH='" + manuals.path() + "'");
    EXPECT_EQ(verify.status, 0);
    EXPECT_EQ(verify.out, "");
}

// The sandbox: an overall exposure of at most 2.0 of systemd's scale of 10
// (--threshold counts in tenths).
TEST(StateUnit, SystemdAnalyzeSecurityRatesItSafe) {
    Outcome security = systemd_analyze("security --offline=yes --threshold=20");
    EXPECT_EQ(security.status, 0) << security.out;
    EXPECT_THAT(security.out, HasSubstr("Overall exposure level for sorvel-state.service: "));
}

} // namespace
} // namespace sorvel::test
