// Changes on trial: apply and set --confirm-within, confirm, rollback, the
// deadline, and the follower during a trial.
#include "tools/state_fixture.h"

namespace sorvel::test {
namespace {

// Puts changes on trial and follows them to each way a trial can end: confirm, rollback, the
// deadline, --replace, the follower and restore. The fixture first stores the simulator's
// configuration, so the state file holds the settings before the trial, and a record beside it
// exists while a trial is pending. The tests therefore look at three places: the gain in the
// service, the state file and the record. To get a trial that is overdue or from another boot,
// they read a real record, change one field and write it back.
TEST_F(TrialTest, ConfirmKeepsTheChangeAndEndsTheTrial) {
    const std::string before = read_file(state);
    Outcome started = run({"set", "--json", "--confirm-within", "60", "--state", state,
                           mic_left_selector, "gain=-20", "mute=true"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_THAT(json_results(started.out),
                ElementsAre(std::string(mic_left) + " Gain: written",
                            std::string(mic_left) + " Mute: written", "summary: ok"));
    // The summary is the last line, after one line for each write; the trial's id and deadline are
    // read from it.
    json_document summary = json_line(lines_of(started.out).back());
    const std::string id = text_at(summary, "trial");
    EXPECT_EQ(id.size(), 12u);
    EXPECT_THAT(text_at(summary, "deadline"), testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));
    // The state file must not follow the trial: its content is what the settings can be brought
    // back from.
    EXPECT_EQ(read_file(state), before);
    EXPECT_THAT(run({"status", "--state", state}).out,
                HasSubstr("trial " + id + " (set) pending until "));
    // Storing now would overwrite the earlier settings with values nobody has confirmed, so it is
    // refused and the file stays as it was.
    Outcome stored = run({"store", state});
    EXPECT_EQ(stored.status, 1);
    EXPECT_EQ(stored.err, "sorvelctl: a trial is pending beside " + state +
                              ", which keeps the settings before it until sorvelctl confirm or "
                              "rollback ends it\n");
    EXPECT_EQ(read_file(state), before);

    Outcome confirmed = run({"confirm", "--json", "--state", state});
    ASSERT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_THAT(json_results(confirmed.out), ElementsAre("summary: ok"));
    // The whole output is parsed as one object: confirm writes nothing to the service, so there is
    // a summary and no lines before it.
    EXPECT_EQ(text_at(json_line(confirmed.out), "trial"), id);
    // access() returns 0 for a file that exists, so any other result means the record is gone.
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    EXPECT_EQ(gain_of(client.get(), mic_left), -20);
    EXPECT_THAT(run({"status", "--state", state}).out, Not(HasSubstr("trial")));

    // With the record removed there is nothing left to confirm, and a second call must say so
    // rather than succeed quietly.
    Outcome again = run({"confirm", "--state", state});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "sorvelctl: no trial is pending beside " + state +
                             " (apply, set or restore --confirm-within starts one)\n");
}

// Rollback compares the value now in the service with what the trial wrote and with what was there
// before. The three channels cover the three outcomes: changed by someone else, still the trial's,
// and already back.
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
    // Moves the left gain away from the trial's -20 and then to -6, its value before the trial, so
    // rollback finds nothing to do there.
    set_gain(client.get(), mic_left, -5);
    set_gain(client.get(), mic_left, -6);
    // Drops the writes of apply and of the other client, so that the check below sees those of the
    // rollback alone.
    sim.clear_writes();

    Outcome rolled = run({"rollback", "--json", "--state", state});
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    // Right went from the trial's -21 to -30 and is left alone; the speaker still has -22 and is
    // put back; left is at -6 already. ElementsAre checks the order of the lines as well.
    EXPECT_THAT(json_results(rolled.out),
                ElementsAre(std::string(mic_right) + " Gain: left as another client set it",
                            std::string(speaker_main) + " Gain: put back",
                            std::string(mic_left) + " Gain: already as before", "summary: ok"));
    EXPECT_THAT(made_writes(sim),
                ElementsAre(std::string(speaker_main) + " com.velk.AudioChannel.Gain"));
    EXPECT_EQ(gain_of(client.get(), mic_right), -30);
    // The trial ends even though one value was not put back.
    EXPECT_NE(access(record.c_str(), F_OK), 0);

