// sorvelctl mix as a person uses it: in a terminal of tmux, keys sent and the
// screen read back, against sorvel-sim on a private bus.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"
#include "support/ssh_machine.h"
#include "tools/sorvelctl_fixture.h"

namespace sorvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Drives the interactive mixer through a real terminal: keys go in through tmux, the drawn screen
// comes back as text, and both are compared with the values on a simulated service. Terminal owns
// a tmux server with one shell, free functions turn a captured screen into strips and gains, and
// the fixture joins bus, simulator and terminal. Program and service run in processes of their
// own, so most checks poll with eventually(), each poll bounded by the deadline below. Tests wait
// for the view to be drawn before sending it keys, and for the shell's "ended STATUS" before
// looking at what is left.
constexpr auto screen_deadline = std::chrono::seconds(30);

// Whether done() holds within the deadline, asked again every 20 ms.
bool eventually(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + screen_deadline;
    // done() is asked at least once, before the clock is looked at. A call to it is not
    // interrupted, so a slow one can overrun the deadline.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Inside single quotes sh takes each character as it is, so only the quote itself needs care: it
// closes the string, stands escaped, and opens it again. it's becomes 'it'\''s', and an empty word
// becomes '', which still counts as an argument.
std::string shell_quoted(const std::string &word) {
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A terminal of its own tmux server, running sh; what it starts gets the
// environment given (tmux itself would keep its own PATH).
class Terminal {
public:
    Terminal(int columns, int rows, const std::map<std::string, std::string> &environment) {
        for (const auto &[name, value] : environment)
            environment_ += " " + shell_quoted(name + "=" + value);
        // -D keeps the server in the foreground as a child of the test, and lets it live before it
        // has a session. The socket of its own and the empty configuration keep it apart from a
        // tmux the user may be running.
        server_.start({SORVEL_TMUX, "-D", "-S", socket_, "-f", "/dev/null"});
        // The server is reachable only once its socket exists; new-session run before that could
        // start another server instead of using this one.
        if (!eventually([&] { return access(socket_.c_str(), F_OK) == 0; }))
            throw std::runtime_error("tmux did not start its server");
        // The session is detached because no terminal is there to attach to it, so its size has to
        // be given here.
        std::vector<std::string> command = {"new-session",           "-d", "-x",
                                            std::to_string(columns), "-y", std::to_string(rows)};
        command.push_back("sh");
        tmux(command);
        tmux({"set-option", "-g", "status", "off"});
    }
    // The destructor kills the server behind socket_, so a copy would end a terminal that is still
    // in use.
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal() {
        // Goes past tmux(), which throws when the command fails; a destructor must not. The
        // members are still alive here, so the socket is still in its folder.
        std::system((shell_quoted(SORVEL_TMUX) + " -S " + shell_quoted(socket_) +
                     " kill-server 2>/dev/null")
                        .c_str());
    }

    // Runs tmux with arguments on this server; its output. A failure throws.
    std::string tmux(const std::vector<std::string> &arguments) {
        // The whole command passes through sh, so each word is quoted; formats such as
        // #{alternate_on} would otherwise be read as a comment.
        std::string line = shell_quoted(SORVEL_TMUX) + " -S " + shell_quoted(socket_);
        for (const std::string &argument : arguments)
            line += " " + shell_quoted(argument);
        FILE *pipe = popen(line.c_str(), "r");
        if (!pipe)
            throw std::runtime_error("cannot run " + line);
        std::string out;
        char buffer[4096];
        // The output is read to its end before pclose(), since tmux could otherwise block on a
        // full pipe while the test waits for it.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        if (pclose(pipe) != 0)
            throw std::runtime_error(line + " failed");
        return out;
    }
    // tmux looks the word up as a key name first, as with "PageUp" or "C-c"; literal() turns that
    // lookup off, so text is typed letter by letter.
    void keys(const std::string &keys) { tmux({"send-keys", keys}); }
    void literal(const std::string &text) { tmux({"send-keys", "-l", text}); }
    // Types a command line into the shell and runs it.
    void type(const std::string &line) {
        literal(line);
        keys("Enter");
    }
    std::string screen() { return tmux({"capture-pane", "-p"}); }
    // Text left from earlier counts as well, so a loop that waits for the same words again has to
    // clear the screen first. The typed command itself holds "ended $?", which does not match
    // "ended 0".
    bool shows(const std::string &text) {
        return eventually([&] { return screen().find(text) != std::string::npos; });
    }
    bool alternate_screen() { return tmux({"display-message", "-p", "#{alternate_on}"}) == "1\n"; }
    void resize(int columns, int rows) {
        tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
    }

    // sorvelctl with arguments, started from the shell with the environment
    // variables of the env command's words, its pid in a file; the shell
    // prints "ended STATUS" after it.
    void start_sorvelctl(const std::string &arguments, const std::string &environment = "") {
        // Without this, sorvelctl_pid() could return the pid of the run before.
        std::remove((folder_.path() + "/pid").c_str());
        // The inner sh writes its own pid and then becomes sorvelctl through exec, which keeps the
        // pid, so a signal sent to it reaches sorvelctl. The words of environment come after
        // environment_ and win where both set a name; they are left unquoted so that the shell
        // splits them.
        type("env" + environment_ + " " + environment + " sh -c 'echo $$ >" + folder_.path() +
             "/pid; exec " + SORVELCTL_PATH " " + arguments + "'; echo \"ended $?\"");
    }
    pid_t sorvelctl_pid() {
        std::string pid;
        // The shell creates the file before it writes the number, so an empty file means to ask
        // again.
        if (!eventually([&] { return !(pid = read_file(folder_.path() + "/pid")).empty(); }))
            throw std::runtime_error("sorvelctl did not start in the terminal");
        return std::stoi(pid);
    }

    // Whether the shell's terminal is as a shell wants it: the normal
    // screen, lines read and echoed.
    bool restored() {
        if (alternate_screen())
            return false;
        std::string modes = folder_.path() + "/modes";
        std::remove(modes.c_str());
        // Needs a shell that waits for input, so call this after the program has ended. The modes
        // go to a file because the screen would wrap them.
        type("stty -a >" + modes);
        std::string stty;
        eventually([&] { return (stty = read_file(modes)).find("echo") != std::string::npos; });
        // The spaces matter: " echo " matches neither "-echo" nor "echoe", and " icanon" does not
        // match "-icanon". If stty wrote nothing before the deadline, this is false.
        return stty.find(" icanon") != std::string::npos &&
               stty.find(" echo ") != std::string::npos &&
               stty.find("-icanon") == std::string::npos;
    }

private:
    TempDir folder_;
    std::string environment_; // NAME=VALUE words for env
    // Built from folder_, so it has to stay declared after it.
    std::string socket_ = folder_.path() + "/tmux";
    // Declared last and so destroyed first, while the folder with its socket still exists.
    ChildProcess server_;
};

// Each strip of the screen, "TYPE/SIGNALING/CHANNEL GAIN", in order.
std::vector<std::string> shown_strips(const std::string &screen) {
    std::vector<std::string> strips;
    for (const std::string &line : lines_of(screen)) {
        // Skips the first six columns, so that a mark in the fifth or sixth is not taken for the
        // label; min() keeps substr() from throwing on a shorter line. A line "
        // analog/balanced/left -6 ..." gives "analog/balanced/left -6".
        std::istringstream words(line.substr(std::min<std::size_t>(line.size(), 6)));
        std::string label, gain;
        if (line.rfind("    ", 0) == 0 && words >> label >> gain)
            strips.push_back(label + " " + gain);
    }
    return strips;
}

// The line of the first strip, the microphone's left channel.
std::string first_strip(const std::string &screen) {
    // Other connections have a channel with this label too, such as dsp/out:line, so this relies
    // on the microphone being drawn first.
    for (const std::string &line : lines_of(screen))
        if (line.find(" analog/balanced/left ") != std::string::npos)
            return line;
    return "";
}

// Without a strip, as before the first drawing, the result is empty and equals no number, so a
// poll goes on. "analog/balanced/left -6" gives -6.
std::optional<int> first_gain(const std::string &screen) {
    std::vector<std::string> strips = shown_strips(screen);
    if (strips.empty())
        return std::nullopt;
    return std::stoi(strips[0].substr(strips[0].find(' ') + 1));
}

// The gain of the microphone's left channel on the service.
int32_t service_gain() {
    return *channel_at(device_list::read(), "dsp", false, "mic", "analog", "balanced", "left")
                ->gain;
}

class MixTest : public ::testing::Test {
protected:
    // Each channel on the service as its strip shows it, in order.
    std::vector<std::string> every_channel() {
        // Inputs come before outputs within each device, and each entry has the form that
        // shown_strips() gives, so the two lists compare directly. Each channel must have a gain,
        // as it is read without a check.
        std::vector<std::string> channels;
        device_list devices = device_list::read();
        for (sorvel_device &device : view(devices.get()))
            for (auto *connections : {device.inputs, device.outputs})
                for (sorvel_connection &connection : view(connections))
                    for (sorvel_connection_type &type : view(connection.connection_types))
                        for (sorvel_signaling_type &signaling : view(type.signaling_types))
                            for (sorvel_channel &channel : view(signaling.channels))
                                channels.push_back(std::string(type.id) + "/" + signaling.id + "/" +
                                                   channel.id + " " +
                                                   std::to_string(*channel.gain));
        return channels;
    }

    PrivateBus bus;
    // Optional, so that a test can take the service off the bus while the bus and the terminal
    // stay.
    std::optional<Simulator> sim{std::in_place, bus, "basic.json"};
    Terminal terminal{80, 24, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}, {"LANG", "C.UTF-8"}}};
};

