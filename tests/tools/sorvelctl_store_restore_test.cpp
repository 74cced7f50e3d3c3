// sorvelctl store and restore against sorvel-sim: the state file replaced
// whole, the records and values a restore skips, waiting for the service.
#include "tools/state_fixture.h"

namespace sorvel::test {
namespace {

TEST_F(StateTest, StoreChangeRestoreGivesTheStoredDocumentBack) {
    Outcome stored = run({"store", state});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, "stored the configuration in " + state + "\n");
    // No temporary file may stay beside the state file after a store that succeeded.
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
    Outcome shown = run({"show"});
    EXPECT_EQ(read_file(state), shown.out);

    // The changes touch two channels on different devices and a property of a device itself, so
    // the restore has to reach several levels of the document.
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/left", "gain=-20"}).status, 0);
    ASSERT_EQ(run({"set", "amp/out:speaker/analog/bridged/main", "mute=true"}).status, 0);
    ASSERT_EQ(run({"set", "dsp", "name=Evening DSP"}).status, 0);
    // Drops the three writes made by set, so that the log holds what restore writes and nothing
    // else.
    sim.clear_writes();

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    // ElementsAre also fixes the order, which is not the order of the set commands: the dsp
    // channel comes before the dsp name, and amp comes last.
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_left) + " com.velk.AudioChannel.Gain",
                            "/com/velk/Sorvel/dsp com.velk.AudioDevice.Name",
                            std::string(speaker_main) + " com.velk.AudioChannel.Mute"));
    EXPECT_EQ(run({"show"}).out, read_file(state));

    // A second restore finds each value already in place, so it must plan nothing and still exit
    // with 0.
    sim.clear_writes();
    Outcome again = run({"restore", state});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("nothing to change"));
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

