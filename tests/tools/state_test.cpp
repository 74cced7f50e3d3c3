// sorvelctl store and restore, and the boot service that runs them, against
// sorvel-sim on a private bus.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"

namespace sorvel::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The bus names a port "in_mic" where the command line writes "in:mic": this path and the selector
// dsp/in:mic/analog/balanced/left mean the same channel. The constants serve both direct property
// calls and the comparison with the simulator's write log, so they need the bus spelling.
constexpr const char *mic_left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
constexpr const char *mic_right = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/right";
constexpr const char *speaker_main = "/com/velk/Sorvel/amp/out_speaker/analog/bridged/main";

// Names that start with a dot are kept, because the temporary copy of a store is a dot file;
// comparing the result with {"state.json"} therefore also proves that no temporary copy is left.
std::set<std::string> files_in(const std::string &folder) {
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        throw std::runtime_error("cannot list " + folder);
    while (dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    // The names were copied into strings in the loop, since the entries readdir returns belong to
    // the stream and end with it.
    closedir(dir);
    return names;
}

// The record with id in the array under key of a JSON record.
json_t *child(json_t *record, const char *key, const char *id) {
    // The pointers returned are borrowed from record: the caller must not release them, and they
    // end with the document. A missing key gives a null array, whose size Jansson reports as 0, so
    // it ends in the same exception as an unknown id.
    json_t *array = json_object_get(record, key);
    for (std::size_t i = 0; i < json_array_size(array); ++i) {
        // Null when the id is missing or is not a string; such a record is passed over rather than
        // handed to strcmp.
        const char *record_id = json_string_value(json_object_get(json_array_get(array, i), "id"));
        if (record_id && std::strcmp(record_id, id) == 0)
            return json_array_get(array, i);
    }
    throw std::runtime_error(std::string("the document has no ") + key + " entry " + id);
}

json_t *mic(json_t *document) { return child(child(document, "devices", "dsp"), "inputs", "mic"); }
// Descends devices "dsp", inputs "mic", connection_types "analog", signaling_types "balanced",
// then channels by id, throwing at the first level that lacks its entry. The result is borrowed
// from document and can be edited in place.
json_t *mic_channel(json_t *document, const char *id) {
    return child(
        child(child(mic(document), "connection_types", "analog"), "signaling_types", "balanced"),
        "channels", id);
}

// Reads the document at from, lets edit change it and writes it to to.
void edit_document(const std::string &from, const std::string &to,
                   const std::function<void(json_t *)> &edit) {
    json_error_t error;
    // The whole document is in memory before the output is opened, so from and to may be the same
    // path; ValuesTheFileLacksAreLeftAsTheyAre edits the state file in place that way.
    json_document document = json_document::load_file(from.c_str(), &error);
    if (!document)
        throw std::runtime_error("cannot read " + from + ": " + error.text);
    edit(document.get());
    if (json_dump_file(document.get(), to.c_str(), JSON_INDENT(2)) != 0)
        throw std::runtime_error("cannot write " + to);
}

// "PATH PROPERTY" of each write the simulator logged.
class StateTest : public ::testing::Test {
protected:
    // Stores the simulator's configuration in the state file.
    void store() {
        // A failed ASSERT leaves this helper and not the test that called it, so the calling test
        // goes on with the failure already recorded.
        Outcome stored = run({"store", state});
        ASSERT_EQ(stored.status, 0) << stored.err;
    }

    // The order of these members matters: the simulator connects to the bus and so must be built
    // after it and destroyed before it, and folder and state are computed from files.
    PrivateBus bus;
    Simulator sim{bus, "basic.json"};
    TempDir files;
    // The fixture does not make this folder. The first store has to create it together with its
    // parents, as it would on a new machine.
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
    // The three set commands above reached the service as writes too; without clearing the log
    // they would be counted as writes of the restore.
    sim.clear_writes();

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    // The expected order is not the order of the set commands, which changed gain, mute and then
    // name. Restore works device by device: the channel inside dsp, the name of dsp, then amp.
    // Values that still match the file cause no write.
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_left) + " com.velk.AudioChannel.Gain",
                            "/com/velk/Sorvel/dsp com.velk.AudioDevice.Name",
                            std::string(speaker_main) + " com.velk.AudioChannel.Mute"));
    EXPECT_EQ(run({"show"}).out, read_file(state));

    // A second restore from the same file finds no difference, so it must succeed without a single
    // write.
    sim.clear_writes();
    Outcome again = run({"restore", state});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("nothing to change"));
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

