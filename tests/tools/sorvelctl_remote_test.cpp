// sorvelctl -H: another machine's system bus through ssh and
// systemd-stdio-bridge, against an sshd on 127.0.0.1 whose logins see the
// test's private bus, with sorvel-sim on it.
#include <csignal>
#include <map>
#include <fstream>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"
#include "support/ssh_machine.h"

namespace sorvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One channel in two spellings: the object path that the output shows and the selector that the
// commands take. The "in:mic" of the selector is "in_mic" in the path, since D-Bus allows only
// letters, digits and underscores there.
constexpr const char *mic_left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
constexpr const char *mic_left_selector = "dsp/in:mic/analog/balanced/left";

// A TCP socket bound to a port of 127.0.0.1 that the kernel picks, closed
// with the object.
class LoopbackSocket {
public:
    // The address is zeroed, so its port is 0, which asks the kernel for a free one. getsockname
    // then reads back which port that was.
    LoopbackSocket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The calls run in this order and stop at the first failure: without a bind there is no
        // port for getsockname to report.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) < 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) < 0)
            throw std::runtime_error("cannot bind a socket to 127.0.0.1");
        // The kernel gives the port in network byte order, so it is turned round before it is
        // printed as a number.
        port_ = std::to_string(ntohs(address.sin_port));
    }
    // A copy would close the same descriptor a second time, perhaps after the number had gone to
    // another file.
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;
    ~LoopbackSocket() { close(fd_); }

    // Takes connections and never answers them.
    void listen_silently() {
        // The kernel completes connections to a listening socket by itself. A client therefore
        // connects at once and then waits for a greeting that never comes, which is what a time
        // limit needs to be tested.
        if (listen(fd_, 4) < 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    const std::string &port() const { return port_; }

private:
    int fd_;
    std::string port_;
};

// The write lines ("PATH INTERFACE.PROPERTY: FROM -> TO") of apply's output.
std::vector<std::string> write_lines(const std::string &out) {
    // Lines are chosen by the leading "/" of their object path, so that summaries and other
    // messages are left out. The lines are kept whole, so comparing two lists also compares the
    // old and new values.
    std::vector<std::string> writes;
    for (const std::string &line : lines_of(out))
        if (line.rfind("/", 0) == 0)
            writes.push_back(line);
    return writes;
}

// The simulator's document with the microphone's gain and the speaker's
// mute changed.
std::string evening_document() {
    // Edits one channel on each of two devices, so that applying the document takes more than one
    // write. A test can then refuse the speaker's write and see what becomes of the microphone's.
    // The gain and mute are dereferenced, so the simulator's document must have both.
    return edited_document([](device_list &devices) {
        *channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->gain = -20;
        *channel_at(devices, "amp", true, "speaker", "analog", "bridged", "main")->mute = true;
    });
}

// run() and remote() reach the same simulator, one directly and one through ssh. A test can
// therefore act on one side and check on the other, or compare what the two print.
class RemoteTest : public ::testing::Test {
protected:
    // sorvelctl -H MACHINE ARGUMENTS..., as the client of machine.
    Outcome remote(std::vector<std::string> arguments, const SshMachine &through) {
        // The option goes in front of the command, and the list is taken by value, so the caller's
        // own stays as it was.
        arguments.insert(arguments.begin(), {"-H", through.destination()});
        // The environment belongs to the machine passed in, so a test with a second machine
        // reaches it with that machine's client settings.
        return run(arguments, "", through.client_environment());
    }
    Outcome remote(const std::vector<std::string> &arguments) { return remote(arguments, machine); }
    std::string show() {
        Outcome local = run({"show"});
        // EXPECT and not ASSERT, as an ASSERT returns without a value and so does not compile in a
        // function that returns a string.
        EXPECT_EQ(local.status, 0) << local.err;
        return local.out;
    }

    // The simulator and the machine are built on the bus, so it is declared before them and
    // destroyed after them.
    PrivateBus bus;
    Simulator sim{bus, "basic.json"};
    SshMachine machine{bus};
    TempDir files;
};

// The local output is the measure, so the test needs no expected text of its own. An empty
// standard error shows that ssh adds no notices to a run that succeeds.
TEST_F(RemoteTest, ShowAndCapsPrintWhatTheyPrintOnTheMachine) {
    for (const char *command : {"show", "caps"}) {
        Outcome local = run({command});
        ASSERT_EQ(local.status, 0) << local.err;
        Outcome through_ssh = remote({command});
        ASSERT_EQ(through_ssh.status, 0) << through_ssh.err;
        EXPECT_EQ(through_ssh.out, local.out) << command;
        EXPECT_EQ(through_ssh.err, "") << command;
    }
}

// The same file is applied twice from the same starting point, first locally and then through ssh,
// and the writes that the service received are compared as well as the printed ones.
TEST_F(RemoteTest, ApplyOfALocalFileWritesWhatTheLocalApplyWrites) {
    const std::string before = show();
    const std::string document = files.file("evening.json", evening_document());
    const std::string original = files.file("original.json", before);

    Outcome local = run({"apply", document});
    ASSERT_EQ(local.status, 0) << local.err;
    // Kept as a copy before the undo below, which makes writes of its own. The check that it is
    // not empty keeps two empty lists from passing as equal.
    const std::vector<std::string> local_writes = made_writes(sim);
    ASSERT_FALSE(local_writes.empty());
    const std::string after = show();
    // Without this the service would already hold the document's values, and the second apply
    // would have nothing to write.
    ASSERT_EQ(run({"apply", original}).status, 0);
    ASSERT_EQ(show(), before);
    // Forgets the writes of the first apply and of the undo, so that the list read later holds
    // those made through ssh.
    sim.clear_writes();

    Outcome through_ssh = remote({"apply", document});
    ASSERT_EQ(through_ssh.status, 0) << through_ssh.err;
    EXPECT_EQ(made_writes(sim), local_writes);
    EXPECT_EQ(write_lines(through_ssh.out), write_lines(local.out));
    EXPECT_EQ(show(), after);
}

// The microphone's gain is written before the speaker's mute is refused, so there is a change to
// take back, and that too has to travel through the link.
TEST_F(RemoteTest, ARefusedWriteIsPutBackAcrossTheLink) {
    const std::string before = show();
    const std::string document = files.file("evening.json", evening_document());
    sim.refuse_write("/com/velk/Sorvel/amp/out_speaker/analog/bridged/main",
                     "com.velk.AudioChannel", "Mute", "org.freedesktop.DBus.Error.AccessDenied",
                     "the speaker is locked");

    Outcome result = remote({"apply", document});
    EXPECT_EQ(result.status, 1);
    expect_one_error_line(result);
    // The message names the machine before the cause, so that a refusal there is not taken for one
    // by the local service.
    EXPECT_THAT(result.err, StartsWith("sorvelctl: " + machine.destination() +
                                       ": the audio service refused a write: "));
    EXPECT_THAT(result.err, HasSubstr("the speaker is locked"));
    EXPECT_THAT(result.out, HasSubstr(std::string("put back: ") + mic_left));
    // Read locally: the service itself must be as before, whatever the remote command printed
    // about it.
    EXPECT_EQ(show(), before);
}

// The state file is on this side and the service on the other, so store carries the values across
// the link one way and restore the other.
TEST_F(RemoteTest, StoreWritesALocalFileThatRestoreWritesBack) {
    const std::string before = show();
    const std::string state = files.path() + "/state.json";

    Outcome stored = remote({"store", state});
    ASSERT_EQ(stored.status, 0) << stored.err;
    // The file equals the output of show byte for byte, so a store through ssh neither adds nor
    // loses anything.
    EXPECT_EQ(read_file(state), before);

    ASSERT_EQ(run({"set", mic_left_selector, "gain=-30", "mute=true"}).status, 0);
    // Makes sure that the restore has something to change; otherwise the last check would pass
    // even if it did nothing.
    ASSERT_NE(show(), before);
    Outcome restored = remote({"restore", state});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(show(), before);
}

// With --count 1 the command ends by itself after one change, so waiting for its exit also waits
// for the change to arrive.
TEST_F(RemoteTest, WatchPrintsTheChangesMadeOnTheMachine) {
    std::vector<std::string> arguments = {
        "-H", machine.destination(), "watch", "channel", mic_left_selector, "--count", "1"};
    Sorvelctl watch(arguments, "", machine.client_environment());
    // The change must not come before the subscription is in place, or watch would miss it and
    // wait for good.
    ASSERT_TRUE(watch.wait_for_stderr("watching")) << watch.err();
    ASSERT_EQ(run({"set", mic_left_selector, "gain=-9"}).status, 0);
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    EXPECT_THAT(watch.out(), HasSubstr(std::string("{\"object_path\":\"") + mic_left));
    EXPECT_THAT(watch.out(), HasSubstr(":-9}"));
}

// The pid of a child of process parent that runs program, or -1.
pid_t child_running(pid_t parent, const std::string &program) {
    // The kernel lists the children of a process's main thread in this file as numbers with spaces
    // between them. If it cannot be opened, the loop reads nothing and the result is -1.
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    for (pid_t child; children >> child;) {
        // comm holds the program's name cut to 15 characters, so a longer name would never match
        // here. A child that has ended in the meantime has no such file and is passed over.
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == program)
            return child;
    }
    return -1;
}

