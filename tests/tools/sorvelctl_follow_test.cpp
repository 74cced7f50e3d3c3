// sorvelctl store --follow, as the unit runs it, against sorvel-sim: when it
// stores, and a service or bus that goes and returns.
#include "tools/state_fixture.h"

namespace sorvel::test {
namespace {

// The start makes one store and the burst one more, so waiting for the second stored_line waits
// for the burst's. The delay of 2 s is far longer than the gaps between the changes, so no store
// falls due in their midst.
TEST_F(FollowTest, ABurstIsStoredOnceAfterItPauses) {
    auto follower = follow(state, {"--delay", "2"});
    EXPECT_EQ(read_file(state), run({"show"}).out);
    // Taken before the burst, so that a differing stamp afterwards shows the file was written
    // again and not just left with fitting content.
    FileStamp first = stamp_of(state);

    // Twenty changes from -40 to -21, the bound being exclusive. The file must then hold -21, the
    // last value, and none of those passed on the way.
    for (int32_t gain = -40; gain < -20; ++gain)
        set_gain(client.get(), mic_left, gain);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
    EXPECT_FALSE(stamp_of(state) == first);
    std::string after_burst = read_file(state);
    EXPECT_EQ(after_burst, run({"show"}).out);
    EXPECT_THAT(after_burst, HasSubstr("\"gain\": -21"));

    stop(*follower);
    EXPECT_EQ(occurrences(follower->out(), stored_line), 2u) << follower->out();
    // Twenty changes give a single heard_line: it is printed when a burst begins, not for the
    // changes that join it while the delay runs.
    EXPECT_EQ(occurrences(follower->out(), heard_line), 1u) << follower->out();
    // The folder holds the state file alone, so a store leaves no temporary file beside it.
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
}

// Works through the cases that must not write, in one follower's life. The counts of
// unchanged_line mark the progress: the first is for a notification with nothing new, the second
// for a change undone.
TEST_F(FollowTest, NothingIsWrittenAtIdleNorForAChangeUndoneNorForAForgedSignal) {
    // A file that holds the configuration already is not written at the start.
    store();
    // Taken before the follower starts, so the comparison at the end covers its start as well as
    // the signals that follow.
    FileStamp stored = stamp_of(state);
    auto follower = follow(state, {"--delay", "1"});
    EXPECT_THAT(follower->out(), HasSubstr("holds the configuration already"));

    // A notification from another connection, sent to the follower itself.
    sorvel::bus forger = open_bus(bus.address());
    // The signal has the path, interface and member of a real change and names a gain of 3, so its
    // sender is what sets it apart. It goes straight to the follower's process, so it arrives
    // without a matching subscription.
    send_signal_to_process(forger.get(), follower->pid(), mic_left,
                           "org.freedesktop.DBus.Properties", "PropertiesChanged",
                           [](sd_bus_message *m) { append_gain_change(m, 3); });
    // Idle: more than the delay passes without a store or a read.
    usleep(1500 * 1000);
    // The sleep of 1.5 s outlasts the delay of 1 s, so a signal that was taken for a change would
    // have been reported by now.
    EXPECT_EQ(occurrences(follower->out(), heard_line), 0u) << follower->out();

    // The service's own notification of nothing new, and a change undone within the delay.
    sim.emit_properties_changed(mic_left, "com.velk.AudioChannel", {{"Gain", int32_t{0}}});
    // Waiting here ends the first round before the next change is made. Otherwise both could fall
    // into one delay and give one unchanged_line in place of two.
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line, 1)) << follower->out();
    // The gain is read from the file and not written here as a number, so that the second set
    // below returns to exactly what is stored.
    json_document document = json_document::load_file(state.c_str(), nullptr);
    json_int_t gain =
        json_integer_value(json_object_get(mic_channel(document.get(), "left"), "gain"));
    // Up by 11 and back at once, well within the delay of 1 s. The read after the pause finds the
    // stored value again, so there is nothing to write.
    set_gain(client.get(), mic_left, static_cast<int32_t>(gain) + 11);
    set_gain(client.get(), mic_left, static_cast<int32_t>(gain));
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line, 2)) << follower->out();

    stop(*follower);
    // Zero, where the other tests count a store at the start: the file already held the
    // configuration when the follower began.
    EXPECT_EQ(occurrences(follower->out(), stored_line), 0u) << follower->out();
    EXPECT_TRUE(stamp_of(state) == stored);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});
}