TEST_F(StateTest, StoreReplacesTheFileWholeOrLeavesItByteForByte) {
    // The old content is deliberately not a device document, since its "devices" is a string. Its
    // one use is to be recognised byte for byte after a store that did not complete.
    const std::string old_state = "{\"devices\": \"the state of last week\"}\n";
    const std::string file = files.file("state.json", old_state);
    // 0640 differs from the 0644 a new file gets under the usual umask of 022, so the last check
    // of this test can tell a mode carried over from one newly chosen.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    // The file-size limit stops the write of the temporary file half-way.
    Outcome refused = run({"store", file}, "", {},
                          {"/bin/sh", "-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\""});
    // The launcher ignores SIGXFSZ, and an ignored signal stays ignored across exec, so the write
    // beyond the limit returns EFBIG instead of killing the command. It can then report the error
    // and remove its temporary file. The words after the script become $0, the program, and $@,
    // its arguments.
    EXPECT_EQ(refused.status, 1);
    expect_one_error_line(refused);
    EXPECT_THAT(refused.err, HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(read_file(file), old_state);
    EXPECT_EQ(files_in(files.path()), std::set<std::string>{"state.json"});

    // Killed half-way, as by a power cut: the torn copy is beside the file, never at it,
    // and however many stores are killed, one torn copy at most.
    for (int kill = 0; kill < 3; ++kill) {
        // Without the trap, SIGXFSZ keeps its default action and kills the command inside the
        // write, so it gets no chance to clean up. The status is 128 plus the signal's number: on
        // x86 Linux, where SIGXFSZ is 25, that is 153.
        Outcome killed =
            run({"store", file}, "", {}, {"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\""});
        EXPECT_EQ(killed.status, 128 + SIGXFSZ);
        EXPECT_EQ(read_file(file), old_state);
        std::set<std::string> left = files_in(files.path());
        // Two names in each of the three rounds: the second and third store start with the torn
        // copy of the round before beside the file and must not add another. This is an ASSERT
        // because the next line needs both names.
        ASSERT_EQ(left.size(), 2u);
        // A set is sorted and "." comes before "s", so the torn copy is normally first; the test
        // still picks whichever name is not the state file.
        const std::string torn = *left.begin() == "state.json" ? *left.rbegin() : *left.begin();
        EXPECT_THAT(torn, StartsWith(".state.json."));
        // One block of ulimit -f is 512 bytes here: the part written before the limit struck is
        // what remains in the torn copy.
        EXPECT_EQ(read_file(files.path() + "/" + torn).size(), 512u);
    }

    // The next store leaves nothing beside the file.
    Outcome stored = run({"store", file});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(read_file(file), run({"show"}).out);
    EXPECT_EQ(files_in(files.path()), std::set<std::string>{"state.json"});
    struct stat replaced {};
    ASSERT_EQ(stat(file.c_str(), &replaced), 0);
    // The mask keeps the permission bits and the set-user-ID, set-group-ID and sticky bits and
    // drops the file type, which st_mode holds as well.
    EXPECT_EQ(replaced.st_mode & 07777, 0640u);
}

TEST_F(StateTest, ConcurrentStoresAllSucceedAndTheFileIsAlwaysWhole) {
    store();
    // Nothing changes the service during this test, so the eight stores write the same bytes as
    // the file already holds. Any read that differs from shown is thus a read of an incomplete
    // file.
    const std::string shown = run({"show"}).out;
    std::vector<std::unique_ptr<Sorvelctl>> stores;
    // Constructing a Sorvelctl starts the command without waiting for it, so the eight stores
    // overlap; the exit statuses are collected further down.
    for (int k = 0; k < 8; ++k)
        stores.push_back(std::make_unique<Sorvelctl>(std::vector<std::string>{"store", state}));
    std::atomic<bool> done = false;
    std::atomic<int> torn_reads = 0;
    std::thread reader([&] {
        while (!done)
            if (read_file(state) != shown)
                ++torn_reads;
    });
    // EXPECT rather than ASSERT: leaving the test here would destroy the reader thread while it is
    // still joinable, which ends the whole program through std::terminate.
    for (auto &concurrent : stores)
        EXPECT_EQ(concurrent->wait(), 0) << concurrent->err();
    // Set after the last store has ended, so the reader covers the full time of the stores; the
    // join then makes its count final before it is checked.
    done = true;
    reader.join();
    EXPECT_EQ(torn_reads, 0);
    EXPECT_EQ(read_file(state), shown);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
}

TEST_F(StateTest, AStoreThroughASymbolicLinkReplacesItsTargetWithoutTheSpecialBits) {
    // umask can only be read by setting it, so it is cleared and put back at once. The value is
    // needed for the case without a target file: with a umask of 022 a new file is expected to
    // have 0666 & ~022 = 0644.
    mode_t umask_bits = umask(0);
    umask(umask_bits);
    struct Case {
        std::string name;
        // Links made in order: NAME -> TEXT, "@" standing for the folder of the case.
        std::vector<std::pair<std::string, std::string>> links;
        std::string target; // below the folder of the case
        // Without a value there is no target beforehand and the link dangles; the store must then
        // create the file the link names.
        std::optional<mode_t> target_mode;
        mode_t stored_mode;
    };
    // The expected modes keep the permissions of the old target and drop its special bits: 04755
    // becomes 0755, 02640 becomes 0640 and 01666 becomes 0666. The links cover text relative to
    // the folder, an absolute path, a chain of two, and a target that does not exist.
    const Case cases[] = {
        {"a relative link", {{"state.json", "data/real.json"}}, "data/real.json", 04755, 0755},
        {"an absolute link", {{"state.json", "@/data/real.json"}}, "data/real.json", 02640, 0640},
        {"a link to a link",
         {{"state.json", "hop.json"}, {"hop.json", "../cases/data/real.json"}},
         "data/real.json",
         01666,
         0666},
        {"a link to no file yet",
         {{"state.json", "data/new.json"}},
         "data/new.json",
         std::nullopt,
         0666 & ~umask_bits},
    };
    const std::string shown = run({"show"}).out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        // The folder has to be called "cases", because the text "../cases/data/real.json" of one
        // link goes up from it and back in by that name.
        const std::string root = scratch.path() + "/cases";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/data").c_str(), 0755), 0);
        // The mode is set by chmod after the file is made, because a mode given at creation is cut
        // by the umask.
        if (c.target_mode) {
            std::string target = scratch.file("cases/" + c.target, "{\"old\": true}\n");
            ASSERT_EQ(chmod(target.c_str(), *c.target_mode), 0);
        }
        std::map<std::string, std::string> link_texts;
        // The pair is taken by value, so the "@" can be replaced in text without touching the
        // table: "@/data/real.json" becomes root + "/data/real.json".
        for (auto [name, text] : c.links) {
            if (text[0] == '@')
                text = root + text.substr(1);
            ASSERT_EQ(symlink(text.c_str(), (root + "/" + name).c_str()), 0);
            link_texts[name] = text;
        }

        Outcome stored = run({"store", root + "/state.json"});
        ASSERT_EQ(stored.status, 0) << stored.err;
        for (const auto &[name, text] : link_texts) {
            // readlink adds no terminating zero. The buffer is zeroed and one byte is held back,
            // so held can be compared as a C string.
            char held[4096] = {};
            EXPECT_EQ(readlink((root + "/" + name).c_str(), held, sizeof held - 1),
                      static_cast<ssize_t>(text.size()))
                << name << " is no longer a link";
            EXPECT_EQ(held, text);
        }
        EXPECT_EQ(read_file(root + "/" + c.target), shown);
        struct stat target {};
        // lstat does not follow links, so this proves that a regular file stands at the target's
        // own path. Together with the readlink checks it shows that the store replaced the end of
        // the chain and not one of its links.
        ASSERT_EQ(lstat((root + "/" + c.target).c_str(), &target), 0);
        EXPECT_TRUE(S_ISREG(target.st_mode));
        EXPECT_EQ(target.st_mode & 07777, c.stored_mode);
        // One entry means that the temporary copy is gone from the target's folder too.
        EXPECT_EQ(files_in(root + "/data").size(), 1u);
    }

    // A link to what is not a regular file is refused, in both forms of store.
    const std::string to_device = files.path() + "/device.json";
    // A store that puts a new file in place by rename could, when run as root, replace the device
    // node itself by a regular file. The check of S_ISCHR below makes sure that /dev/null is still
    // a character device.
    ASSERT_EQ(symlink("/dev/null", to_device.c_str()), 0);
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "store --follow" : "store");
        Outcome refused = run(follow ? std::vector<std::string>{"store", "--follow", to_device}
                                     : std::vector<std::string>{"store", to_device});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "sorvelctl: cannot store in /dev/null: it is not a regular file\n");
        struct stat device {};
        ASSERT_EQ(stat("/dev/null", &device), 0);
        EXPECT_TRUE(S_ISCHR(device.st_mode));
    }

    // A board's state folder that is a link into another file system.
    ASSERT_EQ(mkdir((files.path() + "/data").c_str(), 0755), 0);
    // Here the link is a folder in the middle of the path and not its last part. A store to
    // linked/state.json must land in data/state.json.
    ASSERT_EQ(symlink((files.path() + "/data").c_str(), (files.path() + "/linked").c_str()), 0);
    Outcome stored = run({"store", files.path() + "/linked/state.json"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(read_file(files.path() + "/data/state.json"), shown);
}

TEST_F(StateTest, StoreDashPrintsTheDocumentAndRestoreDryRunWritesNothing) {
    Outcome printed = run({"store", "-"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, run({"show"}).out);
    EXPECT_EQ(printed.err, "");
    // The name is looked up in the working directory of the test. It must not exist there: "-"
    // means standard output and not a file name.
    EXPECT_NE(access("-", F_OK), 0) << "store - wrote a file named -";

    const std::string file = files.file("state.json", printed.out);
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/left", "gain=-20"}).status, 0);
    // The file holds a gain of -6 and the service now holds -20, so there is exactly one
    // difference for the dry runs to report.
    sim.clear_writes();
    // The document is given on standard input in both rounds; with "-" it is the source, and with
    // the file name the same plan must come from the file. Both print -20 -> -6.
    for (const std::string &source : {std::string("-"), file}) {
        SCOPED_TRACE(source);
        Outcome dry = run({"restore", "--dry-run", source}, printed.out);
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_THAT(lines_of(dry.out),
                    ElementsAre(std::string(mic_left) + " com.velk.AudioChannel.Gain: -20 -> -6",
                                "dry run: 1 write, nothing written"));
        EXPECT_THAT(made_writes(sim), IsEmpty());
        EXPECT_EQ(read_file(file), printed.out);
    }
    // The JSON form prints one object for the planned write and then a summary, in which planned
    // is 1 while written stays 0.
    Outcome json = run({"restore", "--dry-run", "--json", file});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_THAT(lines_of(json.out),
                ElementsAre(HasSubstr("\"from\":-20,\"to\":-6,\"result\":\"would write\""),
                            HasSubstr("\"dry_run\":true,\"planned\":1,\"written\":0")));
    EXPECT_THAT(made_writes(sim), IsEmpty());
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
        // Cut to 40 characters, so that a failure does not print half a state file as its trace.
        SCOPED_TRACE(c.contents.substr(0, 40));
        Outcome result = run({"restore", files.file("corrupt.json", c.contents)});
        EXPECT_EQ(result.status, 1);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_EQ(result.out, "");
    }
    // The log was not cleared after store(), so this also shows that storing makes no write to the
    // service.
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

TEST_F(StateTest, RecordsTheServiceLacksAreSkippedAndNamedOrRefusedWithStrict) {
    store();
    const std::string other_board = files.path() + "/other-board.json";
    edit_document(state, other_board, [](json_t *document) {
        // A deep copy, so that the new id does not rename dsp as well. It is taken before the
        // edits below and appended at the end, so the later searches for "dsp" still find the
        // original. json_array_append_new takes over the reference.
        json_t *ghost = json_deep_copy(child(document, "devices", "dsp"));
        json_object_set_new(ghost, "id", json_string("ghost"));
        json_array_append_new(json_object_get(document, "devices"), ghost);
        json_t *left = mic_channel(document, "left");
        json_object_set_new(left, "id", json_string("rear"));
        // A value that differs from what the service holds. If the restore matched channels by
        // position instead of by id, this 1 would be written to the left channel and show up in
        // the log.
        json_object_set_new(left, "gain", json_integer(1));
        json_object_set_new(mic(document), "connection_type_selected", json_string("optical"));
    });
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/right", "gain=-30"}).status, 0);
    sim.clear_writes();

    Outcome strict = run({"restore", "--strict", other_board});
    // With --strict the whole file is checked against the service before the first write. The
    // right channel does differ from the file, so the empty write log shows that the refusal
    // covers what could have been restored too.
    EXPECT_EQ(strict.status, 1);
    expect_one_error_line(strict);
    EXPECT_THAT(strict.err,
                HasSubstr(": channel \"dsp/in:mic/analog/balanced/rear\", connection_type_selected "
                          "\"optical\" of \"dsp/in:mic\", device \"ghost\"; nothing restored"));
    EXPECT_THAT(made_writes(sim), IsEmpty());

    // The same file without --strict: three warnings, one for each of the edits, and the one write
    // that applies, setting the right channel from -30 back to its stored gain.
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
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_right) + " com.velk.AudioChannel.Gain"));
    // The rear channel, the optical selection and the ghost device left no trace: with the right
    // channel put back, the service again equals the document stored at the start.
    EXPECT_EQ(run({"show"}).out, read_file(state));
}

TEST_F(StateTest, ValuesTheFileLacksAreLeftAsTheyAre) {
    store();
    edit_document(state, state, [](json_t *document) {
        // The two removals by index rely on the order of the fixture, in which amp is the second
        // device and right the second channel of the mic.
        json_array_remove(json_object_get(document, "devices"), 1); // amp
        json_t *channels = json_object_get(child(child(mic(document), "connection_types", "analog"),
                                                 "signaling_types", "balanced"),
                                           "channels");
        json_array_remove(channels, 1); // right
        json_object_del(child(child(mic(document), "connection_types", "analog"), "signaling_types",
                              "balanced"),
                        "power_type");
    });
    // Four values are changed, and the edited file still names just one of them, the left gain.
    // The right gain, the power type and the amp's enabled flag no longer have a value to go back
    // to, so they must stay as set here.
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/left", "gain=-20"}).status, 0);
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/right", "gain=-21"}).status, 0);
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced", "power_type=none"}).status, 0);
    ASSERT_EQ(run({"set", "amp", "enabled=true"}).status, 0);
    sim.clear_writes();

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    // No warning: a record that the file lacks is passed over silently, while a record that the
    // service lacks is reported, as the test above shows.
    EXPECT_EQ(restored.err, "");
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_left) + " com.velk.AudioChannel.Gain"));
}