    Outcome text = run({"rollback", "--state", state});
    EXPECT_EQ(text.status, 1);
    expect_one_error_line(text);
}

// The launcher's shell runs sorvelctl as "$0" "$@" and then kills its own process group, so the
// rollback has to come from a process outside that group.
TEST_F(TrialTest, TheDeadlineRollsBackWhenTheStartingCommandAndItsSessionAreKilled) {
    // The command's whole session is killed as soon as it has started the trial.
    Outcome started =
        run({"set", "--confirm-within", "1", "--state", state, mic_left_selector, "gain=-20"}, "",
            {}, {"/usr/bin/setsid", "-w", "/bin/sh", "-c", "\"$0\" \"$@\"; kill -KILL 0"});
    // The shell dies by its own SIGKILL, so the status says nothing about the set command. The
    // printed "on trial" shows that the trial had begun.
    EXPECT_NE(started.status, 0);
    EXPECT_THAT(started.out, HasSubstr("on trial ")) << started.err;
    // Polls for up to about 30 seconds, far longer than the one-second deadline, so a slow machine
    // does not fail the test.
    EXPECT_TRUE(gain_becomes(mic_left, -6));
    // The record may disappear a little after the gain is back, so its removal gets a wait of its
    // own, up to about 10 seconds.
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
    // The refused command must not have written its -21.
    EXPECT_EQ(gain_of(client.get(), mic_left), -20);

    Outcome replaced = run({"set", "--json", "--replace", "--confirm-within", "60", "--state",
                            state, mic_left_selector, "gain=-21"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    // The notice goes to standard error, which keeps the JSON lines on standard output readable by
    // a program.
    EXPECT_EQ(replaced.err, "sorvelctl: trial " + first +
                                " (set) was pending (--replace), so it was rolled back: the "
                                "earlier values were put back\n");
    // Planned against the reading after the rollback.
    EXPECT_THAT(lines_of(replaced.out)[0], HasSubstr("\"from\":-6,\"to\":-21"));
    // Copies the record of a trial that took the gain from -6 to -21. Confirming then ends that
    // trial properly, so a copy written back later describes a trial that nobody is holding.
    const std::string kept = read_file(record);
    ASSERT_EQ(run({"confirm", "--state", state}).status, 0);

    struct Case {
        std::string name;
        const char *key;
        // A function rather than a value, because json_object_set_new takes over the reference it
        // is given and so needs a fresh one.
        json_t *(*value)();
        std::string status;   // what status says of it
        std::string start;    // what the next trial says of it
        int32_t gain_between; // what the service holds once it is cleared
    };
    // A deadline of 1 microsecond after boot is long past, so the trial is rolled back and the
    // gain returns to -6. A trial of another boot is dropped without writing, so the gain stays at
    // -21.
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
        // Puts the service where the copied trial left it. The second case needs this, as the
        // first ends with the gain at -6.
        set_gain(client.get(), mic_left, -21);
        json_document left = json_document::parse(kept);
        json_object_set_new(left.get(), c.key, c.value());
        ASSERT_EQ(json_dump_file(left.get(), record.c_str(), 0), 0);
        EXPECT_THAT(run({"status", "--state", state}).out, HasSubstr(c.status));

        // Starts without --replace, since a dead trial must not stand in the way. It changes only
        // mute, so the gain still shows how the old trial was cleared.
        Outcome next = run(
            {"set", "--confirm-within", "60", "--state", state, mic_left_selector, "mute=true"});
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_THAT(next.err, HasSubstr(c.start));
        EXPECT_EQ(gain_of(client.get(), mic_left), c.gain_between);
        // Ends the new trial before the next case writes its own record to the same path.
        ASSERT_EQ(run({"rollback", "--state", state}).status, 0);
    }
}

TEST_F(TrialTest, TheFollowerStoresNothingDuringATrialAndStoresAtItsEnd) {
    auto follower = follow(state, {"--delay", "0.1", "--max-delay", "0.2"});
    const std::string before = read_file(state);
    set_on_trial({"gain=-20"});
    ASSERT_TRUE(follower->wait_for_stdout("a trial is pending")) << follower->out();
    set_gain(client.get(), mic_right, -30); // another client's change, stored at the end
    // Waits for a second notice, so the follower has handled the other client's change as well
    // before the file is compared.
    ASSERT_TRUE(follower->wait_for_stdout("a trial is pending", 2)) << follower->out();
    EXPECT_EQ(read_file(state), before);

    ASSERT_EQ(run({"rollback", "--state", state}).status, 0);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line)) << follower->out();
    // The rollback leaves the right gain at -30, as the trial never wrote it, and the follower
    // must now store it with the rest.
    EXPECT_EQ(read_file(state), run({"show"}).out);
    EXPECT_THAT(read_file(state), HasSubstr("\"gain\": -30"));
    stop(*follower);
}