TEST_F(StateTest, StoreReplacesTheFileWholeOrLeavesItByteForByte) {
    const std::string old_state = "{\"devices\": \"the state of last week\"}\n";
    const std::string file = files.file("state.json", old_state);
    // A mode that a newly made file would not normally get, so the check at the end can tell a
    // mode carried over from a default one.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);

    // The file-size limit stops the write of the temporary file half-way.
    Outcome refused = run({"store", file}, "", {},
                          {"/bin/sh", "-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\""});
    // The shell ignores SIGXFSZ, and an ignored signal stays ignored across exec. The write past
    // the limit therefore fails with EFBIG, and the command lives on to report it and to remove
    // its temporary file.
    EXPECT_EQ(refused.status, 1);
    expect_one_error_line(refused);
    EXPECT_THAT(refused.err, HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(read_file(file), old_state);
    EXPECT_EQ(files_in(files.path()), std::set<std::string>{"state.json"});

    // Killed half-way, as by a power cut: the torn copy is beside the file, never at it,
    // and however many stores are killed, one torn copy at most.
    for (int kill = 0; kill < 3; ++kill) {
        // Without the trap the signal has its default effect and ends the process in the middle of
        // the write, so no cleanup code of its own can run.
        Outcome killed =
            run({"store", file}, "", {}, {"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\""});
        EXPECT_EQ(killed.status, 128 + SIGXFSZ);
        EXPECT_EQ(read_file(file), old_state);
        std::set<std::string> left = files_in(files.path());
        // Still two names after the second and third kill: a store must not add another torn copy
        // to the one a killed store left behind.
        ASSERT_EQ(left.size(), 2u);
        // The set is sorted and holds two names, so the torn copy is whichever end is not
        // state.json.
        const std::string torn = *left.begin() == "state.json" ? *left.rbegin() : *left.begin();
        EXPECT_THAT(torn, StartsWith(".state.json."));
        // The limit of one block is 512 bytes, so the torn copy ends exactly there.
        EXPECT_EQ(read_file(files.path() + "/" + torn).size(), 512u);
    }

    // The next store leaves nothing beside the file.
    Outcome stored = run({"store", file});
    // This run has no size limit. It has to cope with the torn copy from the kills and clear it
    // away.
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(read_file(file), run({"show"}).out);
    EXPECT_EQ(files_in(files.path()), std::set<std::string>{"state.json"});
    struct stat replaced {};
    ASSERT_EQ(stat(file.c_str(), &replaced), 0);
    // The new file takes over the 0640 of the one it replaces, not a mode derived from the umask.
    EXPECT_EQ(replaced.st_mode & 07777, 0640u);
}

TEST_F(StateTest, ConcurrentStoresAllSucceedAndTheFileIsAlwaysWhole) {
    store();
    // Nothing changes the configuration during this test, so each store writes this same text and
    // a read that differs from it caught a missing or partial file.
    const std::string shown = run({"show"}).out;
    std::vector<std::unique_ptr<Sorvelctl>> stores;
    for (int k = 0; k < 8; ++k)
        stores.push_back(std::make_unique<Sorvelctl>(std::vector<std::string>{"store", state}));
    // Shared between this thread and the reader, hence atomic: done ends the loop, torn_reads
    // carries the count back.
    std::atomic<bool> done = false;
    std::atomic<int> torn_reads = 0;
    std::thread reader([&] {
        while (!done)
            if (read_file(state) != shown)
                ++torn_reads;
    });
    // The checks here do not return early on failure. Leaving the test before join() would destroy
    // a running std::thread, which ends the whole program.
    for (auto &concurrent : stores)
        EXPECT_EQ(concurrent->wait(), 0) << concurrent->err();
    // Set only after all eight stores have ended, so the reader covers the whole time in which the
    // file is being replaced.
    done = true;
    reader.join();
    EXPECT_EQ(torn_reads, 0);
    EXPECT_EQ(read_file(state), shown);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
}

TEST_F(StateTest, AStoreThroughASymbolicLinkReplacesItsTargetWithoutTheSpecialBits) {
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t umask_bits = umask(0);
    umask(umask_bits);
    struct Case {
        std::string name;
        // Links made in order: NAME -> TEXT, "@" standing for the folder of the case.
        std::vector<std::pair<std::string, std::string>> links;
        std::string target; // below the folder of the case
        // Empty when the target does not exist before the store.
        std::optional<mode_t> target_mode;
        // The mode expected afterwards. An existing target keeps its permission bits but loses
        // set-user-ID, set-group-ID and sticky: 04755 becomes 0755, 02640 becomes 0640. A new file
        // gets 0666 less the umask, so 0644 under a umask of 022.
        mode_t stored_mode;
    };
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
        // The extra folder level has a known name, which lets the link text
        // "../cases/data/real.json" lead out of the folder and back into it.
        const std::string root = scratch.path() + "/cases";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/data").c_str(), 0755), 0);
        if (c.target_mode) {
            std::string target = scratch.file("cases/" + c.target, "{\"old\": true}\n");
            ASSERT_EQ(chmod(target.c_str(), *c.target_mode), 0);
        }
        std::map<std::string, std::string> link_texts;
        // Taken by value because text is rewritten: "@/data/real.json" becomes the root folder
        // followed by "/data/real.json". The expanded text is kept in link_texts to compare with
        // the link after the store.
        for (auto [name, text] : c.links) {
            if (text[0] == '@')
                text = root + text.substr(1);
            ASSERT_EQ(symlink(text.c_str(), (root + "/" + name).c_str()), 0);
            link_texts[name] = text;
        }

        Outcome stored = run({"store", root + "/state.json"});
        ASSERT_EQ(stored.status, 0) << stored.err;
        for (const auto &[name, text] : link_texts) {
            // readlink() adds no terminating null. The zeroed buffer, with one byte held back,
            // makes the result a proper string. It returns -1 if the name is no longer a link.
            char held[4096] = {};
            EXPECT_EQ(readlink((root + "/" + name).c_str(), held, sizeof held - 1),
                      static_cast<ssize_t>(text.size()))
                << name << " is no longer a link";
            EXPECT_EQ(held, text);
        }
        EXPECT_EQ(read_file(root + "/" + c.target), shown);
        struct stat target {};
        // lstat() does not follow links, so a link put in place of the target would fail the check
        // for a regular file.
        ASSERT_EQ(lstat((root + "/" + c.target).c_str(), &target), 0);
        EXPECT_TRUE(S_ISREG(target.st_mode));
        EXPECT_EQ(target.st_mode & 07777, c.stored_mode);
        // The temporary file must be gone from the target's folder too, not just from the folder
        // of the link.
        EXPECT_EQ(files_in(root + "/data").size(), 1u);
    }

    // A link to what is not a regular file is refused, in both forms of store.
    const std::string to_device = files.path() + "/device.json";
    ASSERT_EQ(symlink("/dev/null", to_device.c_str()), 0);
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "store --follow" : "store");
        Outcome refused = run(follow ? std::vector<std::string>{"store", "--follow", to_device}
                                     : std::vector<std::string>{"store", to_device});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "sorvelctl: cannot store in /dev/null: it is not a regular file\n");
        // Replacing the target by a rename would turn the device into a regular file if the test
        // runs with enough rights, so its type is checked after each refusal.
        struct stat device {};
        ASSERT_EQ(stat("/dev/null", &device), 0);
        EXPECT_TRUE(S_ISCHR(device.st_mode));
    }

    // A board's state folder that is a link into another file system.
    ASSERT_EQ(mkdir((files.path() + "/data").c_str(), 0755), 0);
    ASSERT_EQ(symlink((files.path() + "/data").c_str(), (files.path() + "/linked").c_str()), 0);
    // Here the link is a folder on the way to the file, not the file name itself. The store is
    // accepted and lands in the real folder.
    Outcome stored = run({"store", files.path() + "/linked/state.json"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(read_file(files.path() + "/data/state.json"), shown);
}

TEST_F(StateTest, StoreDashPrintsTheDocumentAndRestoreDryRunWritesNothing) {
    Outcome printed = run({"store", "-"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(printed.out, run({"show"}).out);
    EXPECT_EQ(printed.err, "");
    // A dash must mean standard output and not a file of that name in the working directory.
    EXPECT_NE(access("-", F_OK), 0) << "store - wrote a file named -";

    const std::string file = files.file("state.json", printed.out);
    // Makes one value differ from the stored document, so each dry run below has exactly one write
    // to plan, from -20 back to -6.
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/left", "gain=-20"}).status, 0);
    sim.clear_writes();
    // Both rounds get the document on standard input, but only "-" stands for it; the other round
    // names the file. The output must be the same.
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
    // With --json the output is one line for the planned write and one for the summary, where
    // planned is 1 but written stays 0.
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
    // The first two rows are not valid JSON: a document cut in half and an empty file. The other
    // two parse but do not describe devices. The first message stops before the line number
    // because that depends on where the cut falls.
    const Case cases[] = {
        {stored.substr(0, stored.size() / 2),
         "invalid JSON in " + files.path() + "/corrupt.json at line "},
        {"", "invalid JSON in " + files.path() + "/corrupt.json at line 1"},
        {"{\"devices\": [{\"id\": \"dsp\", \"enabled\": true}]}",
         "devices[0]: \"name\" is missing"},
        {"{\"devices\": []}", "it holds no device"},
    };
    for (const Case &c : cases) {
        // Keeps the trace short, as the first row holds half a document. Taking a substring from
        // position 0 is also valid for the empty row.
        SCOPED_TRACE(c.contents.substr(0, 40));
        Outcome result = run({"restore", files.file("corrupt.json", c.contents)});
        EXPECT_EQ(result.status, 1);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        EXPECT_EQ(result.out, "");
    }
    // Checked once for all rows, since the log is not cleared between them.
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

TEST_F(StateTest, RecordsTheServiceLacksAreSkippedAndNamedOrRefusedWithStrict) {
    store();
    const std::string other_board = files.path() + "/other-board.json";
    // The edited copy has three things the service lacks: a device "ghost", a channel "rear" made
    // by renaming "left", and the connection type "optical". The _new functions of jansson take
    // over the reference passed in, so the deep copy needs no release here.
    edit_document(state, other_board, [](json_t *document) {
        json_t *ghost = json_deep_copy(child(document, "devices", "dsp"));
        json_object_set_new(ghost, "id", json_string("ghost"));
        json_array_append_new(json_object_get(document, "devices"), ghost);
        json_t *left = mic_channel(document, "left");
        json_object_set_new(left, "id", json_string("rear"));
        json_object_set_new(left, "gain", json_integer(1));
        json_object_set_new(mic(document), "connection_type_selected", json_string("optical"));
    });
    // The one difference that restore can act on, as the right channel is still in the edited
    // file.
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/right", "gain=-30"}).status, 0);
    sim.clear_writes();

    // With --strict the skips are gathered into one error line and nothing is written, not even
    // the gain of the right channel that could be restored.
    Outcome strict = run({"restore", "--strict", other_board});
    EXPECT_EQ(strict.status, 1);
    expect_one_error_line(strict);
    EXPECT_THAT(strict.err,
                HasSubstr(": channel \"dsp/in:mic/analog/balanced/rear\", connection_type_selected "
                          "\"optical\" of \"dsp/in:mic\", device \"ghost\"; nothing restored"));
    EXPECT_THAT(made_writes(sim), IsEmpty());

    // Without --strict the same three skips become one warning each on standard error, in the same
    // order, and the command succeeds.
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
    // Compared with the first state file, not the edited one: the skipped records changed nothing,
    // and the right gain is back at its stored value.
    EXPECT_EQ(run({"show"}).out, read_file(state));
}

TEST_F(StateTest, ValuesTheFileLacksAreLeftAsTheyAre) {
    store();
    edit_document(state, state, [](json_t *document) {
        // Removal goes by index, so it relies on the order of the simulator's document: amp is the
        // second device and right the second channel.
        json_array_remove(json_object_get(document, "devices"), 1); // amp
        json_t *channels = json_object_get(child(child(mic(document), "connection_types", "analog"),
                                                 "signaling_types", "balanced"),
                                           "channels");
        json_array_remove(channels, 1); // right
        json_object_del(child(child(mic(document), "connection_types", "analog"), "signaling_types",
                              "balanced"),
                        "power_type");
    });
    // Of these four changes only the left gain still has a stored value. The right gain, the power
    // type and amp have none in the file, so restore must leave them as set here.
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/left", "gain=-20"}).status, 0);
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced/right", "gain=-21"}).status, 0);
    ASSERT_EQ(run({"set", "dsp/in:mic/analog/balanced", "power_type=none"}).status, 0);
    ASSERT_EQ(run({"set", "amp", "enabled=true"}).status, 0);
    sim.clear_writes();

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    // A value missing from the file is not worth a warning, unlike a record in the file that the
    // service lacks.
    EXPECT_EQ(restored.err, "");
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_left) + " com.velk.AudioChannel.Gain"));
}

TEST_F(StateTest, UsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Values are tried both as a separate word and after an equals sign. The row with --delay 12
    // gives no --max-delay, so its message shows the default of 10 s being compared: 12 is longer,
    // which is refused.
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
        // Usage errors exit with 2, which sets them apart from the 1 of a command that was
        // understood but failed.
        EXPECT_EQ(result.status, 2);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
}

TEST(StateWithoutService, FirstBootRestoresNothingAndAFailedStoreLeavesTheFile) {
    // No simulator is started on this bus, so there is no audio service to find.
    PrivateBus bus;
    TempDir files;

    // The missing file has to be noticed before the wait for the service begins, or this would sit
    // for up to 600 s. The empty standard error confirms that no waiting line was printed.
    Outcome first_boot = run({"restore", "--wait", "600", files.path() + "/none/state.json"});
    EXPECT_EQ(first_boot.status, 0) << first_boot.err;
    EXPECT_EQ(first_boot.out,
              "nothing restored: " + files.path() +
                  "/none/state.json does not exist yet (sorvelctl store writes it)\n");
    EXPECT_EQ(first_boot.err, "");

    std::string state = state_with_gain(files, -20);
    std::string before = read_file(state);
    // The first element names its type so that the braced list can be deduced; the others convert
    // to it. The second store names a folder that does not exist, and the missing service is still
    // what gets reported.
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
    // Neither the folder "new" nor a temporary file may appear when a store fails.
    EXPECT_EQ(files_in(files.path()), std::set<std::string>{"state.json"});
}

TEST(StateWithoutService, RestoreWaitsForTheServiceToAppear) {
    PrivateBus bus;
    TempDir files;
    std::string state = state_with_gain(files, -20);

    Sorvelctl restore({"restore", "--wait", "600", state});
    // The simulator must not start before restore is already waiting, or the test would pass
    // without using the wait at all.
    ASSERT_TRUE(
        restore.wait_for_stderr("waiting up to 600 s for com.velk.Sorvel on the system bus"))
        << restore.err();
    // An owner change forged by another connection does not end the wait.
    sorvel::bus forger = open_bus(bus.address());
    // The signal claims that the name went from no owner to :1.999, but it comes from an ordinary
    // connection and not from the bus itself. Restore has to keep waiting until the simulator
    // really takes the name.
    send_signal_to_process(
        forger.get(), restore.pid(), "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameOwnerChanged", [](sd_bus_message *m) {
            ASSERT_GE(sd_bus_message_append(m, "sss", "com.velk.Sorvel", "", ":1.999"), 0);
        });
    Simulator sim(bus, "basic.json");
    ASSERT_EQ(restore.wait(), 0) << restore.err();
    // The simulator starts with the left gain at -6 and the file holds -20, so exactly this write
    // shows that the restore ran.
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(mic_left) + " com.velk.AudioChannel.Gain"));
}