TEST_F(StateTest, UsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The cases cover both ways to give a value, "--wait 0" and "--wait=soon", options given to
    // the wrong command, and empty file names. In the case of --delay 12 the limit of 10 s in the
    // message was not on the command line, so it is the default of --max-delay.
    const Case cases[] = {
        {{"store", "a.json", "b.json"}, "store takes at most one state file"},
        {{"restore", "a.json", "b.json"}, "restore takes at most one state file"},
        {{"store", "--strict", "a.json"},
         "--delay, --max-delay, --strict and --verbose go with store --follow"},
        {{"store", "--wait", "3", "a.json"}, "--wait does not apply to store"},
        {{"restore", "--wait", "0", "a.json"}, "--wait needs a positive number, not \"0\""},
        {{"restore", "--wait=soon", "a.json"}, "--wait needs a positive number, not \"soon\""},
        {{"restore", "--strict=yes", "a.json"}, "--strict takes no value"},
        {{"restore", ""}, "restore needs a state file name, not \"\""},
        {{"store", ""}, "store needs a state file name, not \"\""},
        {{"restore", "--follow", "a.json"}, "--follow does not apply to restore"},
        {{"store", "--delay", "2", "a.json"},
         "--delay, --max-delay, --strict and --verbose go with store --follow"},
        {{"store", "--verbose", "a.json"},
         "--delay, --max-delay, --strict and --verbose go with store --follow"},
        {{"store", "--follow", "--delay", "0", "a.json"},
         "--delay needs a positive number of seconds, not \"0\""},
        {{"store", "--follow", "--max-delay=soon", "a.json"},
         "--max-delay needs a positive number of seconds, not \"soon\""},
        {{"store", "--follow", "--delay", "12", "a.json"},
         "--max-delay (10 s) must not be shorter than --delay (12 s)"},
        {{"store", "--follow", "-"}, "store --follow needs a state file, not standard output"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Outcome result = run(c.arguments);
        // Status 2 stands for a command line that cannot be carried out; failures met while
        // working, such as a missing service, give 1 in the other tests.
        EXPECT_EQ(result.status, 2);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
}

// The simulator's own document with one gain changed: a state file to restore.
std::string state_with_gain(const TempDir &files, int gain) {
    // Built from the simulator's fixture and not by sorvelctl store, because the tests that use it
    // have no service running yet. The fixture's left gain is -6, so a file with -20 differs in
    // one value and a restore of it makes one write.
    std::string path = files.path() + "/state.json";
    edit_document(SORVEL_FIXTURES_DIR "/sim/basic.json", path, [gain](json_t *document) {
        json_object_set_new(mic_channel(document, "left"), "gain", json_integer(gain));
    });
    return path;
}

TEST(StateWithoutService, FirstBootRestoresNothingAndAFailedStoreLeavesTheFile) {
    PrivateBus bus;
    TempDir files;

    // Despite --wait 600 this must return at once, since a missing state file is noticed before
    // the wait for a service begins. The status is 0, so the first boot of a machine does not
    // count as a failed one.
    Outcome first_boot = run({"restore", "--wait", "600", files.path() + "/none/state.json"});
    EXPECT_EQ(first_boot.status, 0) << first_boot.err;
    EXPECT_EQ(first_boot.out,
              "nothing restored: " + files.path() +
                  "/none/state.json does not exist yet (sorvelctl store writes it)\n");
    EXPECT_EQ(first_boot.err, "");

    std::string state = state_with_gain(files, -20);
    std::string before = read_file(state);
    // Once a file exists, or a store is asked for, the missing service is an error. The second
    // command names a folder that does not exist; the listing after the loop shows that the failed
    // store did not create it.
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
    // Waits for the message so that the forged signal and the simulator come while the command is
    // already waiting, and not before it looks for the service the first time.
    ASSERT_TRUE(
        restore.wait_for_stderr("waiting up to 600 s for com.velk.Sorvel on the system bus"))
        << restore.err();
    // An owner change forged by another connection does not end the wait.
    sorvel::bus forger = open_bus(bus.address());
    // The signal says that com.velk.Sorvel went from no owner to ":1.999". The bus daemon is the
    // rightful sender of it, while this one comes from an ordinary connection. A command that
    // believed it would go on with no service there and fail before the simulator starts.
    send_signal_to_process(
        forger.get(), restore.pid(), "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameOwnerChanged", [](sd_bus_message *m) {
            ASSERT_GE(sd_bus_message_append(m, "sss", "com.velk.Sorvel", "", ":1.999"), 0);
        });
    Simulator sim(bus, "basic.json");
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_left) + " com.velk.AudioChannel.Gain"));
}

TEST(StateWithoutService, RestoreWaitGivesUpWhenTheServiceDoesNotAppear) {
    PrivateBus bus;
    TempDir files;
    // The state file has to exist here, since with a missing file restore would return 0 without
    // waiting, as at first boot.
    Outcome result = run({"restore", "--wait", "1", state_with_gain(files, -20)});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(
        lines_of(result.err),
        ElementsAre("sorvelctl: waiting up to 1 s for com.velk.Sorvel on the system bus",
                    "sorvelctl: com.velk.Sorvel did not appear on the system bus within 1 s; "
                    "nothing restored"));
}

// ---- store --follow ---------------------------------------------------------

constexpr const char *stored_line = "stored the configuration in ";
// These fragments of the follower's output are awaited and counted as substrings. A wait with a
// number asks for that many occurrences since the follower started, so the numbers in the tests
// below include the store made at the start.
constexpr const char *unchanged_line = "is not written";
constexpr const char *heard_line = "changes heard";
constexpr const char *following_line = "following the changes of com.velk.Sorvel";

// The file at path as a store leaves it: a rename gives it a new inode.
struct FileStamp {
    ino_t inode;
    timespec modified;

    // Both fields are compared because either can repeat on its own: a freed inode number may be
    // given to a later file, and two writes close together may get the same time from a coarse
    // clock.
    bool operator==(const FileStamp &other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileStamp stamp_of(const std::string &path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path);
    return {status.st_ino, status.st_mtim};
}

// Sets a channel's gain as a client of the service does, on a connection of the test's own.
void set_gain(sd_bus *bus, const char *path, int32_t gain) {
    // The call returns after the service has answered, so the new gain is in place when this
    // function ends. The type "i" makes sd-bus read a 32-bit integer from the variable arguments,
    // hence the int32_t parameter.
    tools::bus_error error;
    if (sd_bus_set_property(bus, "com.velk.Sorvel", path, "com.velk.AudioChannel", "Gain",
                            error.get(), "i", gain) < 0)
        throw std::runtime_error(std::string("cannot set the gain: ") +
                                 (error.get()->message ? error.get()->message : "?"));
}

// Starts store --follow on the state file and waits until it follows.
std::unique_ptr<Sorvelctl> follow(const std::string &state, std::vector<std::string> options,
                                  const std::map<std::string, std::string> &environment = {},
                                  const std::vector<std::string> &launcher = {}) {
    // --verbose is needed for the tests' sake: they wait for lines about changes heard and about
    // files not written. The state file goes last, behind the options of the caller.
    std::vector<std::string> arguments{"store", "--follow", "--verbose"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(state);
    auto follower = std::make_unique<Sorvelctl>(arguments, "", environment, launcher);
    // A change made after follow() returns is one that the follower is there to hear. This throws
    // instead of using ASSERT, which cannot be used in a function that returns a value.
    if (!follower->wait_for_stdout(following_line))
        throw std::runtime_error("store --follow did not start: " + follower->err());
    return follower;
}

// Stops the follower as systemd does and expects a clean end.
void stop(Sorvelctl &follower, int signal = SIGTERM) {
    // Expects an empty error output as well, so it does not suit a follower that was made to warn
    // or fail; those tests send the signal and check the status themselves.
    follower.signal(signal);
    EXPECT_EQ(follower.wait(), 0) << follower.err();
    EXPECT_EQ(follower.err(), "");
}

class FollowTest : public StateTest {
protected:
    // Built after the members of StateTest, so the bus is already running, and closed before it
    // ends.
    sorvel::bus client = open_bus(bus.address());
};

TEST_F(FollowTest, ABurstIsStoredOnceAfterItPauses) {
    // The state file does not exist yet, so the follower stores once at the start; that is the
    // first of the two stores counted in this test.
    auto follower = follow(state, {"--delay", "2"});
    EXPECT_EQ(read_file(state), run({"show"}).out);
    FileStamp first = stamp_of(state);

    // Twenty changes from -40 to -21, with no pause near the delay of 2 s between them. They must
    // lead to one line about changes heard and one store, which holds the last value, -21.
    for (int32_t gain = -40; gain < -20; ++gain)
        set_gain(client.get(), mic_left, gain);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
    EXPECT_FALSE(stamp_of(state) == first);
    std::string after_burst = read_file(state);
    EXPECT_EQ(after_burst, run({"show"}).out);
    EXPECT_THAT(after_burst, HasSubstr("\"gain\": -21"));

    stop(*follower);
    EXPECT_EQ(occurrences(follower->out(), stored_line), 2u) << follower->out();
    EXPECT_EQ(occurrences(follower->out(), heard_line), 1u) << follower->out();
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
}

TEST_F(FollowTest, NothingIsWrittenAtIdleNorForAChangeUndoneNorForAForgedSignal) {
    // A file that holds the configuration already is not written at the start.
    store();
    // Inode and time of the file are compared with this at the end of the test; equal content
    // alone would not show that the file was left unwritten.
    FileStamp stored = stamp_of(state);
    auto follower = follow(state, {"--delay", "1"});
    EXPECT_THAT(follower->out(), HasSubstr("holds the configuration already"));

    // A notification from another connection, sent to the follower itself.
    sorvel::bus forger = open_bus(bus.address());
    // The signal looks like a gain change of the mic to 3 but comes from a connection that does
    // not own the service's name. It must not even cause a reading.
    send_signal_to_process(forger.get(), follower->pid(), mic_left,
                           "org.freedesktop.DBus.Properties", "PropertiesChanged",
                           [](sd_bus_message *m) { append_gain_change(m, 3); });
    // Idle: more than the delay passes without a store or a read.
    usleep(1500 * 1000);
    EXPECT_EQ(occurrences(follower->out(), heard_line), 0u) << follower->out();

    // The service's own notification of nothing new, and a change undone within the delay.
    sim.emit_properties_changed(mic_left, "com.velk.AudioChannel", {{"Gain", int32_t{0}}});
    // The signal carries a gain of 0 while the service still holds -6. The follower must go by
    // what it reads from the service, finds the file up to date and writes nothing; had it trusted
    // the signal, it would have had a change to store.
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line, 1)) << follower->out();
    json_document document = json_document::load_file(state.c_str(), nullptr);
    json_int_t gain =
        json_integer_value(json_object_get(mic_channel(document.get(), "left"), "gain"));
    // With the fixture's -6 this sets 5 and then -6 again. Both calls fall within the delay of 1
    // s, so the one reading after it sees the old value.
    set_gain(client.get(), mic_left, static_cast<int32_t>(gain) + 11);
    set_gain(client.get(), mic_left, static_cast<int32_t>(gain));
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line, 2)) << follower->out();

    stop(*follower);
    EXPECT_EQ(occurrences(follower->out(), stored_line), 0u) << follower->out();
    EXPECT_TRUE(stamp_of(state) == stored);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
}