TEST_F(MixTest, ShowsEveryChannelInEachLocaleAndTerminal) {
    Outcome named = run({"set", "dsp", "name=Küche"});
    ASSERT_EQ(named.status, 0) << named.err;
    struct Case {
        const char *environment;
        const char *device; // its name as the locale shows it
    };
    const Case cases[] = {
        {"LC_ALL=C.UTF-8 TERM=tmux-256color", "Küche (dsp)"},
        {"LC_ALL=C TERM=vt100 NO_COLOR=1", "K??che (dsp)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.environment);
        // Removes the "ended 0" of the round before, which would otherwise satisfy the wait below
        // at once.
        terminal.type("clear");
        terminal.start_sorvelctl("mix", c.environment);
        ASSERT_TRUE(terminal.shows("Audio mixer")) << terminal.screen();
        std::string screen = terminal.screen();
        EXPECT_EQ(shown_strips(screen), every_channel()) << screen;
        // The screen as the README shows it.
        if (&c == &cases[0])
            std::ofstream(SORVEL_TEST_OUTPUT_DIR "/mix-screen.txt") << screen;
        EXPECT_THAT(screen, HasSubstr("Microphone (mic)"));
        EXPECT_THAT(screen, HasSubstr(c.device));
        // The focus starts on the first channel, its selector on the status line.
        EXPECT_THAT(screen, HasSubstr("\n" + std::string(mic_left_selector)));
        terminal.keys("q");
        ASSERT_TRUE(terminal.shows("ended 0")) << terminal.screen();
    }
}

TEST_F(MixTest, ASelectorShowsOnlyTheChannelsUnderIt) {
    struct Case {
        const char *selector;
        std::vector<std::string> strips;
    };
    // The selectors name a connection, a whole device and a single channel; the strips must match
    // exactly, so one too many fails as well.
    const Case cases[] = {
        {"dsp/out:line", {"analog/balanced/left 3", "analog/balanced/right 3"}},
        {"amp", {"analog/unbalanced/mono -12", "analog/bridged/main 12"}},
        {"dsp/in:mic/digital/aes3/right", {"digital/aes3/right 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selector);
        terminal.type("clear");
        terminal.start_sorvelctl(std::string("mix ") + c.selector);
        ASSERT_TRUE(terminal.shows("Audio mixer")) << terminal.screen();
        EXPECT_EQ(shown_strips(terminal.screen()), c.strips) << terminal.screen();
        terminal.keys("q");
        ASSERT_TRUE(terminal.shows("ended 0")) << terminal.screen();
    }
    // A selector that names nothing fails before the screen is taken.
    terminal.type("clear");
    terminal.start_sorvelctl("mix dsp/in:nothing");
    ASSERT_TRUE(terminal.shows("ended 1")) << terminal.screen();
    EXPECT_THAT(terminal.screen(), HasSubstr("sorvelctl: "));
    EXPECT_FALSE(terminal.alternate_screen());
}

TEST_F(MixTest, KeysWriteTheServiceAndUndoPutsItBack) {
    terminal.start_sorvelctl("mix");
    ASSERT_TRUE(terminal.shows(mic_left_selector));
    struct Step {
        const char *key;
        int32_t gain; // of the microphone's left channel on the service afterwards
    };
    // From -6, "+" gives -5, PageUp adds ten for 5, and "-" gives 4. The first undo returns to 5,
    // the second takes back PageUp and returns to -5. Each step builds on the one before, so their
    // order matters.
    const Step steps[] = {{"+", -5}, {"PageUp", 5}, {"-", 4}, {"u", 5}, {"u", -5}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.key);
        terminal.keys(step.key);
        EXPECT_TRUE(eventually([&] { return service_gain() == step.gain; })) << service_gain();
        EXPECT_TRUE(eventually([&] { return first_gain(terminal.screen()) == step.gain; }))
            << terminal.screen();
    }

    terminal.keys("m");
    EXPECT_TRUE(eventually([&] {
        return first_strip(terminal.screen()).find("MUTED") != std::string::npos;
    })) << terminal.screen();
    device_list devices = device_list::read();
    EXPECT_TRUE(*channel_at(devices, "dsp", false, "mic", "analog", "balanced", "left")->mute);
}

TEST_F(MixTest, ARefusedWriteShowsTheRefusalAndTheServicesValue) {
    sim->refuse_write(mic_left, "com.velk.AudioChannel", "Gain",
                      "org.freedesktop.DBus.Error.AccessDenied", "the gain is locked");
    terminal.start_sorvelctl("mix");
    ASSERT_TRUE(terminal.shows(mic_left_selector));
    terminal.keys("+");
    ASSERT_TRUE(terminal.shows("the gain is locked")) << terminal.screen();
    std::string screen = terminal.screen();
    EXPECT_THAT(screen, HasSubstr("refused"));
    // The "+" asked for -5; both the view and the service must stand at -6 again.
    EXPECT_EQ(first_gain(screen), -6) << screen;
    EXPECT_EQ(service_gain(), -6);
}

TEST_F(MixTest, AnotherClientsChangeAppears) {
    terminal.start_sorvelctl("mix");
    ASSERT_TRUE(terminal.shows(mic_left_selector));
    Outcome set = run({"set", mic_left_selector, "gain=9", "mute=true"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(eventually([&] {
        std::string line = first_strip(terminal.screen());
        return first_gain(terminal.screen()) == 9 && line.find("MUTED") != std::string::npos;
    })) << terminal.screen();
}

TEST_F(MixTest, AResizedTerminalStaysReadable) {
    terminal.start_sorvelctl("mix");
    ASSERT_TRUE(terminal.shows(mic_left_selector));
    terminal.resize(60, 20);
    // A capture can fall into the middle of a redraw, so the new height, the title and the status
    // line must all be there in one capture.
    ASSERT_TRUE(eventually([&] {
        std::string screen = terminal.screen();
        return lines_of(screen).size() == 20 && screen.find("Audio mixer") != std::string::npos &&
               screen.find(mic_left_selector) != std::string::npos;
    })) << terminal.screen();
    std::string screen = terminal.screen();
    // size() counts bytes, so a character outside ASCII counts more than once against the 60
    // columns.
    for (const std::string &line : lines_of(screen))
        EXPECT_LE(line.size(), 60u) << line;
    EXPECT_EQ(shown_strips(screen), every_channel()) << screen;
}

// However the view ends, the shell gets its terminal back.
TEST_F(MixTest, EveryEndingRestoresTheTerminal) {
    struct Case {
        const char *name;
        std::function<void(Terminal &, pid_t)> end;
        const char *ended; // what the shell prints after it
        const char *error; // the line sorvelctl leaves, or ""
    };
    // The case that removes the simulator has to stay last: it leaves the fixture without a
    // service, and a later round would have nothing to show.
    std::vector<Case> cases = {
        {"q", [](Terminal &t, pid_t) { t.keys("q"); }, "ended 0", ""},
        {"Ctrl-C", [](Terminal &t, pid_t) { t.keys("C-c"); }, "ended 0", ""},
        {"SIGTERM", [](Terminal &, pid_t pid) { kill(pid, SIGTERM); }, "ended 0", ""},
        {"SIGHUP", [](Terminal &, pid_t pid) { kill(pid, SIGHUP); }, "ended 1", ""},
        {"the service leaves", [this](Terminal &, pid_t) { sim.reset(); }, "ended 1",
         "sorvelctl: com.velk.Sorvel left the system bus; the mix ends"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        terminal.type("clear");
        terminal.start_sorvelctl("mix");
        pid_t pid = terminal.sorvelctl_pid();
        ASSERT_TRUE(terminal.shows(mic_left_selector)) << terminal.screen();
        c.end(terminal, pid);
        // The shell prints this after sorvelctl is gone, and restored() needs that shell to take a
        // command.
        ASSERT_TRUE(terminal.shows(c.ended)) << terminal.screen();
        EXPECT_TRUE(terminal.restored()) << terminal.screen();
        if (*c.error) {
            EXPECT_THAT(terminal.screen(), HasSubstr(c.error));
        }
    }
}

TEST_F(MixTest, WorksOverSshAndEndsCleanlyWhenTheLinkDrops) {
    SshMachine machine(bus);
    Terminal remote(80, 24, machine.client_environment());
    remote.start_sorvelctl("-H " + machine.destination() + " mix");
    pid_t pid = remote.sorvelctl_pid();
    ASSERT_TRUE(remote.shows(mic_left_selector)) << remote.screen();
    EXPECT_THAT(remote.screen(), HasSubstr(machine.destination()));
    remote.keys("+");
    EXPECT_TRUE(eventually([&] { return service_gain() == -5; }));
    EXPECT_TRUE(eventually([&] { return first_gain(remote.screen()) == -5; })) << remote.screen();

    // The link's ssh killed, as a dropped connection ends it.
    std::string children =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    ASSERT_FALSE(children.empty());
    // The file lists the child pids separated by spaces and stoi() takes the first, so this counts
    // on ssh being that child. SIGKILL leaves ssh no chance to close the connection in order.
    kill(std::stoi(children), SIGKILL);
    ASSERT_TRUE(remote.shows("ended 1")) << remote.screen();
    EXPECT_TRUE(remote.restored()) << remote.screen();
    EXPECT_THAT(remote.screen(), HasSubstr("sorvelctl: " + machine.destination() + ": "));
}

TEST(MixWithoutTerminal, ExitsTwoWithOneLine) {
    Outcome result = run({"mix"});
    EXPECT_EQ(result.status, 2);
    expect_one_error_line(result);
    EXPECT_THAT(result.err, HasSubstr("terminal"));
    EXPECT_EQ(result.out, "");
}

} // namespace
} // namespace sorvel::test