TEST(StateWithoutService, RestoreWaitGivesUpWhenTheServiceDoesNotAppear) {
    PrivateBus bus;
    TempDir files;
    // A short wait keeps the test quick. Both its start and its end are reported on standard
    // error, and the exit status is 1.
    Outcome result = run({"restore", "--wait", "1", state_with_gain(files, -20)});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(
        lines_of(result.err),
        ElementsAre("sorvelctl: waiting up to 1 s for com.velk.Sorvel on the system bus",
                    "sorvelctl: com.velk.Sorvel did not appear on the system bus within 1 s; "
                    "nothing restored"));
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
    // flock needs only to open the folder for reading, which mode 0755 grants to nobody. The lock
    // is then held for 600 s, far longer than the test should take.
    holder.start(nobody_runs({"/usr/bin/flock", folder, "sleep", "600"}));
    sorvel::bus client = open_bus(bus.address());
    // Until the lock is really held, a store that succeeds would prove nothing.
    ASSERT_TRUE(process_until(client.get(), [&] { return is_locked(folder); }));
    const std::string temporary = folder + "/.state.json.tmp";
    std::string trying;
    // Each word is put in single quotes for the shell, which works as long as no word contains one
    // itself.
    for (const std::string &word : nobody_runs({"/usr/bin/flock", "--nonblock", temporary, "true"}))
        trying += "'" + word + "' ";
    int tried = std::system((trying + "2>/dev/null").c_str());
    // In a folder that only root can write, nobody cannot create the temporary file in order to
    // lock it, so the command must fail. The lstat() below confirms that no such file was made.
    EXPECT_TRUE(WIFEXITED(tried) && WEXITSTATUS(tried) != 0) << tried;
    struct stat status {};
    EXPECT_NE(lstat(temporary.c_str(), &status), 0);

    set_gain(client.get(), mic_left, -9);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
    // A single store has to get through as well, while the follower runs and the lock of nobody is
    // still held.
    Outcome stored = run({"store", state});
    EXPECT_EQ(stored.status, 0) << stored.err;
    set_gain(client.get(), mic_left, -10);
    ASSERT_TRUE(follower->wait_for_stdout(heard_line, 2)) << follower->out();
    // The follower is stopped once it has heard of -10, and that last value must be in the file
    // afterwards, whether it was stored before the stop or because of it.
    stop(*follower);
    EXPECT_THAT(read_file(state), HasSubstr("\"gain\": -10"));
}

TEST(StateAsRoot, ALinkAnotherUserCouldPlantIsRefusedAndItsTargetUntouched) {
    SKIP_UNLESS_ROOT("it makes links of the user nobody");
    PrivateBus bus;
    Simulator sim(bus, "basic.json");
    TempDir files;
    // Each link below points at this file of root's with mode 0600. Its contents and mode are
    // checked after the refusals of each case.
    const std::string victim = files.file("victim", "root's own\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char *name;
        mode_t folder_mode;
        uid_t link_owner;
        std::string reason;
    };
    // The first row breaks both rules and is reported for its owner. The other two break one each:
    // a foreign owner in a folder only root can write, and root's own link in a folder open to
    // others.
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
        // The mode given to mkdir() is cut by the umask, so a separate chmod() is needed to get
        // exactly 01777.
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        const std::string link = folder + "/state.json";
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        // lchown() changes the link itself. Plain chown() would follow it and give the victim file
        // away.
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
        EXPECT_EQ(read_file(victim), "root's own\n");
        struct stat status {};
        ASSERT_EQ(stat(victim.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600);
    }
}

} // namespace
} // namespace sorvel::test