TEST_F(FollowTest, AStormIsStoredAtLeastEveryMaxDelayAndAtMostOncePerDelay) {
    const double delay = 0.3;
    const auto started = std::chrono::steady_clock::now();
    auto follower = follow(state, {"--delay=0.3", "--max-delay=1"});

    // Changes that never pause for the delay: only --max-delay brings the stores.
    int32_t gain = 0;
    // A change about every 10 ms leaves no pause of 0.3 s, so the stores must come from the limit
    // of 1 s. The loop waits for four stores, the one at the start included, and gives up after 60
    // s so that a silent follower fails the test rather than hanging it.
    while (occurrences(follower->out(), stored_line) < 4 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        set_gain(client.get(), mic_left, ++gain);
        usleep(10 * 1000);
    }
    stop(*follower);
    const double lived =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::size_t stores = occurrences(follower->out(), stored_line);
    EXPECT_GE(stores, 4u) << follower->out();
    // One store for each delay that fits into the lifetime, and one more for the start. A follower
    // that lived 4.5 s may store at most 4.5 / 0.3 + 1 = 16 times. The clock starts before the
    // follower does, so the limit errs on the generous side.
    EXPECT_LE(stores, lived / delay + 1) << follower->out();
    // The last store took the change pending at the stop.
    EXPECT_THAT(read_file(state), HasSubstr("\"gain\": " + std::to_string(gain)));
    EXPECT_EQ(read_file(state), run({"show"}).out);
}

TEST_F(FollowTest, TheStopSignalsStoreWhatIsPending) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        auto follower = follow(state, {"--delay", "600", "--max-delay", "600"});
        // The signal's number serves as the gain, 15 and then 2, so the second round also sets a
        // value that differs from the file the first round left.
        set_gain(client.get(), mic_right, signal);
        // Without this wait the stop signal could arrive before the change. With both delays at
        // 600 s nothing but the signal can bring the store in the time of the test.
        ASSERT_TRUE(follower->wait_for_stdout(heard_line)) << follower->out();
        stop(*follower, signal);
        EXPECT_THAT(lines_of(follower->out()).back(), StartsWith(stored_line + state + " ("));
        EXPECT_EQ(read_file(state), run({"show"}).out);
    }
}

TEST_F(FollowTest, AFailedStoreIsOneLineAndTheNextChangeStoresAgain) {
    store();
    const std::string before = read_file(state);
    // A file-size limit a little above the document's: a long name makes it too large.
    const std::string blocks = std::to_string(before.size() / 512 + 2);
    auto follower =
        follow(state, {"--delay", "0.2"}, {},
               {"/bin/sh", "-c", "ulimit -f " + blocks + "; trap '' XFSZ; exec \"$0\" \"$@\""});

    // The limit leaves at most two blocks above the old size: a document of 3000 bytes gives 3000
    // / 512 + 2 = 7 blocks, or 3584 bytes. The old document fits, and one with a name of 4096
    // characters does not.
    ASSERT_EQ(run({"set", "dsp", "name=" + std::string(4096, 'x')}).status, 0);
    ASSERT_TRUE(follower->wait_for_stderr("is kept as it was, and the store is tried again"));
    std::vector<std::string> errors = lines_of(follower->err());
    ASSERT_EQ(errors.size(), 1u) << follower->err();
    EXPECT_THAT(errors[0], StartsWith("sorvelctl: cannot write "));
    EXPECT_THAT(errors[0], HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(read_file(state), before);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});

    // The short name brings the document back under the limit. The follower must have survived the
    // failed store and take this change as usual.
    ASSERT_EQ(run({"set", "dsp", "name=Night DSP"}).status, 0);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line)) << follower->out();
    EXPECT_EQ(read_file(state), run({"show"}).out);
    // stop() is not used because it expects an empty error output, and this follower has rightly
    // reported one failure.
    follower->signal(SIGTERM);
    EXPECT_EQ(follower->wait(), 0);
    EXPECT_EQ(lines_of(follower->err()).size(), 1u) << follower->err();
}

TEST_F(FollowTest, ReadyIsToldAfterTheFirstStoreAndEachStoreIsOneLine) {
    const std::string socket_path = files.path() + "/notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size of sun_path is fixed by the system. Strictly less leaves room for the terminating
    // zero that strcpy adds on the next line.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    // The test plays systemd's part: the socket is bound before the command starts, so there is a
    // receiver when the message is sent. The command runs without --verbose, as in the unit, since
    // its whole output is checked below.
    Sorvelctl follower({"store", "--follow", state}, "", {{"NOTIFY_SOCKET", socket_path}});
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60 * 1000), 1) << follower.err();
    char message[256];
    ssize_t length = recv(fd, message, sizeof message, 0);
    close(fd);
    ASSERT_GT(length, 0);
    // A datagram has no terminating zero, so the text is built from the length received.
    EXPECT_EQ(std::string(message, static_cast<std::size_t>(length)), "READY=1");
    // Checked as soon as the message has arrived and before the stop, so the file was there by the
    // time readiness was told.
    EXPECT_EQ(read_file(state), run({"show"}).out);

    stop(follower);
    // MatchesRegex has to match the whole text, so this also rules out a second line, such as one
    // for a stop with nothing pending.
    EXPECT_THAT(follower.out(),
                MatchesRegex(std::string(stored_line) + state + " \\([0-9]+ values\\)\n"));
}

constexpr const char *restored_line = "restored ";

// The unique name that owns the service's name.
std::string owner_of_service(sd_bus *bus) {
    tools::bus_error error;
    sd_bus_message *raw_reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", error.get(), &raw_reply, "s",
                           "com.velk.Sorvel") < 0)
        throw std::runtime_error("nobody owns com.velk.Sorvel");
    // The wrapper takes over the reference to the reply. The string read from it points into the
    // message, and the return statement copies it into a std::string before the message is
    // released.
    tools::message reply(raw_reply);
    const char *owner = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &owner) <= 0)
        throw std::runtime_error("cannot read the owner of com.velk.Sorvel");
    return owner;
}

// basic.json without the mic's right channel: a service that returns lacking a record.
std::string fixture_without_mic_right(const TempDir &files) {
    std::string path = files.path() + "/without-right.json";
    edit_document(SORVEL_FIXTURES_DIR "/sim/basic.json", path, [](json_t *document) {
        // The array is borrowed from the document, so removing an entry changes what edit_document
        // then writes. The entry is found by its id and not by its position.
        json_t *channels = json_object_get(child(child(mic(document), "connection_types", "analog"),
                                                 "signaling_types", "balanced"),
                                           "channels");
        for (std::size_t i = 0; i < json_array_size(channels); ++i)
            if (std::strcmp(json_string_value(json_object_get(json_array_get(channels, i), "id")),
                            "right") == 0)
                json_array_remove(channels, i);
    });
    return path;
}

// A follower that has stored the mic's left gain at -3, and a service that
// can come and go.
class ReturnTest : public ::testing::Test {
protected:
    // The follower stores once at the start, as there is no file yet, and once for the gain of -3.
    // Later tests therefore wait for the third store next. The value -3 differs from the fixture's
    // -6, which tells the stored settings from a restarted service's defaults.
    void start_following(const std::vector<std::string> &options) {
        follower = follow(state, options);
        set_gain(client.get(), mic_left, -3);
        ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
        stored = read_file(state);
    }
    // The service restarted with the configuration of fixture.
    void restart_service(const std::string &fixture = "basic.json") {
        // The old simulator leaves the bus before the new one takes the name, so the follower sees
        // the service go and come back with a new owner. The new one starts from its fixture,
        // without anything set on the old one.
        sim.reset();
        sim.emplace(bus, fixture);
    }
    json_int_t gain_of(const std::string &document, const char *channel) {
        // The parsed document must stay alive while the gain is read, because mic_channel returns
        // a pointer into it.
        json_document parsed = json_document::parse(document);
        return json_integer_value(json_object_get(mic_channel(parsed.get(), channel), "gain"));
    }
    // Unlike stop(), this leaves the error output unchecked, since a service that comes back may
    // have caused warnings.
    void stop_follower() {
        follower->signal(SIGTERM);
        EXPECT_EQ(follower->wait(), 0);
    }

    PrivateBus bus;
    // Held in an optional so that a test can take the service off the bus while the bus, the files
    // and the follower live on. The follower is declared after all three and so is destroyed
    // before them.
    std::optional<Simulator> sim{std::in_place, bus, "basic.json"};
    TempDir files;
    const std::string state = files.path() + "/state.json";
    sorvel::bus client = open_bus(bus.address());
    std::unique_ptr<Sorvelctl> follower;
    std::string stored;
};