// Ends the process that serves the login while the listening sshd keeps running, so the link
// breaks in mid-use as it would if the machine dropped it.
TEST_F(RemoteTest, ALinkTheMachineDropsIsReportedInSshsWords) {
    std::vector<std::string> arguments = {"-H", machine.destination(), "watch", "channel",
                                          mic_left_selector};
    Sorvelctl watch(arguments, "", machine.client_environment());
    ASSERT_TRUE(watch.wait_for_stderr("watching")) << watch.err();
    // The sshd that serves the login, below the listening one.
    pid_t session = child_running(machine.sshd_pid(), "sshd");
    // Must come before the kill: a pid of -1 would send the signal to every process the test may
    // signal.
    ASSERT_GT(session, 0);
    kill(session, SIGTERM);
    EXPECT_EQ(watch.wait(), 1);
    std::vector<std::string> lines = lines_of(watch.err());
    ASSERT_FALSE(lines.empty());
    // The last line is sorvelctl's own; lines that ssh printed may stand before it. It takes in
    // ssh's reason in brackets, so the cause is known from that line alone.
    EXPECT_THAT(lines.back(), StartsWith("sorvelctl: " + machine.destination() +
                                         ": lost the connection to the system bus"));
    EXPECT_THAT(lines.back(), HasSubstr("(ssh: Connection to 127.0.0.1 closed by remote host.)"));
}