// Checks both bounds on the rate of stores: changes that never pause must still be stored, and
// however many there are, stores stay at least a delay apart.
TEST_F(FollowTest, AStormIsStoredAtLeastEveryMaxDelayAndAtMostOncePerDelay) {
    const double delay = 0.3;
    // Read before the follower starts, so that the time measured covers its whole life and the
    // upper bound below is not too tight.
    const auto started = std::chrono::steady_clock::now();
    auto follower = follow(state, {"--delay=0.3", "--max-delay=1"});

    // Changes that never pause for the delay: only --max-delay brings the stores.
    int32_t gain = 0;
    // The start gives the first store, and --max-delay=1 the next three about a second apart, so
    // the loop runs for about three seconds. The limit of 60 s ends it when stores stay away, and
    // the count below then fails.
    while (occurrences(follower->out(), stored_line) < 4 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        // The gain rises with each change, so the value in the file tells which change was stored
        // last.
        set_gain(client.get(), mic_left, ++gain);
        usleep(10 * 1000);
    }
    // Stopped before the clock is read again, so the store made at the stop falls within the
    // measured time too.
    stop(*follower);
    const double lived =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::size_t stores = occurrences(follower->out(), stored_line);
    EXPECT_GE(stores, 4u) << follower->out();
    // A life of 3.3 s with a delay of 0.3 s allows 3.3 / 0.3 + 1 = 12 stores, the one added being
    // the store at the start, which waits for no delay.
    EXPECT_LE(stores, lived / delay + 1) << follower->out();
    // The last store took the change pending at the stop.
    EXPECT_THAT(read_file(state), HasSubstr("\"gain\": " + std::to_string(gain)));
    EXPECT_EQ(read_file(state), run({"show"}).out);
}

// Both delays are 600 s, so no timer falls due during the test and a store of the change can come
// from the stop signal alone.
TEST_F(FollowTest, TheStopSignalsStoreWhatIsPending) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        auto follower = follow(state, {"--delay", "600", "--max-delay", "600"});
        // The signal's number serves as the gain, 15 for SIGTERM and then 2 for SIGINT on Linux.
        // The second round thus makes a real change to the file that the first one left.
        set_gain(client.get(), mic_right, signal);
        // Without this wait the signal could overtake the change, and the follower would stop with
        // nothing pending.
        ASSERT_TRUE(follower->wait_for_stdout(heard_line)) << follower->out();
        stop(*follower, signal);
        // The store is the last line printed, so nothing is reported after it on the way out.
        EXPECT_THAT(lines_of(follower->out()).back(), StartsWith(stored_line + state + " ("));
        EXPECT_EQ(read_file(state), run({"show"}).out);
    }
}

// The store fails because of the document's size, not the folder, so a shorter name is enough to
// let the next store through.
TEST_F(FollowTest, AFailedStoreIsOneLineAndTheNextChangeStoresAgain) {
    store();
    // The file is current before the follower starts, so the start writes nothing, and the first
    // stored_line to appear is the one after the name is shortened.
    const std::string before = read_file(state);
    // A file-size limit a little above the document's: a long name makes it too large.
    const std::string blocks = std::to_string(before.size() / 512 + 2);
    // The shell counts the limit in blocks of 512 bytes. A document of 3000 bytes gives 3000 / 512
    // + 2 = 7 blocks, or 3584 bytes: room for small changes, but not for a name of 4096. XFSZ is
    // ignored, which lasts across exec, so that the write fails with EFBIG instead of the signal
    // ending the process. The exec leaves sorvelctl in the shell's place, so signals sent to the
    // process reach it.
    auto follower =
        follow(state, {"--delay", "0.2"}, {},
               {"/bin/sh", "-c", "ulimit -f " + blocks + "; trap '' XFSZ; exec \"$0\" \"$@\""});

    // This sorvelctl runs outside the limited shell, so the service takes the long name and just
    // the follower's write fails.
    ASSERT_EQ(run({"set", "dsp", "name=" + std::string(4096, 'x')}).status, 0);
    ASSERT_TRUE(follower->wait_for_stderr("is kept as it was, and the store is tried again"));
    std::vector<std::string> errors = lines_of(follower->err());
    ASSERT_EQ(errors.size(), 1u) << follower->err();
    EXPECT_THAT(errors[0], StartsWith("sorvelctl: cannot write "));
    EXPECT_THAT(errors[0], HasSubstr(std::strerror(EFBIG)));
    // A store that fails part way must leave the earlier file whole, and the next check shows that
    // no partly written file stays behind.
    EXPECT_EQ(read_file(state), before);
    EXPECT_EQ(files_in(folder), std::set<std::string>{"state.json"});

    ASSERT_EQ(run({"set", "dsp", "name=Night DSP"}).status, 0);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line)) << follower->out();
    EXPECT_EQ(read_file(state), run({"show"}).out);
    follower->signal(SIGTERM);
    EXPECT_EQ(follower->wait(), 0);
    // Still the one line of the failed store: neither the later store nor the stop adds to it.
    EXPECT_EQ(lines_of(follower->err()).size(), 1u) << follower->err();
}