TEST_F(ReturnTest, AReturningServiceGetsTheFileRestoredAndItsDefaultsAreNotStored) {
    start_following({"--delay", "0.2"});
    set_gain(client.get(), mic_right, -7);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 3)) << follower->out();
    stored = read_file(state);
    const FileStamp stamp = stamp_of(state);

    restart_service();
    // Waiting for the departure and then for the restore fixes the order of events; the test would
    // otherwise compare the service before the follower had acted on the restart.
    ASSERT_TRUE(follower->wait_for_stdout("the service left the bus")) << follower->out();
    ASSERT_TRUE(follower->wait_for_stdout(restored_line)) << follower->out();
    // Its own writes are heard and read, and not stored.
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line)) << follower->out();
    EXPECT_EQ(run({"show"}).out, stored);
    // An equal inode and time show that the file was not rewritten, not even with the same
    // content.
    EXPECT_TRUE(stamp_of(state) == stamp);
    EXPECT_EQ(follower->err(), "");

    // Returning without a record: the rest restored, the record's settings kept.
    restart_service(fixture_without_mic_right(files));
    ASSERT_TRUE(follower->wait_for_stdout(restored_line, 2)) << follower->out();
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line, 2)) << follower->out();
    EXPECT_EQ(gain_of(run({"show"}).out, "left"), -3);
    EXPECT_THAT(lines_of(follower->out()), Contains(HasSubstr("1 record skipped")));
    EXPECT_THAT(lines_of(follower->err()),
                ElementsAre(StartsWith("sorvelctl: warning: skipped channel "
                                       "\"dsp/in:mic/analog/balanced/right\" in " +
                                       state)));
    // The right channel is absent from the service now, and still the file is not rewritten
    // without it: a missing record is not taken for a change.
    EXPECT_TRUE(stamp_of(state) == stamp);

    // A change after the return is stored as before, the lacking record kept.
    set_gain(client.get(), mic_left, -4);
    // The fourth store: the start, the gain of -3, the right gain of -7, and now -4. The store
    // merges the reading with the file, so the right channel keeps its -7 although the service has
    // no such channel.
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 4)) << follower->out();
    EXPECT_EQ(gain_of(read_file(state), "left"), -4);
    EXPECT_EQ(gain_of(read_file(state), "right"), -7);
    stop_follower();
}

TEST_F(ReturnTest, AFailedRestoreLeavesTheFileAndNothingIsStoredUntilAnotherChange) {
    // With --strict the restore is refused because the file names the right channel, which the new
    // service lacks. The service then runs on its defaults, and the point of the test is that
    // these do not replace the settings in the file.
    start_following({"--delay", "0.2", "--strict"});

    // --strict refuses the restore of a file that names what the service lacks.
    restart_service(fixture_without_mic_right(files));
    ASSERT_TRUE(follower->wait_for_stderr("nothing is stored until another change"))
        << follower->err();
    EXPECT_THAT(lines_of(follower->err()),
                ElementsAre(AllOf(StartsWith("sorvelctl: cannot restore " + state),
                                  HasSubstr("nothing restored (--strict)"))));
    // The service's own notice of what it holds is no change.
    sim->emit_properties_changed(mic_left, "com.velk.AudioChannel", {{"Gain", int32_t{0}}});
    // The follower compares its reading with what the service held after the failed restore, not
    // with the file. Compared with the file, the default gain of -6 would look like a change from
    // -3 and be stored.
    ASSERT_TRUE(follower->wait_for_stdout("as the restore left it")) << follower->out();
    EXPECT_EQ(read_file(state), stored);

    // A real change by a client ends this state: it is stored, although the restore before it
    // failed.
    set_gain(client.get(), mic_left, -5);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 3)) << follower->out();
    EXPECT_EQ(gain_of(read_file(state), "left"), -5);
    stop_follower();
}

TEST_F(ReturnTest, ACrashLoopGetsOneRestorePerOwnerAndNoStoreOfItsDefaults) {
    // The delay of 0.1 s is shorter than the 0.3 s for which each service stays, so a follower
    // that took defaults for changes would have had the time to store them.
    start_following({"--delay", "0.1"});

    // Ten restarts within five seconds.
    for (int restart = 0; restart < 10; ++restart) {
        restart_service();
        usleep(300 * 1000);
    }
    // The last owner's restore, and its own writes heard.
    const std::string last_owner = owner_of_service(client.get());
    // A bus does not give out a unique name twice, so this line can belong to no restore but that
    // of the last service started.
    ASSERT_TRUE(follower->wait_for_stdout("new owner " + last_owner + " (")) << follower->out();
    ASSERT_TRUE(follower->wait_for_stdout("as the restore left it")) << follower->out();
    // Still the two stores made by start_following: ten restarts added none.
    EXPECT_EQ(occurrences(follower->out(), stored_line), 2u) << follower->out();
    EXPECT_EQ(read_file(state), stored);
    EXPECT_EQ(run({"show"}).out, stored);
    std::map<std::string, int> restores_per_owner;
    for (const std::string &line : lines_of(follower->out()))
        if (line.rfind(restored_line, 0) == 0) {
            // Cuts the owner out of the line: from "new owner :1.42 (" it takes ":1.42", the text
            // between the words and the next " (". The map then counts the restores for each
            // owner, and an owner that was gone too soon to be restored is simply not in it.
            std::size_t owner = line.find("new owner ") + std::strlen("new owner ");
            ++restores_per_owner[line.substr(owner, line.find(" (", owner) - owner)];
        }
    for (const auto &[owner, restores] : restores_per_owner)
        EXPECT_EQ(restores, 1) << owner;
    // An owner gone during its restore makes that restore fail, in one line.
    stop_follower();
}

TEST_F(ReturnTest, ARestartedBusIsReachedAgainAndTheServiceOnItRestored) {
    start_following({"--delay", "0.2"});

    // The simulator and the client hold connections to the old bus, so both are closed before it
    // is restarted and made anew afterwards. The follower is left alone and must find its way back
    // by itself.
    sim.reset();
    client.reset();
    bus.restart();
    sim.emplace(bus, "basic.json");
    ASSERT_TRUE(follower->wait_for_stdout("connected to the system bus again")) << follower->err();
    ASSERT_TRUE(follower->wait_for_stdout(restored_line)) << follower->out();
    EXPECT_EQ(read_file(state), stored);
    EXPECT_EQ(run({"show"}).out, stored);
    EXPECT_THAT(lines_of(follower->err()),
                ElementsAre("sorvelctl: lost the connection to the system bus; connecting again "
                            "for up to 5 s"));

    // The third store shows that the follower listens for changes on its new connection too, and
    // does more than the one restore after connecting.
    client = open_bus(bus.address());
    set_gain(client.get(), mic_left, -6);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 3)) << follower->out();
    EXPECT_EQ(gain_of(read_file(state), "left"), -6);
    stop_follower();
}

TEST(FollowService, ABusThatStaysAwayEndsItAsAFailure) {
    // Held in optionals so that the service and then the bus can be taken away while the follower
    // runs. No signal is sent to it: it must end by itself, with status 1, once the 5 s for
    // connecting again have passed.
    std::optional<PrivateBus> bus(std::in_place);
    std::optional<Simulator> sim(std::in_place, *bus, "basic.json");
    TempDir files;
    auto follower = follow(files.path() + "/state.json", {});
    sim.reset();
    bus.reset();
    EXPECT_EQ(follower->wait(), 1);
    EXPECT_THAT(lines_of(follower->err()),
                ElementsAre("sorvelctl: lost the connection to the system bus; connecting again "
                            "for up to 5 s",
                            "sorvelctl: lost the connection to the system bus"));
}