TEST_F(TrialTest, TheFollowerRollsBackATrialWhoseDeadlinePassedWithoutItsHolder) {
    auto follower = follow(state, {"--delay", "0.1", "--max-delay", "0.2"});
    set_on_trial({"gain=-20"});
    json_document left = json_document::parse(read_file(record));
    // Confirm keeps -20 in the service and removes the record. The copy read before it is then
    // written back with a deadline that has passed.
    ASSERT_EQ(run({"confirm", "--state", state}).status, 0);
    json_object_set_new(left.get(), "deadline_boottime_usec", json_integer(1));
    ASSERT_EQ(json_dump_file(left.get(), record.c_str(), 0), 0);

    // A change on a channel the trial did not touch; the follower is expected to roll the overdue
    // trial back, not just store the new value.
    set_gain(client.get(), mic_right, -30);
    ASSERT_TRUE(follower->wait_for_stderr("(set) passed its deadline, so it was rolled back: the "
                                          "earlier values were put back"))
        << follower->err();
    EXPECT_EQ(gain_of(client.get(), mic_left), -6);
    EXPECT_NE(access(record.c_str(), F_OK), 0);
    ASSERT_TRUE(follower->wait_for_stdout(stored_line)) << follower->out();
    // The stop() helper also expects an empty standard error, which does not hold here because the
    // rollback was announced there.
    follower->signal(SIGTERM);
    EXPECT_EQ(follower->wait(), 0);
    EXPECT_EQ(read_file(state), run({"show"}).out);
}

// The state file still has the gain of -6 from before the trial, so restoring it undoes the -20
// and makes the leftover record pointless.
TEST_F(TrialTest, RestoreBringsBackTheSettingsBeforeATrialOfAnEarlierBootAndClearsIt) {
    set_on_trial({"gain=-20"});
    json_document left = json_document::parse(read_file(record));
    json_object_set_new(left.get(), "boot_id", json_string("00000000000000000000000000000000"));
    ASSERT_EQ(json_dump_file(left.get(), record.c_str(), 0), 0);

    Outcome restored = run({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    // MatchesRegex has to match the whole line; the id differs from run to run and is matched as
    // hexadecimal digits.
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
    // The test never creates a.json or s.json: these mistakes must be found in the arguments, with
    // status 2, not when a file is opened.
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
        // Reads the first two arguments, so a new case needs at least two.
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        Outcome result = run(c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, "sorvelctl: " + c.message + "\n");
    }
    // The store made while setting up only reads the service, so the log has to be empty after all
    // the cases.
    EXPECT_THAT(made_writes(sim), IsEmpty());
}

} // namespace
} // namespace sorvel::test