// Each case breaks the link at another point: no listener, no bridge, an unknown host key, an ssh
// that fails, no ssh at all, and a server that never answers.
TEST_F(RemoteTest, AFailedLinkIsOneLineNamingTheMachineAndWhatFailed) {
    SshMachine without_bridge(bus, SshMachine::Bridge::Missing);
    // The temporary socket is closed at the end of this statement, so its port was free a moment
    // ago and now has no listener: a connection to it is refused.
    const std::string refused = "root@127.0.0.1:" + LoopbackSocket().port();
    LoopbackSocket silent_server;
    silent_server.listen_silently();
    const std::string silent = "root@127.0.0.1:" + silent_server.port();
    std::map<std::string, std::string> without_ssh = machine.client_environment();
    // The folder is empty in this test, so the search for ssh finds nothing.
    without_ssh["PATH"] = files.path();
    // An ssh whose lines hold what a terminal would act on.
    TempDir fake_ssh;
    // The shell's printf turns the octal escapes into raw bytes: 033 is the escape character, and
    // 342 200 256 are the bytes e2 80 ae that the expected text below spells out. The exit status
    // 255 is the one ssh itself uses for its own errors.
    fake_ssh.file("ssh", "#!/bin/sh\n"
                         "printf '\\033]0;owned\\007warning \\342\\200\\256 reversed\\r\\n' >&2\n"
                         "echo 'ssh: fake failure' >&2\n"
                         "exit 255\n");
    // A search of PATH passes over files that are not executable.
    chmod((fake_ssh.path() + "/ssh").c_str(), 0755);
    std::map<std::string, std::string> with_fake_ssh = machine.client_environment();
    // Placed ahead of the usual folders, so this ssh is found before the real one.
    with_fake_ssh["PATH"] = fake_ssh.path() + ":" + with_fake_ssh["PATH"];
    struct Case {
        std::vector<std::string> arguments; // -H DESTINATION first
        std::map<std::string, std::string> environment;
        std::string says;
        // What ssh said before, escaped, on lines of its own; nullopt: what the
        // far side's shell says there is not known.
        std::optional<std::string> passed_on = "";
    };
    const Case cases[] = {
        {{"-H", refused, "show"},
         machine.client_environment(),
         "ssh: connect to host 127.0.0.1 port " + refused.substr(refused.rfind(':') + 1) +
             ": Connection refused"},
        {{"-H", without_bridge.destination(), "show"},
         without_bridge.client_environment(),
         "systemd-stdio-bridge not found on that machine",
         std::nullopt},
        // This machine's ssh knows the host key of this machine only.
        {{"-H", without_bridge.destination(), "show"},
         machine.client_environment(),
         "ssh: Host key verification failed.",
         "host key is known for [127.0.0.1]:" + without_bridge.port()},
        {{"-H", machine.destination(), "show"},
         with_fake_ssh,
         "ssh: fake failure",
         "\\x1b]0;owned\\x07warning \\xe2\\x80\\xae reversed\n"},
        {{"-H", machine.destination(), "show"}, without_ssh, "ssh not found in PATH"},
        {{"-H", silent, "--timeout", "1", "show"},
         machine.client_environment(),
         "the link through ssh did not answer within 1 s (--timeout sets how long to wait)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        Outcome result = run(c.arguments, "", c.environment);
        EXPECT_EQ(result.status, 1);
        std::vector<std::string> lines = lines_of(result.err);
        ASSERT_FALSE(lines.empty());
        // In all the cases the second argument is the destination, which the message must repeat.
        // sorvelctl's line comes last, after whatever ssh had to say.
        EXPECT_THAT(lines.back(), StartsWith("sorvelctl: " + c.arguments[1] + ": " + c.says));
        // Three outcomes: an empty text demands that nothing but the one line was printed, a text
        // must be found in the lines before it, and nullopt leaves those lines unchecked.
        if (c.passed_on && c.passed_on->empty()) {
            expect_one_error_line(result);
        } else if (c.passed_on) {
            // Takes off the last line and its line break. With 100 characters in all and a last
            // line of 40, the first 59 remain, including the break that ends the line before,
            // which the fake ssh's case expects.
            EXPECT_THAT(result.err.substr(0, result.err.size() - lines.back().size() - 1),
                        HasSubstr(*c.passed_on));
        }
        // Holds for all the cases: no raw escape character reaches the terminal, whichever program
        // wrote the text.
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    }
}

// ssh would read a name that starts with '-' as an option, and a shell would act on ';' or '$('.
// Such names are refused with a reason before any connection is tried.
TEST_F(RemoteTest, AMachineNameIsCheckedBeforeSshSeesIt) {
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    };
    // The ports 0 and 65536 lie just outside the range at either end, and the empty one shows that
    // a colon must be followed by a number. The later cases cover options that exclude each other,
    // and -M, whose user name is held to the same letters as that of -H.
    const Case cases[] = {
        {{"-H", "-oProxyCommand=id", "show"}, "must not start with '-'"},
        {{"-H", "root@-oProxyCommand=id", "show"}, "does not start with '-'"},
        {{"-H", "board;id", "show"}, "HOST holds only letters"},
        {{"-H", "$(id)@board", "show"}, "USER holds only letters"},
        {{"-H", "board:0", "show"}, "PORT is a number from 1 to 65535"},
        {{"-H", "board:65536", "show"}, "PORT is a number"},
        {{"-H", "board:", "show"}, "PORT is a number"},
        {{"-H", "[::1", "show"}, "'[' without its ']'"},
        {{"-H", "[board]:22", "show"}, "only an IPv6 address stands in brackets"},
        {{"-H", "root@", "show"}, "no HOST"},
        {{"--host=", "show"}, "--host needs the name of a machine"},
        {{"-H", "board", "-M", "web", "show"}, "give one of them"},
        {{"-H", "board", "--session", "show"}, "does not combine with --session"},
        {{"-M", "web", "--address", "unix:path=/run/bus", "show"}, "does not combine"},
        {{"-M", "$(id)@web", "show"}, "USER holds only letters"},
        {{"--machine=-oX@web", "show"}, "USER holds only letters"},
        {{"-M", "@web", "show"}, "--machine takes [USER@]CONTAINER"},
    };
    for (const Case &c : cases) {
        Outcome result = run(c.arguments, "", machine.client_environment());
        // Status 2 marks a mistake in the command line, where a link that fails gives 1. A script
        // can tell by it whether trying again makes sense.
        EXPECT_EQ(result.status, 2) << c.arguments[1];
        expect_one_error_line(result);
        EXPECT_THAT(result.err, HasSubstr(c.says)) << c.arguments[1];
    }
}

// The name is well formed, so it passes the check of the command line and fails at the connection,
// with status 1.
TEST_F(RemoteTest, AContainerThatCannotBeReachedIsNamed) {
    Outcome result = run({"-M", "sorvel-test-none", "show"});
    EXPECT_EQ(result.status, 1);
    expect_one_error_line(result);
    // Compared up to the colon only, as the system's reason after it can differ from one machine
    // to the next.
    EXPECT_THAT(result.err, StartsWith("sorvelctl: sorvel-test-none: cannot connect to the system "
                                       "bus: "));
}

} // namespace
} // namespace sorvel::test
