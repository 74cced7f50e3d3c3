// sorvelctl when things go wrong mid-way: a service that stops answering, a
// value the bus cannot carry, a bus daemon that dies during an apply. Each
// case checks the one line that names the cause and what became of the
// values already written.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "private-bus/bus_daemon.h"
#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"
#include "src/write_pass/write_pass.h"

namespace sorvel::test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// "PATH INTERFACE.PROPERTY" of each line that names a write.
Strings listed_writes(const std::string &out) {
    // Object paths begin with a slash, so summary lines are skipped. Cutting at the first colon
    // turns "/d com.velk.AudioDevice.Name: ..." into "/d com.velk.AudioDevice.Name"; a line
    // without a colon is kept whole.
    Strings writes;
    for (const std::string &line : lines_of(out))
        if (line.rfind("/", 0) == 0)
            writes.push_back(line.substr(0, line.find(':')));
    return writes;
}

// Waits, within a generous bound, until done() holds.
void wait_until(const std::function<bool()> &done) {
    // Running out of time is not reported: the function just returns after 60 s. A caller that
    // relies on the condition has to check it again itself, as most tests below do with an ASSERT
    // or EXPECT on the same state.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < deadline)
        usleep(10 * 1000);
}

// Continues a stopped process when the test ends, however it ends.
struct Resume {
    // A stopped process does not act on an ordinary termination signal until it is continued.
    // Declare this after the bus and the simulator, so that it is destroyed before them and their
    // own clean-up meets a running process. Continuing a process that already runs does no harm.
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
};

TEST(SorvelctlFaults, TimeoutEndsTheWaitForAStoppedService) {
    PrivateBus bus;
    Simulator sim(bus, "basic.json");
    Resume stopped{private_bus::owner_pid(open_bus(bus.address()).get(), "com.velk.Sorvel")};
    kill(stopped.pid, SIGSTOP);
    // The document is well formed, so the only thing that can make apply fail here is the missing
    // answer.
    const std::string document =
        "{\"devices\": [{\"id\": \"dsp\", \"name\": \"DSP\", \"enabled\": true, \"inputs\": [],"
        " \"outputs\": [], \"object_path\": \"/com/velk/Sorvel/dsp\"}]}";
    // The two commands also cover both spellings of the option, with the value as a separate
    // argument and joined by an equals sign.
    for (const Strings &command :
         {Strings{"--timeout", "2", "show"}, Strings{"--timeout=2", "apply", "-"}}) {
        SCOPED_TRACE(command[1]);
        const auto started = Clock::now();
        Outcome result = run(command, document);
        // Far below the bus's own 25 s, however loaded the machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "sorvelctl: the audio service on the system bus did not answer within 2 s"
                  " (--timeout sets how long to wait)\n");
        EXPECT_EQ(result.out, "");
    }
}

// Calls each(channel) for every channel of devices.
template <typename Each> void for_each_channel(const device_list &devices, Each each) {
    // The channels are passed by reference into the structures that devices holds, so a change
    // made by each is still there when the same list is turned into JSON.
    for (const sorvel_device &device : devices)
        for (sorvel_connection **connections : {device.inputs, device.outputs})
            for (const sorvel_connection &connection : view(connections))
                for (const sorvel_connection_type &type : view(connection.connection_types))
                    for (const sorvel_signaling_type &signaling : view(type.signaling_types))
                        for (sorvel_channel &channel : view(signaling.channels))
                            each(channel);
}

// The service's configuration with every gain raised by one, as a document.
std::string every_gain_raised() {
    device_list devices = device_list::read();
    if (!devices)
        throw std::runtime_error("cannot read the simulator's devices");
    // Every channel must have a gain here, as the pointer is followed without a test. Raising each
    // one makes the document differ from the service in every channel, which gives apply more than
    // the five writes or refusals the test below counts on.
    for_each_channel(devices, [](sorvel_channel &channel) { ++*channel.gain; });
    return devices.to_json().dump(JSON_COMPACT);
}

// Reads the configuration again on each call, so the result is what the service holds now. A path
// that matches no channel throws instead of yielding a number that an expectation might accept by
// chance.
int32_t gain_at(const std::string &object_path) {
    device_list devices = device_list::read();
    std::optional<int32_t> gain;
    for_each_channel(devices, [&](sorvel_channel &channel) {
        if (object_path == channel.object_path)
            gain = *channel.gain;
    });
    if (!gain)
        throw std::runtime_error("no channel at " + object_path);
    return *gain;
}