// Plays the service manager's side of the readiness protocol: a datagram socket whose path the
// follower finds in NOTIFY_SOCKET.
TEST_F(FollowTest, ReadyIsToldAfterTheFirstStoreAndEachStoreIsOneLine) {
    const std::string socket_path = files.path() + "/notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is an array of fixed size. The strict comparison leaves room for the terminating
    // null that strcpy writes as well.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // Bound before the follower starts, so that its message finds a receiver.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    Sorvelctl follower({"store", "--follow", state}, "", {{"NOTIFY_SOCKET", socket_path}});
    pollfd ready{fd, POLLIN, 0};
    // recv alone would block for good if no message came; poll turns that into a failure after 60
    // s.
    ASSERT_EQ(poll(&ready, 1, 60 * 1000), 1) << follower.err();
    char message[256];
    ssize_t length = recv(fd, message, sizeof message, 0);
    close(fd);
    // Checked before the cast below, which would turn the -1 of a failed recv into a huge length.
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(message, static_cast<std::size_t>(length)), "READY=1");
    // Read as soon as READY=1 has come, with no further wait: the file must be in place before
    // readiness is told.
    EXPECT_EQ(read_file(state), run({"show"}).out);

    stop(follower);
    // MatchesRegex must match the whole output, so a second line or any text around the stored
    // line fails the test.
    EXPECT_THAT(follower.out(),
                MatchesRegex(std::string(stored_line) + state + " \\([0-9]+ values\\)\n"));
}

// The follower lives through two restarts: one where the whole file can be written back, and one
// where the service lacks a channel that the file names. The stamp shows that neither of them
// rewrites the file.
TEST_F(ReturnTest, AReturningServiceGetsTheFileRestoredAndItsDefaultsAreNotStored) {
    start_following({"--delay", "0.2"});
    set_gain(client.get(), mic_right, -7);
    // The third store, as start_following leaves two behind it.
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 3)) << follower->out();
    // Read again, as the right channel's -7 came after start_following, and the restarts are
    // measured against a file that has it.
    stored = read_file(state);
    const FileStamp stamp = stamp_of(state);

    restart_service();
    ASSERT_TRUE(follower->wait_for_stdout("the service left the bus")) << follower->out();
    ASSERT_TRUE(follower->wait_for_stdout(restored_line)) << follower->out();
    // Its own writes are heard and read, and not stored.
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line)) << follower->out();
    // The service shows the file's values and not the defaults it started with.
    EXPECT_EQ(run({"show"}).out, stored);
    EXPECT_TRUE(stamp_of(state) == stamp);
    EXPECT_EQ(follower->err(), "");

    // Returning without a record: the rest restored, the record's settings kept.
    restart_service(fixture_without_mic_right(files));
    ASSERT_TRUE(follower->wait_for_stdout(restored_line, 2)) << follower->out();
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line, 2)) << follower->out();
    // The left channel's -3 is restored although the right one is skipped: without --strict a
    // lacking record does not hold up the rest.
    EXPECT_EQ(gain_of(run({"show"}).out, "left"), -3);
    EXPECT_THAT(lines_of(follower->out()), Contains(HasSubstr("1 record skipped")));
    EXPECT_THAT(lines_of(follower->err()),
                ElementsAre(StartsWith("sorvelctl: warning: skipped channel "
                                       "\"dsp/in:mic/analog/balanced/right\" in " +
                                       state)));
    EXPECT_TRUE(stamp_of(state) == stamp);

    // A change after the return is stored as before, the lacking record kept.
    set_gain(client.get(), mic_left, -4);
    // The fourth store merges two sources: the left channel's -4 comes from the service, the right
    // one's -7 from the earlier file, since the service no longer has that channel.
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 4)) << follower->out();
    EXPECT_EQ(gain_of(read_file(state), "left"), -4);
    EXPECT_EQ(gain_of(read_file(state), "right"), -7);
    stop_follower();
}