// A folder that refuses stores until it is given back: as root a tmpfs
// filled to the last byte, as another user a folder made read-only.
class RefusingFolder {
public:
    explicit RefusingFolder(const std::string &folder) : folder_(folder) {
        // Permission bits do not hold root back, so as root the folder has to be full instead of
        // read-only, and a small file system of its own can be filled without touching the rest of
        // the machine. Should the mount fail, the exception leaves nothing mounted.
        if (mkdir(folder.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make " + folder);
        if (geteuid() == 0 && mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            throw std::runtime_error("cannot mount a tmpfs on " + folder);
        mounted_ = geteuid() == 0;
    }
    ~RefusingFolder() {
        // Detaching works even while a process still has something open in the folder; the file
        // system goes when the last use of it ends.
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    // The error that the follower is expected to report depends on the way chosen: no space left
    // on the full tmpfs, permission denied in the read-only folder.
    const char *error() const { return std::strerror(mounted_ ? ENOSPC : EACCES); }

    void refuse() {
        if (!mounted_) {
            // Without write permission on the folder no temporary file can be made in it, while
            // the state file already there can still be read.
            chmod(folder_.c_str(), 0555);
            return;
        }
        int fd = open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot make the filler");
        static const char block[4096] = {};
        // Writes blocks until the file system takes no more and write returns an error, so that
        // even a small state file finds no room.
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    void give_back() {
        // Removing the filler frees its space at once, since refuse() has closed it. The
        // expression picks the call that undoes the chosen way, and both calls report failure by a
        // value other than 0.
        if (mounted_ ? unlink((folder_ + "/filler").c_str()) != 0
                     : chmod(folder_.c_str(), 0755) != 0)
            throw std::runtime_error("cannot give " + folder_ + " back");
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

TEST(FollowService, AStoreThatFailedLandsOnceTheFolderTakesItWithoutANewChange) {
    for (bool at_stop : {false, true}) {
        SCOPED_TRACE(at_stop ? "at the stop signal" : "by its retry");
        PrivateBus bus;
        Simulator sim(bus, "basic.json");
        TempDir files;
        // Declared after files and before the follower: on the way out the follower ends first,
        // then the folder is unmounted, and then the temporary directory is removed.
        RefusingFolder folder(files.path() + "/sorvel");
        const std::string state = files.path() + "/sorvel/state.json";
        // The folder still accepts files here, so the first store succeeds and there is an earlier
        // state for the failed store to leave intact.
        auto follower = follow(state, {"--delay", "0.1"});
        const std::string before = read_file(state);

        folder.refuse();
        sorvel::bus client = open_bus(bus.address());
        set_gain(client.get(), mic_left, 77);
        ASSERT_TRUE(follower->wait_for_stderr("the store is tried again")) << follower->err();
        EXPECT_THAT(follower->err(), HasSubstr(folder.error()));
        EXPECT_EQ(read_file(state), before);

        folder.give_back();
        // In the first round the follower's own retry must bring the store, with no further change
        // to prompt it. In the second round the stop signal follows at once, and the store made at
        // the stop has to save the gain of 77.
        if (!at_stop) {
            ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
        }
        follower->signal(SIGTERM);
        EXPECT_EQ(follower->wait(), 0);
        EXPECT_EQ(read_file(state), run({"show"}).out);
        EXPECT_THAT(read_file(state), HasSubstr("\"gain\": 77"));
        // One line for the whole time of refusal: retries that fail again must not repeat the
        // message.
        EXPECT_EQ(lines_of(follower->err()).size(), 1u) << follower->err();
    }
}

// ---- what other users may do to the state folder (as root) ------------------

#define SKIP_UNLESS_ROOT(why)                                                                      \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "runs as root only (as CI runs it): " why

// Changing the user, the group and the supplementary groups takes root's rights, which is why the
// tests that use this are skipped for other users.
const char *const as_nobody[] = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups"};

std::vector<std::string> nobody_runs(std::vector<std::string> command) {
    command.insert(command.begin(), std::begin(as_nobody), std::end(as_nobody));
    return command;
}

bool is_locked(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A lock of flock belongs to the opened file, so this new open conflicts with a holder
    // elsewhere. LOCK_NB makes the attempt return at once, and EWOULDBLOCK tells a held lock from
    // other errors. If the attempt gets the lock, closing the file gives it back.
    bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0)
        close(fd);
    return locked;
}

TEST(StateAsRoot, NobodyHoldingOrTryingALockDelaysNoStore) {
    SKIP_UNLESS_ROOT("it acts as the user nobody");
    PrivateBus bus;
    Simulator sim(bus, "basic.json");
    TempDir files;
    // As StateDirectory= makes it when no mode is given.
    ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
    const std::string folder = files.path() + "/sorvel";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string state = folder + "/state.json";
    auto follower = follow(state, {"--delay", "0.1"});

    ChildProcess holder;
    // The folder can be opened for reading by anyone, and that is enough for flock, so nobody can
    // hold an exclusive lock on it for as long as the sleep lasts.
    holder.start(nobody_runs({"/usr/bin/flock", folder, "sleep", "600"}));
    sorvel::bus client = open_bus(bus.address());
    // flock runs in another process, so the test waits until the lock is really held; otherwise
    // the stores below might run before it.
    ASSERT_TRUE(process_until(client.get(), [&] { return is_locked(folder); }));
    const std::string temporary = folder + "/.state.json.tmp";
    // std::system hands its text to a shell, so the words are put in single quotes one by one.
    std::string trying;
    for (const std::string &word : nobody_runs({"/usr/bin/flock", "--nonblock", temporary, "true"}))
        trying += "'" + word + "' ";
    int tried = std::system((trying + "2>/dev/null").c_str());
    // flock would have to create the missing file, which nobody may not do in a folder with mode
    // 0755. The lstat below confirms that no file was left that nobody could keep locked.
    EXPECT_TRUE(WIFEXITED(tried) && WEXITSTATUS(tried) != 0) << tried;
    struct stat status {};
    EXPECT_NE(lstat(temporary.c_str(), &status), 0);

    // From here on the folder stays locked by nobody. The follower's store, a single store and the
    // store at the stop must each get through regardless.
    set_gain(client.get(), mic_left, -9);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
    Outcome stored = run({"store", state});
    EXPECT_EQ(stored.status, 0) << stored.err;
    set_gain(client.get(), mic_left, -10);
    ASSERT_TRUE(follower->wait_for_stdout(heard_line, 2)) << follower->out();
    stop(*follower);
    EXPECT_THAT(read_file(state), HasSubstr("\"gain\": -10"));
}

TEST(StateAsRoot, ALinkAnotherUserCouldPlantIsRefusedAndItsTargetUntouched) {
    SKIP_UNLESS_ROOT("it makes links of the user nobody");
    PrivateBus bus;
    Simulator sim(bus, "basic.json");
    TempDir files;
    const std::string victim = files.file("victim", "root's own\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    // getpwnam returns a pointer to static storage that a later lookup may overwrite. The loop
    // below still reads the group from it, so no other lookup should be added in between.
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char *name;
        mode_t folder_mode;
        uid_t link_owner;
        std::string reason;
    };
    // Two separate rules are tested: the owner of the link, even in a folder that root alone can
    // write, and the folder, even for a link that root owns. The first case breaks both, and the
    // message names the owner.
    const Case cases[] = {
        {"planted by nobody in a folder anyone may write", 01777, nobody->pw_uid,
         "it belongs to another user"},
        {"nobody's in root's own folder", 0755, nobody->pw_uid, "it belongs to another user"},
        {"root's own in a folder anyone may write", 01777, 0, "other users can write its folder "},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = files.path() + "/case" + std::to_string(++n);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        // mkdir cuts the mode by the umask, so chmod sets it exactly, the sticky bit included.
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        const std::string link = folder + "/state.json";
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give the victim file away. An
        // owner of 0 is paired with group 0.
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner ? nobody->pw_gid : 0), 0);
        for (bool follow : {false, true}) {
            Outcome refused = run(follow ? std::vector<std::string>{"store", "--follow", link}
                                         : std::vector<std::string>{"store", link});
            EXPECT_EQ(refused.status, 1);
            expect_one_error_line(refused);
            EXPECT_THAT(refused.err,
                        StartsWith("sorvelctl: cannot store in " + link + ": the symbolic link " +
                                   link + " is not followed: " + c.reason));
        }
        // Checked after both forms of store: neither the content nor the mode of 0600 has changed,
        // so nothing was written through the link.
        EXPECT_EQ(read_file(victim), "root's own\n");
        struct stat status {};
        ASSERT_EQ(stat(victim.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600);
    }
}

// A service of one device or more, announcing the devices added and removed.
class ChangingDevices {
public:
    explicit ChangingDevices(const PrivateBus &bus)
        : service_(bus, [this](sd_bus_message *call) { return answer(call); }) {}

    void add(const std::string &id) {
        std::string path = "/com/velk/Sorvel/" + id;
        {
            // The object is in the list before the signal goes out, so a reading prompted by the
            // signal finds it. The lock is released before emitting, so that answer() can take it
            // meanwhile.
            std::lock_guard lock(mutex_);
            objects_.push_back({path,
                                {{"com.velk.AudioDevice",
                                  {{"Id", id}, {"Name", "Device " + id}, {"Enabled", true}}}}});
        }
        service_.emit("/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                      [&](sd_bus_message *m) {
                          // The signal names the path with an empty list of interfaces, the 0. A
                          // follower therefore cannot take the device from the signal and has to
                          // read the service again.
                          ASSERT_GE(sd_bus_message_append(m, "oa{sa{sv}}", path.c_str(), 0), 0);
                      });
    }
    void remove_last() {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            // The path is copied before the object is dropped, as the signal still needs it. The
            // list must not be empty; it starts with one device, and the test removes just the one
            // it added.
            path = objects_.back().path;
            objects_.pop_back();
        }
        service_.emit(
            "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
            [&](sd_bus_message *m) {
                ASSERT_GE(sd_bus_message_append(m, "oas", path.c_str(), 1, "com.velk.AudioDevice"),
                          0);
            });
    }
    int readings() const { return readings_; }

private:
    bool answer(sd_bus_message *call) {
        if (!is_call(call, "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
                     "GetManagedObjects"))
            return false;
        // Counts the readings of the whole service. The count is atomic because the test reads it
        // without taking the lock.
        ++readings_;
        std::lock_guard lock(mutex_);
        // The reply is built under the lock, so it shows the list either before or after a change
        // and not in the middle of one.
        reply_to(call, [&](sd_bus_message *reply) { append_managed_objects(reply, objects_); });
        return true;
    }

    std::mutex mutex_;
    std::vector<Object> objects_{
        {"/com/velk/Sorvel/d",
         {{"com.velk.AudioDevice",
           {{"Id", std::string("d")}, {"Name", std::string("Device d")}, {"Enabled", true}}}}}};
    std::atomic<int> readings_ = 0;
    // Declared last, so the lock, the list and the counter exist before the first call can arrive
    // and are destroyed after the service has stopped.
    ScriptedService service_;
};

TEST(FollowService, ObjectsAddedAreStoredRemovedOnesKeptAndOnlyTheServiceIsHeard) {
    PrivateBus bus;
    ChangingDevices devices(bus);
    TempDir files;
    const std::string state = files.path() + "/state.json";
    auto follower = follow(state, {"--delay", "0.2"});
    // The start takes exactly one reading; the forged signal must leave the count at that.
    EXPECT_EQ(devices.readings(), 1);

    // Announced by another connection, to the follower itself: not heard.
    sorvel::bus forger = open_bus(bus.address());
    send_signal_to_process(
        forger.get(), follower->pid(), "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
        "InterfacesAdded", [](sd_bus_message *m) {
            ASSERT_GE(sd_bus_message_append(m, "oa{sa{sv}}", "/com/velk/Sorvel/x", 0), 0);
        });
    // Five times the delay of 0.2 s, enough for a reading to show in the count if the forged
    // signal had been heard.
    usleep(1000 * 1000);
    EXPECT_EQ(devices.readings(), 1);

    devices.add("e");
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
    EXPECT_THAT(read_file(state), HasSubstr("\"id\": \"e\""));
    // A device that goes keeps its settings in the file, for its return.
    const std::string with_e = read_file(state);
    devices.remove_last();
    // The removal is heard and leads to a new reading, but it is not a reason to write: the
    // service no longer shows "e", while the file stays as it was, byte for byte.
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line)) << follower->out();
    EXPECT_THAT(run({"show"}).out, Not(HasSubstr("\"id\": \"e\"")));
    EXPECT_EQ(read_file(state), with_e);
    stop(*follower);
}

// ---- Changes on trial --------------------------------------------------------

constexpr const char *mic_left_selector = "dsp/in:mic/analog/balanced/left";

// The gain the service holds at path, as a client reads it.
int32_t gain_of(sd_bus *bus, const char *path) {
    tools::bus_error error;
    int32_t gain = 0;
    // sd-bus writes the value straight into gain, so the variable must have exactly the 32 bits
    // that type 'i' stands for.
    if (sd_bus_get_property_trivial(bus, "com.velk.Sorvel", path, "com.velk.AudioChannel", "Gain",
                                    error.get(), 'i', &gain) < 0)
        throw std::runtime_error("cannot read the gain");
    return gain;
}

// The JSON object of a line; throws when it is none.
json_document json_line(const std::string &line) {
    json_document object = json_document::parse(line);
    if (!json_is_object(object.get()))
        throw std::runtime_error("not a JSON object: " + line);
    return object;
}

std::string text_at(const json_document &object, const char *key) {
    // A missing key, or a value that is no string, gives "(none)", so a comparison fails with
    // readable text instead of building a string from null.
    const char *text = json_string_value(json_object_get(object.get(), key));
    return text ? text : "(none)";
}

// "PATH PROPERTY: RESULT" of each write line of --json output, and the summary's result.
std::vector<std::string> json_results(const std::string &out) {
    std::vector<std::string> results;
    for (const std::string &line : lines_of(out)) {
        json_document object = json_line(line);
        // The summary line is told by its "summary": true and has no path or property; the other
        // lines are writes. Order is kept, so the tests can also check the sequence.
        results.push_back(json_is_true(json_object_get(object.get(), "summary"))
                              ? "summary: " + text_at(object, "result")
                              : text_at(object, "path") + " " + text_at(object, "property") + ": " +
                                    text_at(object, "result"));
    }
    return results;
}

class TrialTest : public FollowTest {
protected:
    // A trial keeps its record beside the state file and relies on that file for the settings
    // before it, so a stored state comes first.
    void SetUp() override { store(); }
    // A trial left by a failed test ends with it, its holder too.
    ~TrialTest() override {
        // The body of the destructor runs before the base classes are taken down, so the bus, the
        // service and the files that confirm needs are still there.
        if (access(record.c_str(), F_OK) == 0)
            run({"confirm", "--state", state});
    }