// The service stops with writes in flight behind the fifth, held for its
// refusal: once it has refused that write, so that the restore's reading gets
// no answer, or before, so that the write gets none. --timeout bounds the
// wait; what the pass sent, the writes behind the fifth included, is sent
// back behind the call that got no answer, and once the service goes on it
// holds what it held before.
TEST(SorvelctlFaults, AServiceThatStopsWithWritesInFlightIsSentThemBack) {
    const std::string fifth =
        "/com/velk/Sorvel/dsp/in_mic/digital/aes3/right com.velk.AudioChannel.Gain = 1";
    const std::string check = ": check with sorvelctl show once the service answers\n";
    const struct {
        const char *name;
        bool refused_first;
        std::string err;
        std::size_t sent_back;
    } cases[] = {
        {"after the refusal", true,
         "sorvelctl: the audio service refused a write: " + fifth +
             " (busy); the audio service stopped answering during the restore, so 8 earlier"
             " values were sent back unconfirmed" +
             check,
         8},
        {"before the answer", false,
         "sorvelctl: the audio service on the system bus did not answer within 2 s to " + fifth +
             "; 9 earlier values were sent back behind it, unconfirmed" + check,
         9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        Simulator sim(bus, "basic.json");
        Outcome before = run({"show"});
        ASSERT_EQ(before.status, 0) << before.err;
        TempDir files;
        const std::string file = files.file("raised.json", every_gain_raised());
        sim.hold_failed_writes();
        sim.fail_write(5, "org.example.Error.Busy", "busy");
        Resume stopped{private_bus::owner_pid(open_bus(bus.address()).get(), "com.velk.Sorvel")};

        const auto started = Clock::now();
        Sorvelctl apply({"--timeout", "2", "apply", file});
        wait_until([&] { return sim.writes().size() >= 9; });
        ASSERT_EQ(sim.writes().size(), 9u) << apply.err();
        if (c.refused_first)
            sim.release_held_writes(true);
        else
            kill(stopped.pid, SIGSTOP);
        EXPECT_EQ(apply.wait(), 1);
        // Far below the bus's own 25 s, however loaded the machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(apply.err(), c.err);
        EXPECT_EQ(occurrences(apply.out(), "sent back, unconfirmed: "), c.sent_back) << apply.out();

        kill(stopped.pid, SIGCONT);
        Outcome after = run({"show"});
        ASSERT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(after.out, before.out);
    }
}

// A's write of right's Mute is refused, and answered only once another client
// has set a value in between: A puts back only what it wrote, where the
// service still holds it, and leaves the other client's value.
TEST(SorvelctlFaults, FailedSetLeavesOtherClientsChanges) {
    const std::string left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
    const std::string right = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/right";
    // The output names a channel by its object path, with in_mic, while the commands address the
    // same channel as in:mic.
    const std::string right_gain = right + " com.velk.AudioChannel.Gain";
    const struct {
        const char *name;
        Strings other_client;
        std::string out;
        std::string restore;
        // The gains expected once both clients are done. Both channels start at -6: in the first
        // case left keeps the other client's -1 and right returns from 5 to -6; in the second left
        // is untouched and right keeps the other client's -2.
        int32_t left_gain, right_gain;
    } cases[] = {
        {"a value A did not write",
         {"set", "dsp/in:mic/analog/balanced/left", "gain=-1"},
         right_gain + ": -6 -> 5\nput back: " + right_gain + ": 5 -> -6\n",
         "the earlier values were put back",
         -1,
         -6},
        {"a value A wrote",
         {"set", "dsp/in:mic/analog/balanced/right", "gain=-2"},
         right_gain + ": -6 -> 5\nleft as another client set it: " + right_gain + " = -2\n",
         "nothing was put back; 1 value was left as another client set it since (listed above)",
         -6,
         -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        Simulator sim(bus, "basic.json");
        sim.refuse_write(right, "com.velk.AudioChannel", "Mute", "org.example.Error.Locked",
                         "locked");
        sim.hold_failed_writes();
        Sorvelctl a({"set", "dsp/in:mic/analog/balanced/right", "gain=5", "mute=true"});
        // The refused write is counted too. At two, the gain of 5 has been accepted and A is
        // waiting for the answer about Mute, which is the moment for the other client to step in.
        wait_until([&] { return sim.writes().size() >= 2; });
        ASSERT_EQ(sim.writes().size(), 2u) << a.err();

        Outcome b = run(c.other_client);
        EXPECT_EQ(b.status, 0) << b.err;
        // The first line is taken from the output itself, so this checks only that a single change
        // was listed and counted, not which one.
        EXPECT_EQ(b.out, lines_of(b.out).front() + "\napplied 1 write\n");
        // The service goes on running after this release, unlike in the test above, since A has to
        // read what it holds now and gain_at reads it afterwards.
        sim.release_held_writes();

        EXPECT_EQ(a.wait(), 1);
        EXPECT_EQ(a.err(), "sorvelctl: the audio service refused a write: " + right +
                               " com.velk.AudioChannel.Mute = true (locked); " + c.restore + "\n");
        EXPECT_EQ(a.out(), c.out);
        EXPECT_EQ(gain_at(left), c.left_gain);
        EXPECT_EQ(gain_at(right), c.right_gain);
    }
}

// ---- Writes in flight ------------------------------------------------------

constexpr std::size_t window = sorvel::pass::max_window;
const std::string many_root = "/com/velk/Sorvel/dsp/in_mic/analog/balanced";

// A service document: one signaling type holding channels c0 ... c<count - 1>, each
// at gain 0, so that raising every gain is a pass of count writes.
std::string many_channels(std::size_t count) {
    std::string channels;
    for (std::size_t i = 0; i < count; ++i)
        channels += std::string(i ? "," : "") + "{\"id\": \"c" + std::to_string(i) +
                    "\", \"gain\": 0, \"mute\": false, \"object_path\": \"" + many_root + "/c" +
                    std::to_string(i) + "\", \"parent_path\": \"" + many_root + "\"}";
    const std::string d = "/com/velk/Sorvel/dsp";
    return "{\"devices\": [{\"id\": \"dsp\", \"name\": \"DSP\", \"enabled\": true, "
           "\"object_path\": "
           "\"" +
           d +
           "\", \"outputs\": [], \"inputs\": [{\"id\": \"mic\", \"name\": \"Mic\", "
           "\"enabled\": true, \"connection_type_selected\": \"analog\", \"object_path\": \"" +
           d + "/in_mic\", \"parent_path\": \"" + d +
           "\", \"connection_types\": [{\"id\": "
           "\"analog\", \"signaling_type_selected\": \"balanced\", \"object_path\": \"" +
           d + "/in_mic/analog\", \"parent_path\": \"" + d +
           "/in_mic\", \"signaling_types\": "
           "[{\"id\": \"balanced\", \"object_path\": \"" +
           many_root + "\", \"parent_path\": \"" + d + "/in_mic/analog\", \"channels\": [" +
           channels + "]}]}]}]}]}";
}

std::string channel_path(std::size_t index) { return many_root + "/c" + std::to_string(index); }

// "PATH INTERFACE.PROPERTY RESULT" of each --json line of a write, and the summary's "written".
struct JsonReport {
    Strings writes;
    json_int_t written = -1;
};
JsonReport json_report(const std::string &out) {
    JsonReport report;
    for (const std::string &line : lines_of(out)) {
        json_document object(json_loads(line.c_str(), 0, nullptr));
        if (json_is_true(json_object_get(object.get(), "summary")))
            report.written = json_integer_value(json_object_get(object.get(), "written"));
        else
            report.writes.push_back(
                std::string(json_string_value(json_object_get(object.get(), "path"))) + " " +
                json_string_value(json_object_get(object.get(), "interface")) + "." +
                json_string_value(json_object_get(object.get(), "property")) + " " +
                json_string_value(json_object_get(object.get(), "result")));
    }
    return report;
}

// A refused write with the window full behind it: the writes before it are
// told as a one-at-a-time pass tells them, the refusal once, then the writes
// sent behind it that the service took; everything taken is put back but the
// value another client set meanwhile.
TEST(SorvelctlFaults, ARefusalWithWritesInFlightPutsBackAllTheyChanged) {
    constexpr std::size_t count = 1000;
    TempDir files;
    const std::string fixture = files.file("many.json", many_channels(count));
    for (std::size_t position : {std::size_t{1}, std::size_t{2}, std::size_t{17}, count}) {
        SCOPED_TRACE(position);
        PrivateBus bus;
        Simulator sim(bus, fixture);
        const std::string document = files.file("raised.json", every_gain_raised());
        const std::size_t refused = position - 1; // channel index
        sim.refuse_write(channel_path(refused), "com.velk.AudioChannel", "Gain",
                         "org.example.Error.Locked", "locked");
        sim.hold_failed_writes();
        Sorvelctl apply({"--json", "apply", document});
        // The refused write is held: the window fills behind it.
        const std::size_t sent = std::min(count, refused + window);
        wait_until([&] { return sim.writes().size() >= sent; });
        ASSERT_EQ(sim.writes().size(), sent) << apply.err();
        const std::size_t other = position < count ? position : position - 2;
        Outcome b = run({"set", "dsp/in:mic/analog/balanced/c" + std::to_string(other), "gain=77"});
        ASSERT_EQ(b.status, 0) << b.err;
        sim.release_held_writes();

        EXPECT_EQ(apply.wait(), 1);
        const std::string gain = " com.velk.AudioChannel.Gain";
        EXPECT_EQ(apply.err(),
                  "sorvelctl: the audio service refused a write: " + channel_path(refused) + gain +
                      " = 1 (locked); the earlier values were put back; 1 value was"
                      " left as another client set it since (listed above)\n");
        Strings expected;
        for (std::size_t i = 0; i < sent; ++i)
            expected.push_back(channel_path(i) + gain + (i == refused ? " failed" : " written"));
        for (std::size_t i = 0; i < sent; ++i)
            if (i != refused)
                expected.push_back(channel_path(i) + gain +
                                   (i == other ? " left as another client set it" : " put back"));
        JsonReport report = json_report(apply.out());
        EXPECT_EQ(report.writes, expected);
        EXPECT_EQ(report.written, static_cast<json_int_t>(sent - 1));
        for_each_channel(device_list::read(), [&](const sorvel_channel &channel) {
            EXPECT_EQ(*channel.gain, channel.object_path == channel_path(other) ? 77 : 0)
                << channel.object_path;
        });
    }
}

// The bus daemon turns away the calls beyond its limit of outstanding replies
// at once: the window shrinks and they are sent again, none a refusal, the
// last ones of a short pass too.
TEST(SorvelctlFaults, EveryWriteLandsWithinTheBussLimitOfOutstandingReplies) {
    TempDir files;
    const struct {
        const char *limit;
        std::string fixture;
        std::size_t writes;
    } cases[] = {
        {"", files.file("many.json", many_channels(1000)), 1000}, // a system bus's own 128
        {"<limit name=\"max_replies_per_connection\">1</limit>\n", "basic.json", 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        PrivateBus bus(c.limit);
        Simulator sim(bus, c.fixture);
        const std::string raised = every_gain_raised();
        Outcome result = run({"apply", files.file("raised.json", raised)});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(lines_of(result.out).back(), "applied " + std::to_string(c.writes) + " writes");
        EXPECT_EQ(made_writes(sim).size(), c.writes);
        EXPECT_EQ(device_list::read().to_json().dump(JSON_COMPACT), raised);
    }
}

// The restore reads and writes back with its pairs in flight: on a bus that
// turns away the calls beyond a small limit they are sent again, never taken
// for a refusal, and every value is put back after the write it undoes.
TEST(SorvelctlFaults, TheRestoreWithinTheBussLimitOfOutstandingRepliesPutsEveryValueBack) {
    constexpr std::size_t count = 40;
    TempDir files;
    const std::string fixture = files.file("many.json", many_channels(count));
    for (int limit : {1, 3}) {
        SCOPED_TRACE(limit);
        PrivateBus bus("<limit name=\"max_replies_per_connection\">" + std::to_string(limit) +
                       "</limit>\n");
        Simulator sim(bus, fixture);
        const std::string refused = channel_path(count - 1);
        sim.refuse_write(refused, "com.velk.AudioChannel", "Gain", "org.example.Error.Locked",
                         "locked");
        Outcome apply = run({"apply", files.file("raised.json", every_gain_raised())});
        EXPECT_EQ(apply.status, 1);
        EXPECT_EQ(apply.err, "sorvelctl: the audio service refused a write: " + refused +
                                 " com.velk.AudioChannel.Gain = 1 (locked); the earlier values "
                                 "were put back\n");
        std::map<std::string, std::vector<Value>> gains; // each channel's, as taken
        for (const SimWrite &write : sim.writes())
            if (write.accepted)
                gains[write.path].push_back(write.value);
        for (std::size_t i = 0; i + 1 < count; ++i)
            EXPECT_EQ(gains[channel_path(i)], (std::vector<Value>{int32_t{1}, int32_t{0}})) << i;
        EXPECT_EQ(gains.count(refused), 0u);
    }
}

// A bus daemon that accepts the connection and then answers nothing: the
// connection's handshake is bounded by --timeout too, whatever the command.
TEST(SorvelctlFaults, TimeoutBoundsAHungBusDaemon) {
    PrivateBus bus;
    Simulator sim(bus, "basic.json");
    // The state file has to be made while the daemon still answers, because show needs the bus.
    Outcome show = run({"show"});
    ASSERT_EQ(show.status, 0) << show.err;
    TempDir files;
    const std::string state = files.file("state.json", show.out);
    // The name org.freedesktop.DBus belongs to the daemon itself, so its owner is the process to
    // stop. The kernel still completes connections to the listening socket of a stopped process,
    // so the client gets as far as the handshake and waits there.
    Resume stopped{private_bus::owner_pid(open_bus(bus.address()).get(), "org.freedesktop.DBus")};
    kill(stopped.pid, SIGSTOP);
    // The restore would wait 3 s for a service, longer than the timeout, yet the message must
    // still say 2 s: --wait does not stretch the time allowed for the connection.
    for (const Strings &command : {
             Strings{"--timeout", "2", "show"},
             Strings{"--timeout", "2", "watch", "channel", "dsp/in:mic/analog/balanced/left"},
             Strings{"--timeout", "2", "restore", "--wait", "3", state},
         }) {
        SCOPED_TRACE(command[2]);
        const auto started = Clock::now();
        Outcome result = run(command);
        // Far below sd-bus's own 90 s for a handshake, however loaded the machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "sorvelctl: cannot connect to the system bus: its daemon did not"
                              " answer within 2 s (--timeout sets how long to wait)\n");
    }
}

TEST(SorvelctlFaults, RefusedConnectionIsNamed) {
    // Needs no private bus, but relies on nothing listening on port 1 of the loopback address,
    // where the kernel then refuses the connection.
    Outcome result = run({"--address", "tcp:host=127.0.0.1,port=1", "show"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "sorvelctl: cannot connect to the bus at tcp:host=127.0.0.1,port=1:"
                          " Connection refused (check the address)\n");
}

TEST(SorvelctlFaults, BusPolicyThatDeniesTheCallerIsNamed) {
    // Only messages sent to com.velk.Sorvel are denied. Connecting to the bus stays allowed, so
    // each command gets as far as its call and fails there.
    PrivateBus bus("  <policy user=\"" + std::to_string(getuid()) +
                   "\">\n    <deny send_destination=\"com.velk.Sorvel\"/>\n  </policy>\n");
    Simulator sim(bus, "basic.json");
    TempDir files;
    const std::string document = files.file(
        "document.json",
        "{\"devices\": [{\"id\": \"dsp\", \"name\": \"DSP\", \"enabled\": true, \"inputs\": [],"
        " \"outputs\": [], \"object_path\": \"/com/velk/Sorvel/dsp\"}]}");
    // The last command shows that waiting for a service does not turn a denial into some other
    // message.
    for (const Strings &command : {Strings{"show"}, Strings{"caps"}, Strings{"apply", document},
                                   Strings{"set", "dsp", "name=A"}, Strings{"restore", document},
                                   Strings{"restore", "--wait", "5", document}}) {
        SCOPED_TRACE(command[0]);
        Outcome result = run(command);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "sorvelctl: access denied: the policy of the system bus does not let"
                              " this user call com.velk.Sorvel\n");
    }
}

// The service that was asked exits without answering, and another takes its
// name: the call is not the new one's to answer.
TEST(SorvelctlFaults, ServiceThatGoesAwayDuringTheCallIsNamed) {
    PrivateBus bus;
    // The handler sets this while the test polls it, hence the atomic. It is declared before the
    // service whose handler refers to it, so it also outlives that service.
    std::atomic<bool> asked = false;
    auto first = std::make_unique<ScriptedService>(bus, [&](sd_bus_message *call) {
        asked = is_call(call, "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
                        "GetManagedObjects");
        return asked.load(); // left unanswered
    });
    Sorvelctl show({"show"});
    wait_until([&] { return asked.load(); });
    ASSERT_TRUE(asked) << show.err();
    // This must come after the query has arrived. Otherwise show would find no service at all,
    // which is a different failure from losing one during the call.
    first.reset();
    sorvel::bus watcher = open_bus(bus.address());
    // The simulator takes the same name, so it is started only when the bus no longer lists an
    // owner. One connection serves all the polling.
    wait_until([&] { return !private_bus::name_has_owner(watcher.get(), "com.velk.Sorvel"); });
    Simulator second(bus, "basic.json");

    EXPECT_EQ(show.wait(), 1);
    EXPECT_EQ(show.err(), "sorvelctl: the audio service on the system bus went away during the"
                          " call (run the command again)\n");
}

TEST(SorvelctlFaults, UsageErrorsNeedNoBus) {
    // The text values cover both bytes that are not valid UTF-8 and, in the last row, a
    // noncharacter. Messages are matched as substrings, so a row may leave out part of the line.
    const struct {
        Strings arguments;
        std::string message;
    } cases[] = {
        {{"--timeout", "0", "show"}, "--timeout needs a positive number of seconds, not \"0\""},
        {{"--timeout=-1", "show"}, "--timeout needs a positive number of seconds"},
        {{"--timeout", "soon", "show"}, "not \"soon\""},
        {{"show", "--timeout"}, "--timeout needs a value"},
        {{"set", "dsp", "name=Main\xff"}, "the value of name is not text the bus can carry"},
        {{"set", "dsp", "name=\xc0\x80"}, "the value of name is not text the bus can carry"},
        {{"set", "dsp", "name=\xed\xa0\x80"}, "the value of name is not text the bus can carry"},
        {{"set", "dsp/in:mic", "connection_type_selected=\xef\xbf\xbe"},
         "the value of connection_type_selected is not text the bus can carry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        Outcome result = run(c.arguments);
        // Status 2 marks a mistake in the arguments; the failures at run time elsewhere in these
        // tests end with 1. No PrivateBus is started here, so the arguments have to be judged
        // before any connection is needed.
        EXPECT_EQ(result.status, 2);
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
}

// A document whose second write the bus cannot carry: the first is put back.
TEST(SorvelctlFaults, ValueTheBusCannotCarryLeavesTheServiceAsItWas) {
    const std::string gain =
        "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain";
    const std::string name = "/com/velk/Sorvel/dsp/in_mic com.velk.AudioInputConnection.Name";
    // The large value is 40 << 20 = 41943040 bytes, above the limit of 32 MiB = 33554432 bytes.
    // The message quotes the length, so the two must be changed together.
    const struct {
        const char *what;
        std::string value;
        std::string cause;
    } cases[] = {
        // The bus drops a sender whose message is larger than it allows (32 MiB).
        {"too large", std::string(40 << 20, 'n'),
         "lost the connection to the system bus while writing " + name +
             " = a string of 41943040 bytes (the bus drops a sender whose message is larger than "
             "it allows)"},
        // Valid UTF-8 for JSON, but a noncharacter, which sd-bus does not send.
        {"noncharacter", "Mic \xef\xbf\xbe",
         "cannot send " + name +
             " = \"Mic \xef\xbf\xbe\" on the bus, which carries only valid UTF-8 text without"
             " Unicode noncharacters (Invalid argument)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PrivateBus bus;
        Simulator sim(bus, "basic.json");
        device_list devices = device_list::read();
        ASSERT_TRUE(devices);
        // mic points into the list, so the new gain and name below become part of the document
        // written from devices.
        sorvel_connection *mic = find(view(devices.find("dsp")->inputs), "mic");
        *mic->connection_types[0]->signaling_types[0]->channels[0]->gain = -20;
        // The pointer is about to be overwritten, so the old string is freed first or it would
        // leak.
        free(mic->name);
        mic->name = utils_new_str(c.value.c_str());
        TempDir files;
        const std::string file = files.file("document.json", devices.to_json().dump(JSON_COMPACT));

        Outcome before = run({"apply", "--dry-run", file});
        ASSERT_EQ(before.status, 0) << before.err;
        // The case only makes sense if the gain is planned before the name: the first write must
        // succeed so that there is something to put back when the second fails. The dry run
        // confirms that order and that nothing else is planned.
        const Strings planned = listed_writes(before.out);
        ASSERT_EQ(planned, (Strings{gain, name}));

        // In the case of the large value the bus has dropped the connection, so putting the gain
        // back takes a new one. With the noncharacter, the message is refused before it is sent.
        Outcome apply = run({"apply", file});
        EXPECT_EQ(apply.status, 1);
        EXPECT_EQ(apply.err, "sorvelctl: " + c.cause + "; the earlier values were put back\n");
        EXPECT_EQ(apply.out, gain + ": -6 -> -20\nput back: " + gain + ": -20 -> -6\n");
        // Reading each value as an int32_t suits only the gains, which is enough because the name
        // must never reach the service. The gain goes from -6 to -20 and back, so exactly two
        // writes are expected.
        Strings made;
        for (const SimWrite &write : sim.writes())
            made.push_back(write.path + " " + write.interface + "." + write.property + "=" +
                           std::to_string(std::get<int32_t>(write.value)));
        EXPECT_EQ(made, (Strings{gain + "=-20", gain + "=-6"}));

        // If the service holds its old values again, the same document calls for the same two
        // writes.
        Outcome after = run({"apply", "--dry-run", file});
        ASSERT_EQ(after.status, 0) << after.err;
        EXPECT_EQ(listed_writes(after.out), planned);
    }
}

// A service holding one device "/d" named as it was last set, which answers
// a "Set" or keeps it unanswered, and counts its readings.
class OneDeviceService {
public:
    OneDeviceService(const PrivateBus &bus, bool answer_sets)
        : service_(bus, [this, answer_sets](sd_bus_message *call) {
              return handle(call, answer_sets);
          }) {}

    // Returns a copy made under the lock, so a test can compare it while the handler goes on
    // adding names.
    Strings names_set() {
        std::lock_guard lock(mutex_);
        return names_set_;
    }
    int readings() const { return readings_; }

private:
    // Returning true means the call has been dealt with, even if it was deliberately left without
    // a reply; false means it is not one this service handles. The lock covers the whole call, so
    // a reading never sees a name half changed.
    bool handle(sd_bus_message *call, bool answer_sets) {
        std::lock_guard lock(mutex_);
        if (is_call(call, "/d", "org.freedesktop.DBus.Properties", "Set")) {
            const char *interface = nullptr, *property = nullptr, *value = nullptr;
            // Only a string value is accepted; anything else throws. The pointers refer to memory
            // inside the message, so the value is copied into a std::string before the handler
            // returns.
            check_read(sd_bus_message_read(call, "ssv", &interface, &property, "s", &value));
            names_set_.push_back(value);
            // The name is recorded but not taken over, so the service still holds "Old" although
            // names_set() lists the new one.
            if (!answer_sets)
                return true;
            name_ = value;
            reply_to(call, [](sd_bus_message *) {});
            return true;
        }
        if (!is_call(call, "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
                     "GetManagedObjects"))
            return false;
        // Counted before the reply goes out, so once a command has its answer the reading is
        // already in the total.
        ++readings_;
        // The object has no connections, and its Id and Enabled agree with document_naming(). The
        // name is therefore the only thing a document can change, and each apply makes at most one
        // write.
        std::vector<Object> objects{
            {"/d",
             {{"com.velk.AudioDevice",
               {{"Id", std::string("d")}, {"Name", name_}, {"Enabled", true}}}}}};
        reply_to(call, [&](sd_bus_message *reply) { append_managed_objects(reply, objects); });
        return true;
    }
    static void check_read(int r) {
        if (r < 0)
            throw std::runtime_error("cannot read a Set call");
    }

    std::mutex mutex_;
    std::string name_ = "Old";
    Strings names_set_;
    std::atomic<int> readings_ = 0;
    // Declared last, so it is built after the members its handler uses and destroyed before them.
    // Moved further up, it could let a call reach a mutex or string that does not exist yet or any
    // more.
    ScriptedService service_;
};

// The name is inserted without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string document_naming(const char *name) {
    return std::string("{\"devices\": [{\"id\": \"d\", \"name\": \"") + name +
           "\", \"enabled\": true, \"inputs\": [], \"outputs\": [], \"object_path\": \"/d\"}]}";
}

TEST(SorvelctlFaults, ApplyAndSetReadOnceAndOnceMoreToVerify) {
    PrivateBus bus;
    OneDeviceService service(bus, true);
    // The cases share one service, which keeps the last name. Each case therefore needs a new
    // name, or there would be nothing to write and the final list would fall short.
    const struct {
        Strings arguments;
        std::string input;
        int readings;
    } cases[] = {
        {{"apply", "-"}, document_naming("New"), 1},
        {{"apply", "--verify", "-"}, document_naming("Newer"), 2},
        {{"set", "d", "name=Newest"}, "", 1},
        {{"set", "--verify", "d", "name=Last"}, "", 2},
    };
    int readings = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Outcome result = run(c.arguments, c.input);
        ASSERT_EQ(result.status, 0) << result.err;
        // readings holds the total up to the previous case, so the difference belongs to this one.
        // The totals run 1, 3, 4, 6.
        EXPECT_EQ(service.readings() - readings, c.readings);
        readings = service.readings();
    }
    EXPECT_EQ(service.names_set(), (Strings{"New", "Newer", "Newest", "Last"}));
}

TEST(SorvelctlFaults, WriteThatGetsNoAnswerIsSentBackBehindItself) {
    PrivateBus bus;
    OneDeviceService service(bus, false);
    Outcome result = run({"--timeout", "2", "apply", "-"}, document_naming("New"));
    EXPECT_EQ(result.status, 1);
    // The unanswered write may still be carried out later, so its own old value counts as the one
    // earlier value and is sent after it.
    EXPECT_EQ(result.err,
              "sorvelctl: the audio service on the system bus did not answer within 2 s to /d"
              " com.velk.AudioDevice.Name = \"New\"; 1 earlier value was sent back behind it, "
              "unconfirmed:"
              " check with sorvelctl show once the service answers\n");
    EXPECT_EQ(result.out,
              "sent back, unconfirmed: /d com.velk.AudioDevice.Name: \"New\" -> \"Old\"\n");
    // The restore was sent behind the unanswered write, which the service holds.
    wait_until([&] { return service.names_set().size() >= 2; });
    EXPECT_EQ(service.names_set(), (Strings{"New", "Old"}));
    // The single reading is the one made before the write. The old value comes from there, since a
    // service that has just failed to answer is not asked again.
    EXPECT_EQ(service.readings(), 1);
}

TEST(SorvelctlFaults, BusDaemonKilledDuringAnApplyIsALostConnection) {
    PrivateBus bus;
    OneDeviceService service(bus, false);
    pid_t daemon = private_bus::owner_pid(open_bus(bus.address()).get(), "org.freedesktop.DBus");
    Sorvelctl apply({"apply", "-"}, document_naming("New"));
    // Once the service has the write, and because it never answers, the kill is certain to fall
    // between the write and its reply.
    wait_until([&] { return !service.names_set().empty(); });
    ASSERT_EQ(service.names_set(), Strings{"New"}) << apply.err();
    kill(daemon, SIGKILL);

    EXPECT_EQ(apply.wait(), 1);
    // No daemon is left to connect to, so the old value cannot even be sent. It is listed as not
    // put back, unlike the value sent back unconfirmed in the test above.
    EXPECT_EQ(apply.err(), "sorvelctl: lost the connection to the system bus while writing /d "
                           "com.velk.AudioDevice.Name"
                           " = \"New\"; 1 value could not be put back (listed above): check them "
                           "with sorvelctl show\n");
    EXPECT_EQ(apply.out(), "not put back: /d com.velk.AudioDevice.Name: \"New\" -> \"Old\"\n");
}

// Standard input through a fifo that the test holds open, so that sorvelctl
// reads its document only when the test writes it.
class HeldInput {
public:
    // The descriptor is opened with O_CLOEXEC so that sorvelctl does not inherit it. The fifo is
    // also open for writing through it, and a child holding it would keep its own input from ever
    // ending.
    HeldInput() {
        if (mkfifo(path_.c_str(), 0600) < 0)
            throw std::runtime_error("mkfifo failed");
        // Open for reading too, the fifo opens without waiting for sorvelctl.
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open the fifo");
    }
    ~HeldInput() { close_input(); }
    // Runs sorvelctl with the fifo as its standard input.
    Strings launcher() const { return {"/bin/sh", "-c", "exec \"$0\" \"$@\" < '" + path_ + "'"}; }
    // Writes text and ends the input.
    void write_and_close(const std::string &text) {
        // The descriptor is a reader of the fifo as well, so writing raises no SIGPIPE even if
        // sorvelctl has already exited. A text larger than the fifo's buffer would block here
        // until it is read; the documents used are far smaller.
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the fifo");
        close_input();
    }

private:
    void close_input() {
        if (fd_ >= 0)
            close(fd_);
        // Marks the descriptor as closed, so that the destructor, coming after write_and_close,
        // does not close a number that may since belong to another file.
        fd_ = -1;
    }

    TempDir dir_;
    // Uses dir_, which therefore has to be declared before it.
    std::string path_ = dir_.path() + "/input";
    int fd_ = -1;
};

// The device query goes out before the document is read: the service has it
// while sorvelctl still waits for its input.
TEST(SorvelctlFaults, ApplyAndRestoreAskTheServiceBeforeTheyReadTheDocument) {
    PrivateBus bus;
    OneDeviceService service(bus, true);
    const struct {
        Strings arguments;
        const char *name;
    } cases[] = {
        {{"apply", "-"}, "Applied"},
        {{"restore", "-"}, "Restored"},
        {{"restore", "--wait", "600", "-"}, "Restored at once"},
    };
    Strings names;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int readings = service.readings();
        HeldInput input;
        // In the launcher's script, the shell takes the program as $0 and its arguments as $@,
        // then replaces itself by exec, so the status waited for is sorvelctl's own.
        Sorvelctl command(c.arguments, "", {}, input.launcher());
        // Nothing has been written to the fifo yet, so a reading seen here cannot depend on the
        // document.
        wait_until([&] { return service.readings() > readings; });
        EXPECT_EQ(service.readings(), readings + 1) << command.err();
        input.write_and_close(document_naming(c.name));
        EXPECT_EQ(command.wait(), 0) << command.err();
        EXPECT_EQ(command.err(), "");
        // The total has not moved since the query sent ahead: the document is compared with that
        // answer and the service is not asked a second time.
        EXPECT_EQ(service.readings(), readings + 1);
        names.push_back(c.name);
    }
    EXPECT_EQ(service.names_set(), names);
}

// A document that cannot be used is named first, whatever became of the bus.
TEST(SorvelctlFaults, ABadDocumentIsNamedBeforeTheBusOrTheService) {
    TempDir files;
    const std::string truncated = files.file("truncated.json", "{\"devices\": [");
    const std::string empty = files.file("empty.json", "{\"devices\": []}");
    // Opened, a FIFO would wait for a writer; at the state path it would hold the boot.
    const std::string fifo = files.path() + "/fifo.json";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        FAIL() << "cannot make " << fifo;
    const struct {
        Strings arguments;
        std::string message;
    } documents[] = {
        {{"apply", truncated}, "invalid JSON in " + truncated + " at line 1"},
        {{"apply", files.path()}, "cannot read " + files.path() + ": is a directory"},
        {{"restore", empty}, empty + " is not a device document: it holds no device"},
        {{"restore", "--wait", "600", truncated}, "invalid JSON in " + truncated},
        {{"apply", fifo}, "cannot read " + fifo + ": is a FIFO, not a regular file"},
        {{"restore", "--wait", "600", fifo}, "cannot read " + fifo + ": is a FIFO"},
    };
    PrivateBus bus; // with no service on it
    const struct {
        const char *name;
        std::map<std::string, std::string> environment;
    } buses[] = {
        {"no bus", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}},
        {"no service", {}},
    };
    for (const auto &b : buses)
        for (const auto &d : documents) {
            SCOPED_TRACE(std::string(b.name) + ": " + d.arguments.front() + " " +
                         d.arguments.back());
            Outcome result = run(d.arguments, "", b.environment);
            EXPECT_EQ(result.status, 1);
            expect_one_error_line(result);
            EXPECT_THAT(result.err, HasSubstr(d.message));
        }
}

// What the service does to the device query sent ahead, and the line that names it.
TEST(SorvelctlFaults, AFailedReadAheadIsNamedAsAnyRead) {
    enum Answer { Unanswered, Garbled, NoDevice };
    // What happens after the query has arrived. Nothing goes with the two replies that end the
    // command by themselves; the other two cut off a query left unanswered.
    enum Then { Nothing, ServiceLeaves, BusDies };
    const struct {
        const char *name;
        Answer answer;
        Then then;
        std::string message;
    } cases[] = {
        {"went away", Unanswered, ServiceLeaves,
         "the audio service on the system bus went away during the call (run the command again)"},
        {"lost connection", Unanswered, BusDies, "lost the connection to the system bus"},
        {"garbled reply", Garbled, Nothing,
         "the audio service on the system bus reported no device, or its reply could not be read"},
        {"no device", NoDevice, Nothing,
         "the audio service on the system bus reported no device, or its reply could not be read"},
    };
    for (const auto &c : cases)
        for (const Strings &command :
             {Strings{"apply", "-"}, Strings{"set", "d", "name=New"}, Strings{"restore", "-"}}) {
            SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
            // Each run gets a bus of its own, since one of the cases kills the daemon.
            PrivateBus bus;
            std::atomic<bool> asked = false;
            auto service = std::make_unique<ScriptedService>(bus, [&](sd_bus_message *call) {
                if (!is_call(call, "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
                             "GetManagedObjects"))
                    return false;
                // GetManagedObjects is expected to return a dictionary of objects. A plain string
                // is a valid message of the wrong type, so the failure comes in reading the reply.
                if (c.answer == Garbled)
                    reply_to(call, [](sd_bus_message *reply) {
                        sd_bus_message_append(reply, "s", "devices");
                    });
                if (c.answer == NoDevice)
                    reply_to(call,
                             [](sd_bus_message *reply) { append_managed_objects(reply, {}); });
                asked = true;
                return true;
            });
            // Looked up while the daemon can still answer, before it may be killed.
            pid_t daemon =
                private_bus::owner_pid(open_bus(bus.address()).get(), "org.freedesktop.DBus");
            Sorvelctl run_command(command, document_naming("New"));
            wait_until([&] { return asked.load(); });
            ASSERT_TRUE(asked) << run_command.err();
            // Either step must wait for the query. Done earlier, the command would fail to connect
            // or find no service, and another message would be tested.
            if (c.then == ServiceLeaves)
                service.reset();
            if (c.then == BusDies)
                kill(daemon, SIGKILL);
            EXPECT_EQ(run_command.wait(), 1);
            EXPECT_EQ(run_command.err(), "sorvelctl: " + c.message + "\n");
        }
}

} // namespace
} // namespace sorvel::test