// After a failed restore the service holds values that differ from the file. Storing them would
// lose the settings, so the follower waits for a change made after the failure.
TEST_F(ReturnTest, AFailedRestoreLeavesTheFileAndNothingIsStoredUntilAnotherChange) {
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
    // The notice is heard and the service read, but what it holds is compared with its state after
    // the restore, not with the file. Waiting for this line makes the check of the file below come
    // after that decision.
    ASSERT_TRUE(follower->wait_for_stdout("as the restore left it")) << follower->out();
    EXPECT_EQ(read_file(state), stored);

    // A real change ends the wait, and what the service now holds is stored.
    set_gain(client.get(), mic_left, -5);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 3)) << follower->out();
    EXPECT_EQ(gain_of(read_file(state), "left"), -5);
    stop_follower();
}

// A store of the defaults would overwrite the settings that the next restore needs, so the file
// must outlast every restart unchanged.
TEST_F(ReturnTest, ACrashLoopGetsOneRestorePerOwnerAndNoStoreOfItsDefaults) {
    start_following({"--delay", "0.1"});

    // Ten restarts within five seconds.
    for (int restart = 0; restart < 10; ++restart) {
        // The 300 ms after a restart exceed the delay of 0.1 s, so a follower that took the
        // defaults for a change would have time to store them.
        restart_service();
        usleep(300 * 1000);
    }
    // The last owner's restore, and its own writes heard.
    const std::string last_owner = owner_of_service(client.get());
    // The " (" after the name closes it: without it, a last owner :1.2 would also be found in a
    // line about :1.25.
    ASSERT_TRUE(follower->wait_for_stdout("new owner " + last_owner + " (")) << follower->out();
    ASSERT_TRUE(follower->wait_for_stdout("as the restore left it")) << follower->out();
    // Two stores are what start_following leaves, so the ten restarts added none.
    EXPECT_EQ(occurrences(follower->out(), stored_line), 2u) << follower->out();
    EXPECT_EQ(read_file(state), stored);
    EXPECT_EQ(run({"show"}).out, stored);
    std::map<std::string, int> restores_per_owner;
    for (const std::string &line : lines_of(follower->out()))
        if (line.rfind(restored_line, 0) == 0) {
            // Cuts out the name between "new owner " and the next " (": a line with "new owner
            // :1.42 (" counts for :1.42.
            std::size_t owner = line.find("new owner ") + std::strlen("new owner ");
            ++restores_per_owner[line.substr(owner, line.find(" (", owner) - owner)];
        }
    // An owner that left before its restore was done has no such line and so no entry here. The
    // check is that no owner was restored twice.
    for (const auto &[owner, restores] : restores_per_owner)
        EXPECT_EQ(restores, 1) << owner;
    // An owner gone during its restore makes that restore fail, in one line.
    stop_follower();
}

TEST_F(ReturnTest, ARestartedBusIsReachedAgainAndTheServiceOnItRestored) {
    start_following({"--delay", "0.2"});

    // The simulator and the client are connected to the old bus, so both go before it is
    // restarted, and a new simulator is started on the new one.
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

    // The earlier connection was dropped along with the old bus, so the change needs a new one.
    client = open_bus(bus.address());
    set_gain(client.get(), mic_left, -6);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 3)) << follower->out();
    EXPECT_EQ(gain_of(read_file(state), "left"), -6);
    stop_follower();
}