    // Starts a trial with set and returns its id.
    std::string set_on_trial(const std::vector<std::string> &assignments,
                             const std::string &seconds = "60") {
        // With --json the last line of the output is the summary, which carries the trial's id.
        // The default of 60 s is meant to outlast a test, so that the test and not the deadline
        // ends the trial.
        std::vector<std::string> arguments{"set",     "--json", "--confirm-within", seconds,
                                           "--state", state,    mic_left_selector};
        arguments.insert(arguments.end(), assignments.begin(), assignments.end());
        Outcome started = run(arguments);
        if (started.status != 0)
            throw std::runtime_error("the trial did not start: " + started.err);
        return text_at(json_line(lines_of(started.out).back()), "trial");
    }

    // Waits, a bounded while, until the service's gain at path is gain.
    bool gain_becomes(const char *path, int32_t gain) {
        // 300 tries 100 ms apart, so about 30 s at most; the wait ends as soon as the gain is
        // there.
        for (int tries = 0; tries < 300; ++tries) {
            if (gain_of(client.get(), path) == gain)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The record exists for as long as the trial is pending, so the tests use its presence to tell
    // whether a trial has ended.
    std::string record = state + ".trial";
};

TEST_F(TrialTest, ConfirmKeepsTheChangeAndEndsTheTrial) {
    const std::string before = read_file(state);
    Outcome started = run({"set", "--json", "--confirm-within", "60", "--state", state,
                           mic_left_selector, "gain=-20", "mute=true"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_THAT(json_results(started.out),
                ElementsAre(std::string(mic_left) + " Gain: written",
                            std::string(mic_left) + " Mute: written", "summary: ok"));
    json_document summary = json_line(lines_of(started.out).back());
    const std::string id = text_at(summary, "trial");
    EXPECT_EQ(id.size(), 12u);
    EXPECT_THAT(text_at(summary, "deadline"), testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
    // The file still holds the old settings while the service runs with the new ones. That is why
    // the plain store below is refused: it would overwrite the state to go back to.
    EXPECT_EQ(read_file(state), before);
    EXPECT_THAT(run({"status", "--state", state}).out,
                HasSubstr("trial " + id + " (set) pending until "));
    Outcome stored = run({"store", state});
    EXPECT_EQ(stored.status, 1);
    EXPECT_EQ(stored.err, "sorvelctl: a trial is pending beside " + state +
                              ", which keeps the settings before it until sorvelctl confirm or "
                              "rollback ends it\n");
    EXPECT_EQ(read_file(state), before);

    Outcome confirmed = run({"confirm", "--json", "--state", state});
    ASSERT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_THAT(json_results(confirmed.out), ElementsAre("summary: ok"));
    EXPECT_EQ(text_at(json_line(confirmed.out), "trial"), id);
    // Confirming removes the record and leaves the gain at -20. With no record there is nothing
    // left to confirm, so the second confirm fails with status 1.
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    EXPECT_EQ(gain_of(client.get(), mic_left), -20);
    EXPECT_THAT(run({"status", "--state", state}).out, Not(HasSubstr("trial")));

    Outcome again = run({"confirm", "--state", state});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "sorvelctl: no trial is pending beside " + state +
                             " (apply, set or restore --confirm-within starts one)\n");
}

TEST_F(TrialTest, RollbackPutsBackOnlyWhatTheTrialWroteAndNamesAnotherClientsChange) {
    const std::string document = edited_document([](device_list &devices) {
        *channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->gain = -20;
        *channel_at(devices, "dsp", false, "mic", "analog", "balanced", "right")->gain = -21;
        *channel_at(devices, "amp", true, "speaker", "analog", "bridged", "main")->gain = -22;
    });
    Outcome started = run(
        {"apply", "--confirm-within", "60", "--state", state, files.file("trial.json", document)});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_THAT(lines_of(started.out).back(), StartsWith("on trial "));
    // Another client, during the trial: one value the trial wrote, one it did not;
    // and one the trial wrote set back to what it was.
    set_gain(client.get(), mic_right, -30);
    // The right channel went from the trial's -21 to -30, so it belongs to another client now. The
    // left one went from -20 over -5 to -6, its value before the trial. The speaker still has the
    // trial's -22 and is the one value left to put back.
    set_gain(client.get(), mic_left, -5);
    set_gain(client.get(), mic_left, -6);
    sim.clear_writes();

    Outcome rolled = run({"rollback", "--json", "--state", state});
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_THAT(json_results(rolled.out),
                ElementsAre(std::string(mic_right) + " Gain: left as another client set it",
                            std::string(speaker_main) + " Gain: put back",
                            std::string(mic_left) + " Gain: already as before", "summary: ok"));
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(speaker_main) + " com.velk.AudioChannel.Gain"));
    EXPECT_EQ(gain_of(client.get(), mic_right), -30);
    EXPECT_NE(access(record.c_str(), F_OK), 0);

    // The first rollback ended the trial, so a second one has nothing to work on and must fail
    // with one line.
    Outcome text = run({"rollback", "--state", state});
    EXPECT_EQ(text.status, 1);
    expect_one_error_line(text);
}

TEST_F(TrialTest, TheDeadlineRollsBackWhenTheStartingCommandAndItsSessionAreKilled) {
    // The command's whole session is killed as soon as it has started the trial.
    Outcome started =
        run({"set", "--confirm-within", "1", "--state", state, mic_left_selector, "gain=-20"}, "",
            {}, {"/usr/bin/setsid", "-w", "/bin/sh", "-c", "\"$0\" \"$@\"; kill -KILL 0"});
    // The script runs the command without exec, so the shell is still there afterwards to kill its
    // process group, itself included. setsid gives it a session of its own, which keeps the test
    // out of that group, and -w passes the failed status on.
    EXPECT_NE(started.status, 0);
    EXPECT_THAT(started.out, HasSubstr("on trial ")) << started.err;
    // The killed command cannot have done this: whatever guards the deadline has to live outside
    // its session. The gain must return to -6 after the trial's 1 s.
    EXPECT_TRUE(gain_becomes(mic_left, -6));
    // The record may disappear a little later than the gain returns, so up to 100 tries of 100 ms,
    // about 10 s, are allowed for it.
    for (int tries = 0; tries < 100 && access(record.c_str(), F_OK) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(access(record.c_str(), F_OK), 0);
}

TEST_F(TrialTest, OneTrialAtATimeAndAStaleOrVoidTrialNeverBlocks) {
    const std::string first = set_on_trial({"gain=-20"});
    Outcome second =
        run({"set", "--confirm-within", "60", "--state", state, mic_left_selector, "gain=-21"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, StartsWith("sorvelctl: trial " + first + " (set) is pending until "));
    EXPECT_THAT(second.err, HasSubstr("--replace rolls it back first\n"));
    EXPECT_EQ(gain_of(client.get(), mic_left), -20);

    // With --replace the first trial is rolled back before the new one is planned, so the gain
    // goes from -20 to -6 and the new plan starts from -6. Planned from -20, a later rollback
    // would bring back a value that was itself on trial.
    Outcome replaced = run({"set", "--json", "--replace", "--confirm-within", "60", "--state",
                            state, mic_left_selector, "gain=-21"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "sorvelctl: trial " + first +
                                " (set) was pending (--replace), so it was rolled back: the "
                                "earlier values were put back\n");
    // Planned against the reading after the rollback.
    EXPECT_THAT(lines_of(replaced.out)[0], HasSubstr("\"from\":-6,\"to\":-21"));
    // A copy of a real record, taken while the trial is pending. Confirming then ends the trial
    // properly, and the cases below put altered copies of this record back, which gives a record
    // that no running process looks after.
    const std::string kept = read_file(record);
    ASSERT_EQ(run({"confirm", "--state", state}).status, 0);

    struct Case {
        std::string name;
        const char *key;
        // A function and not a value, because json_object_set_new takes over the reference it is
        // given and so needs a fresh one.
        json_t *(*value)();
        std::string status;   // what status says of it
        std::string start;    // what the next trial says of it
        int32_t gain_between; // what the service holds once it is cleared
    };
    // A deadline of 1 microsecond after boot has long passed, so that trial is rolled back and the
    // gain returns to -6. A record with another boot's id is void: its values are not put back,
    // and the gain stays at -21.
    const Case cases[] = {
        {"past its deadline, its holder gone", "deadline_boottime_usec",
         [] { return json_integer(1); }, "passed its deadline at ",
         "passed its deadline, so it was rolled back", -6},
        {"of an earlier boot", "boot_id",
         [] { return json_string("00000000000000000000000000000000"); },
         "of an earlier boot is void", "", -21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The trial in the record wrote -21, and a rollback puts back a value only while the
        // service still holds what the trial wrote. Without this line the rollback would leave the
        // gain as another client's.
        set_gain(client.get(), mic_left, -21);
        json_document left = json_document::parse(kept);
        json_object_set_new(left.get(), c.key, c.value());
        ASSERT_EQ(json_dump_file(left.get(), record.c_str(), 0), 0);
        EXPECT_THAT(run({"status", "--state", state}).out, HasSubstr(c.status));

        Outcome next = run(
            {"set", "--confirm-within", "60", "--state", state, mic_left_selector, "mute=true"});
        ASSERT_EQ(next.status, 0) << next.err;
        // For the void record start is empty, which HasSubstr finds in any text, so that case
        // makes no claim about the message.
        EXPECT_THAT(next.err, HasSubstr(c.start));
        EXPECT_EQ(gain_of(client.get(), mic_left), c.gain_between);
        // Ends the new trial, so that the next round can place its altered record without a
        // pending trial in the way.
        ASSERT_EQ(run({"rollback", "--state", state}).status, 0);
    }
}

TEST_F(TrialTest, TheFollowerStoresNothingDuringATrialAndStoresAtItsEnd) {
    auto follower = follow(state, {"--delay", "0.1", "--max-delay", "0.2"});
    const std::string before = read_file(state);
    set_on_trial({"gain=-20"});
    ASSERT_TRUE(follower->wait_for_stdout("a trial is pending")) << follower->out();
    set_gain(client.get(), mic_right, -30); // another client's change, stored at the end
    ASSERT_TRUE(follower->wait_for_stdout("a trial is pending", 2)) << follower->out();
    EXPECT_EQ(read_file(state), before);

    // The rollback brings the left gain back to -6 and keeps the right one at -30, since another
    // client set that. The store that was held back now takes the -30 and nothing of the trial.
    ASSERT_EQ(run({"rollback", "--state", state}).status, 0);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line)) << follower->out();
    EXPECT_EQ(read_file(state), run({"show"}).out);
    EXPECT_THAT(read_file(state), HasSubstr("\"gain\": -30"));
    stop(*follower);
}

TEST_F(TrialTest, TheFollowerRollsBackATrialWhoseDeadlinePassedWithoutItsHolder) {
    auto follower = follow(state, {"--delay", "0.1", "--max-delay", "0.2"});
    set_on_trial({"gain=-20"});
    json_document left = json_document::parse(read_file(record));
    // Confirming ends the trial and its holder, and the record is then written back with a
    // deadline that has passed. The follower is the one process left that can notice it.
    ASSERT_EQ(run({"confirm", "--state", state}).status, 0);
    json_object_set_new(left.get(), "deadline_boottime_usec", json_integer(1));
    ASSERT_EQ(json_dump_file(left.get(), record.c_str(), 0), 0);

    // This change wakes the follower, which finds the overdue record, rolls the trial back and
    // then stores. The left gain is -6 again, while the -30 set here is kept.
    set_gain(client.get(), mic_right, -30);
    ASSERT_TRUE(follower->wait_for_stderr("(set) passed its deadline, so it was rolled back: the "
                                          "earlier values were put back"))
        << follower->err();
    EXPECT_EQ(gain_of(client.get(), mic_left), -6);
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line)) << follower->out();
    follower->signal(SIGTERM);
    EXPECT_EQ(follower->wait(), 0);
    EXPECT_EQ(read_file(state), run({"show"}).out);
}

TEST_F(TrialTest, RestoreBringsBackTheSettingsBeforeATrialOfAnEarlierBootAndClearsIt) {
    set_on_trial({"gain=-20"});
    json_document left = json_document::parse(read_file(record));
    // Stands in for a restart of the machine during a trial: the record names a different boot.
    // The state file was not touched by the trial, so restoring it is enough to undo the trial,
    // and the record can go.
    json_object_set_new(left.get(), "boot_id", json_string("00000000000000000000000000000000"));
    ASSERT_EQ(json_dump_file(left.get(), record.c_str(), 0), 0);

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_THAT(lines_of(restored.out).back(),
                testing::MatchesRegex("cleared trial [0-9a-f]+ \\(set\\) of an earlier boot: the "
                                      "settings before it are back"));
    EXPECT_EQ(gain_of(client.get(), mic_left), -6);
    EXPECT_NE(access(record.c_str(), F_OK), 0);
}

TEST_F(TrialTest, UsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"set", "-H", "board", "--confirm-within", "9", mic_left_selector, "gain=1"},
         "a trial is held beside the state file on this machine, so set --confirm-within does "
         "not go with --host or --machine (run sorvelctl there over ssh)"},
        {{"confirm", "-M", "board"},
         "a trial is held beside the state file on this machine, so confirm does not go with "
         "--host or --machine (run sorvelctl there over ssh)"},
        {{"apply", "--dry-run", "--confirm-within", "9", "a.json"},
         "--dry-run writes nothing, so there is nothing to put on trial"},
        {{"set", "--state", "s.json", mic_left_selector, "gain=1"},
         "--state and --replace go with --confirm-within"},
        {{"apply", "--replace", "a.json"}, "--state and --replace go with --confirm-within"},
        {{"set", "--confirm-within", "0", mic_left_selector, "gain=1"},
         "--confirm-within needs a positive number of seconds, not \"0\""},
        {{"confirm", "x"}, "confirm takes no argument (the state file is --state FILE)"},
        {{"rollback", "--state", ""}, "--state needs a state file name, not \"\""},
        {{"store", "--state", "s.json"},
         "--state does not apply to store (only to apply, set, restore, confirm, rollback, "
         "status)"},
        {{"restore", "--replace", "a.json"}, "--state and --replace go with --confirm-within"},
    };
    for (const Case &c : cases) {
        // Uses the first two arguments, so a case added to the table needs at least two.
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        Outcome result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        // The whole message is compared here, so a usage error must print exactly this one line.
        EXPECT_EQ(result.err, "sorvelctl: " + c.message + "\n");
    }
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

// systemd-analyze with arguments, on the unit that names this build's sorvelctl,
// in an environment of its own: its exit status and everything it printed.
Outcome systemd_analyze(const std::string &arguments, const std::string &environment = "") {
    // A missing tool is an exception and not a skipped test, so a machine without it cannot pass
    // by accident.
    if (std::system("command -v systemd-analyze >/dev/null") != 0)
        throw std::runtime_error(
            "systemd-analyze is missing (scripts/install-deps installs the systemd package)");
    TempDir report;
    // environment is put in front of the command as shell assignments, such as MANPATH='...'. Both
    // output streams go to one file, which is why the err of the result is left empty.
    int status = std::system((environment + " systemd-analyze " + arguments + " '" +
                              SORVEL_STATE_UNIT + "' >'" + report.path() + "/out' 2>&1")
                                 .c_str());
    // std::system returns a wait status, which has to be taken apart to get the exit status; an
    // end by a signal becomes -1, which no check accepts as 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(report.path() + "/out"), ""};
}

TEST(StateUnit, PassesSystemdAnalyzeVerify) {
    std::string unit = read_file(SORVEL_STATE_UNIT);
    ASSERT_THAT(unit, HasSubstr("StateDirectory=sorvel\n"));
    // The state file of both commands lies in the folder StateDirectory makes.
    EXPECT_THAT(unit, HasSubstr("/sorvelctl restore --wait 30 /var/lib/sorvel/state.json\n"));
    EXPECT_THAT(unit, HasSubstr("/sorvelctl store --follow /var/lib/sorvel/state.json\n"));

    // Documentation=man:sorvelctl(1) is looked up with man.
    TempDir manuals;
    // man looks for section 1 in a folder named man1, so the manual is copied into that layout and
    // MANPATH is pointed at it. The test then does not depend on sorvelctl's manual being
    // installed.
    ASSERT_EQ(mkdir((manuals.path() + "/man1").c_str(), 0755), 0);
    manuals.file("man1/sorvelctl.1", read_file(SORVELCTL_MANUAL));
    Outcome verify = systemd_analyze("verify", "MANPATH='" + manuals.path() + "'");
    EXPECT_EQ(verify.status, 0);
    // Warnings of verify are printed without necessarily changing its status, so the output has to
    // be empty as well.
    EXPECT_EQ(verify.out, "");
}

// The sandbox: an overall exposure of at most 2.0 of systemd's scale of 10
// (--threshold counts in tenths).
TEST(StateUnit, SystemdAnalyzeSecurityRatesItSafe) {
    // --offline=yes rates the unit file itself and needs no running systemd. A threshold of 20
    // tenths is 2.0, and a higher exposure makes the command exit with a status other than 0.
    Outcome security = systemd_analyze("security --offline=yes --threshold=20");
    EXPECT_EQ(security.status, 0) << security.out;
    EXPECT_THAT(security.out, HasSubstr("Overall exposure level for sorvel-state.service: "));
}

} // namespace
} // namespace sorvel::test