// The optionals let the test end the simulator and then the bus while the follower still runs.
// With no bus to return to, it gives up after its 5 s and exits with 1, so that whoever started it
// sees a failure.
TEST(FollowService, ABusThatStaysAwayEndsItAsAFailure) {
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

// The change is made once, while the folder refuses the write. It must reach the file by the
// follower's own retry in the first round, and at the latest by the stop signal in the second.
TEST(FollowService, AStoreThatFailedLandsOnceTheFolderTakesItWithoutANewChange) {
    for (bool at_stop : {false, true}) {
        SCOPED_TRACE(at_stop ? "at the stop signal" : "by its retry");
        PrivateBus bus;
        Simulator sim(bus, "basic.json");
        TempDir files;
        RefusingFolder folder(files.path() + "/sorvel");
        const std::string state = files.path() + "/sorvel/state.json";
        auto follower = follow(state, {"--delay", "0.1"});
        const std::string before = read_file(state);

        // Refused before the change is made, so that its first store is sure to fail.
        folder.refuse();
        sorvel::bus client = open_bus(bus.address());
        set_gain(client.get(), mic_left, 77);
        // The folder is given back only after the failure was reported; sooner, the first attempt
        // might succeed and no retry would be tested.
        ASSERT_TRUE(follower->wait_for_stderr("the store is tried again")) << follower->err();
        EXPECT_THAT(follower->err(), HasSubstr(folder.error()));
        EXPECT_EQ(read_file(state), before);

        folder.give_back();
        // The second round sends the signal without waiting for the retry. Whichever of the two
        // stores first, the file must hold 77 once the process has ended.
        if (!at_stop) {
            ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
        }
        follower->signal(SIGTERM);
        EXPECT_EQ(follower->wait(), 0);
        EXPECT_EQ(read_file(state), run({"show"}).out);
        EXPECT_THAT(read_file(state), HasSubstr("\"gain\": 77"));
        // However often the store was tried while the folder refused, the failure is reported
        // once.
        EXPECT_EQ(lines_of(follower->err()).size(), 1u) << follower->err();
    }
}

// The device set counts how often it is read, which shows more than the output does: a signal that
// is not heard must not even cause a reading.
TEST(FollowService, ObjectsAddedAreStoredRemovedOnesKeptAndOnlyTheServiceIsHeard) {
    PrivateBus bus;
    ChangingDevices devices(bus);
    TempDir files;
    const std::string state = files.path() + "/state.json";
    auto follower = follow(state, {"--delay", "0.2"});
    EXPECT_EQ(devices.readings(), 1);

    // Announced by another connection, to the follower itself: not heard.
    sorvel::bus forger = open_bus(bus.address());
    // The body is an object path and a dictionary with a count of 0, so an announcement of an
    // object with no interfaces. That is well formed, and its sender is the reason to ignore it.
    send_signal_to_process(
        forger.get(), follower->pid(), "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
        "InterfacesAdded", [](sd_bus_message *m) {
            ASSERT_GE(sd_bus_message_append(m, "oa{sa{sv}}", "/com/velk/Sorvel/x", 0), 0);
        });
    // Five times the delay of 0.2 s, so a reading set off by the signal would have happened by
    // now.
    usleep(1000 * 1000);
    EXPECT_EQ(devices.readings(), 1);

    devices.add("e");
    ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
    EXPECT_THAT(read_file(state), HasSubstr("\"id\": \"e\""));
    // A device that goes keeps its settings in the file, for its return.
    const std::string with_e = read_file(state);
    // The removal is heard and the service read again, yet the outcome counts as unchanged: a
    // record that the service lacks is kept and makes no difference to the file.
    devices.remove_last();
    ASSERT_TRUE(follower->wait_for_stdout(unchanged_line)) << follower->out();
    EXPECT_THAT(run({"show"}).out, Not(HasSubstr("\"id\": \"e\"")));
    EXPECT_EQ(read_file(state), with_e);
    stop(*follower);
}

} // namespace
} // namespace sorvel::test
