// sorvel-sim's own behaviour: document checks, writes and their faults, the
// write log, emitted signals and a clean stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "private-bus/bus_daemon.h"
#include "support/bus_fixture.h"

// Runs the simulator as a process of its own and judges it from outside: by exit status and stderr
// for input it refuses, by D-Bus calls and signals for input it serves. run_to_end() covers the
// first kind; RunningSim or the Simulator fixture starts the second on a private bus, where set(),
// gain_of() and control() act as a client. The write log and the injected faults live in the
// simulator, so tests read and reset them over the bus. SignalRecorder gathers signals while the
// client's connection is processed. In each test the bus is declared first, so that it outlives
// simulator and client.
extern char **environ;

namespace sorvel::test {
namespace {

constexpr const char *service = "com.velk.Sorvel";
constexpr const char *channel_interface = "com.velk.AudioChannel";
constexpr const char *left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
constexpr const char *mic = "/com/velk/Sorvel/dsp/in_mic";
// Tests below count on its contents, among them a gain of -6 on the microphone's left channel and
// the name "Amplifier" for the device amp.
const std::string basic = SORVEL_FIXTURES_DIR "/sim/basic.json";

// A document in a file of its own, removed with the object.
class DocumentFile {
public:
    explicit DocumentFile(const std::string &text) {
        const char *tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. The six X are the part that mkstemps()
        // replaces.
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvel-sim-doc-XXXXXX.json";
        // The 5 is the length of ".json", which stays behind the replaced part. The call writes
        // the final name into path_ itself and creates the file, so the name is taken from here
        // on.
        int fd = mkstemps(path_.data(), 5);
        if (fd < 0)
            throw std::runtime_error("mkstemps failed");
        close(fd);
        // The unnamed stream is flushed and closed at the end of this statement, so the text is
        // complete before a program opens the file.
        std::ofstream(path_) << text;
    }
    ~DocumentFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct Outcome {
    int status; // exit status, or -1 when the simulator did not exit
    std::string stderr_text;
};

// Runs the simulator, or another program, to its end (a document it refuses
// ends it at once).
Outcome run_to_end(const std::vector<std::string> &args, const char *program = SORVEL_SIM_PATH) {
    // The pointers lead into program and args, which stay alive until the spawn is done. The array
    // has to end with a null pointer.
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its stderr
    // does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    pid_t pid;
    // Returns an error number instead of setting errno. The program is taken as a path, with no
    // search through PATH.
    int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the test held this end itself, the read loop below would never see the end of the
    // output.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        throw std::runtime_error("posix_spawn failed");
    }
    Outcome outcome{-1, ""};
    char buffer[512];
    // Reading to the end before waitpid() keeps a child with much to say from blocking on a full
    // pipe. The loop ends when the child closes its stderr, so call this only for a program that
    // ends by itself; a simulator that serves its document would keep it waiting.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        outcome.stderr_text.append(buffer, n);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    // A program ended by a signal keeps the -1, which no expected exit status equals.
    if (WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    return outcome;
}

// sorvel-sim started with args on bus, ready once it owns its name.
struct RunningSim {
    RunningSim(const PrivateBus &bus, const std::vector<std::string> &args) {
        std::vector<std::string> argv{SORVEL_SIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        process.start(argv);
        bus.wait_for_owner(service, &process);
    }
    ChildProcess process;
};

// Sets a property; returns "" when the service took it, else the error name
// and message.
std::string set(sd_bus *bus, const char *path, const char *interface, const char *property,
                const Value &value) {
    sd_bus_message *raw = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw, service, path, "org.freedesktop.DBus.Properties",
                                       "Set") < 0)
        throw std::runtime_error("cannot make a Set call");
    // Takes over the message at once, so it is released even if a later step throws.
    sorvel::handles::message call(raw);
    sd_bus_message_append(raw, "ss", interface, property);
    append_variant(raw, value);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The timeout 0 stands for the default of sd-bus, not for no waiting.
    int r = sd_bus_call(bus, raw, 0, &error, nullptr);
    // Gives "NAME: MESSAGE", as in "com.example.Error.Busy: the mixer is busy". The text is copied
    // here because sd_bus_error_free() releases both strings.
    std::string result = r >= 0 ? ""
                                : std::string(error.name ? error.name : "?") + ": " +
                                      (error.message ? error.message : "");
    sd_bus_error_free(&error);
    return result;
}

// Throws when the read fails, so that a failure cannot pass for a gain of 0.
int32_t gain_of(sd_bus *bus, const char *path) {
    int32_t gain = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(bus, service, path, channel_interface, "Gain", &error, 'i',
                                        &gain);
    sd_bus_error_free(&error);
    if (r < 0)
        throw std::runtime_error("cannot read Gain");
    return gain;
}

// Calls a control method; returns "" or the error name.
template <typename... Args>
std::string control(sd_bus *bus, const char *method, const char *types, Args... args) {
    // The arguments go through a C variadic call and must fit types exactly: a C string for "s",
    // an unsigned int for "u", which is why callers write 0u. A std::string would not do.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, service, "/com/velk/SorvelSim", "com.velk.SorvelSim.Control",
                               method, &error, nullptr, types, args...);
    // Only the name is kept, unlike in set(), which adds the message.
    std::string result = r >= 0 ? "" : error.name;
    sd_bus_error_free(&error);
    return result;
}

// One line for each write, such as "left Gain=4 accepted", with only the last part of the object
// path. A string value appears in quotes, so a number sent as text can be told from a number.
std::vector<std::string> shown(const std::vector<SimWrite> &writes) {
    std::vector<std::string> lines;
    for (const SimWrite &write : writes) {
        lines.push_back(write.path.substr(write.path.rfind('/') + 1) + " " + write.property + "=" +
                        describe(write.value) + (write.accepted ? " accepted" : " refused"));
    }
    return lines;
}

// ---- document checks -----------------------------------------------------

struct BadDocument {
    const char *name;
    const char *text;
    const char *problem; // part of the one line on stderr
};

// GoogleTest finds this by the type's namespace and prints the case name where it would otherwise
// print the raw bytes of the struct.
void PrintTo(const BadDocument &c, std::ostream *os) { *os << c.name; }

#define DEVICE(ID, PATH)                                                                           \
    "{\"id\":\"" ID                                                                                \
    "\",\"name\":\"N\",\"enabled\":true,\"inputs\":[],\"outputs\":[],\"object_path\":\"" PATH      \
    "\"}"

class RefusedDocument : public ::testing::TestWithParam<BadDocument> {};

// The prefix must stand at position 0, while the problem may be found anywhere, so a case needs to
// give only the telling part of the message.
TEST_P(RefusedDocument, ExitsWithOneLineNamingTheFileAndTheFault) {
    DocumentFile file(GetParam().text);
    Outcome outcome = run_to_end({file.path()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stderr_text.find("sorvel-sim: " + file.path()), 0u) << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find(GetParam().problem), std::string::npos)
        << outcome.stderr_text;
    // Needed for the next check: for an empty text, find() gives npos and size() - 1 wraps around
    // to the same value, so the two would be equal.
    ASSERT_FALSE(outcome.stderr_text.empty());
    // The first newline is also the last character, so the output is exactly one line.
    EXPECT_EQ(outcome.stderr_text.find('\n'), outcome.stderr_text.size() - 1)
        << outcome.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDocument,
    ::testing::Values(
        BadDocument{"SyntaxError", "{\"devices\": [\n  1,, 2]}", ":2:5: invalid JSON"},
        BadDocument{"DuplicateKey", "{\"devices\": [], \"devices\": []}",
                    ":1:25: the key \"devices\" appears twice in one object"},
        BadDocument{"NotAnObject", "[]",
                    ": it holds no device list (expected {\"devices\": [...]})"},
        BadDocument{"NoDevices", "{}", ": it holds no device list (expected {\"devices\": [...]})"},
        BadDocument{"UnknownTopLevelKey", "{\"devices\": [], \"capabilites\": []}",
                    "unknown key \"capabilites\""},
        BadDocument{"DeviceTheReaderRejects",
                    "{\"devices\": [" DEVICE(
                        "a", "/com/velk/Sorvel/a") ", {\"id\": \"b\", \"name\": \"B\"}]}",
                    ": devices[1]: \"enabled\" is missing\n"},
        BadDocument{
            "InvalidObjectPath", "{\"devices\": [" DEVICE("a", "/com/velk/Sorvel/a/") "]}",
            "object_path \"/com/velk/Sorvel/a/\" of device \"a\" is not a valid D-Bus object path"},
        BadDocument{"ObjectOutsideTheRoot", "{\"devices\": [" DEVICE("a", "/com/velk/SorvelX") "]}",
                    "is not below /com/velk/Sorvel"},
        BadDocument{"TwoDevicesOnOnePath",
                    "{\"devices\": [" DEVICE("a", "/com/velk/Sorvel/a") "," DEVICE(
                        "b", "/com/velk/Sorvel/a") "]}",
                    "device \"a\" and device \"b\" share the object path \"/com/velk/Sorvel/a\""},
        BadDocument{
            "TwoDevicesWithOneId",
            "{\"devices\": [" DEVICE("a", "/com/velk/Sorvel/a") "," DEVICE(
                "a", "/com/velk/Sorvel/b") "]}",
            "devices[1] has the id \"a\" of devices[0]; a write by id reaches only the first"},
        BadDocument{
            "TwoInputsWithOneId",
            "{\"devices\": [{\"id\":\"a\",\"name\":\"A\",\"enabled\":true,\"outputs\":[],"
            "\"object_path\":\"/com/velk/Sorvel/a\",\"inputs\":["
            "{\"id\":\"i\",\"name\":\"I\",\"enabled\":true,\"connection_type_selected\":\"t\","
            "\"connection_types\":[],\"object_path\":\"/com/velk/Sorvel/a/i\","
            "\"parent_path\":\"/com/velk/Sorvel/a\"},"
            "{\"id\":\"i\",\"name\":\"J\",\"enabled\":true,\"connection_type_selected\":\"t\","
            "\"connection_types\":[],\"object_path\":\"/com/velk/Sorvel/a/j\","
            "\"parent_path\":\"/com/velk/Sorvel/a\"}"
            "]}]}",
            "devices[0].inputs[1] has the id \"i\" of devices[0].inputs[0]"},
        BadDocument{"ControlCharactersAreEscaped",
                    "{\"devices\": [" DEVICE("a\\u001b[2J", "/com/velk/Sorvel/a/") "]}",
                    "of device \"a\\x1b[2J\" is not a valid D-Bus object path"},
        BadDocument{
            "InvalidParentPath",
            "{\"devices\": [{\"id\":\"a\",\"name\":\"A\",\"enabled\":true,\"outputs\":[],"
            "\"object_path\":\"/com/velk/Sorvel/a\",\"inputs\":[{\"id\":\"i\",\"name\":\"I\","
            "\"enabled\":true,\"connection_type_selected\":\"t\",\"connection_types\":[],"
            "\"object_path\":\"/com/velk/Sorvel/a/i\",\"parent_path\":\"a\"}]}]}",
            "parent_path \"a\" of input connection \"i\" is not a valid D-Bus object path"},
        // sd-bus puts no Unicode noncharacter into a message: the reply could not be built.
        BadDocument{"NoncharacterInAName",
                    "{\"devices\": [{\"id\":\"a\",\"name\":\"Main\\uffff\",\"enabled\":true,"
                    "\"inputs\":[],\"outputs\":[],\"object_path\":\"/com/velk/Sorvel/a\"}]}",
                    "name \"Main\xef\xbf\xbf\" of device \"a\" holds a Unicode noncharacter, which"
                    " the bus does not carry"},
        BadDocument{
            "NoncharacterInASelection",
            "{\"devices\": [{\"id\":\"a\",\"name\":\"A\",\"enabled\":true,\"outputs\":[],"
            "\"object_path\":\"/com/velk/Sorvel/a\",\"inputs\":[{\"id\":\"i\",\"name\":\"I\","
            "\"enabled\":true,\"connection_type_selected\":\"\\ufdd0\",\"connection_types\":[],"
            "\"object_path\":\"/com/velk/Sorvel/a/i\",\"parent_path\":\"/com/velk/Sorvel/a\"}]}]}",
            "connection_type_selected \"\xef\xb7\x90\" of input connection \"i\" holds a Unicode"
            " noncharacter"},
        BadDocument{"NoncharacterInACapability",
                    "{\"devices\": [], \"capabilities\": [{\"id\": \"a\", \"inputs\": [{\"id\": "
                    "\"i\", \"connection_types\": [{\"id\": \"t\", \"signaling_types\": [{\"id\": "
                    "\"s\", \"str_list\": [\"ok\", \"x\\ufffe\"]}]}]}]}]}",
                    "capabilities[0].inputs[0].connection_types[0].signaling_types[0].str_list[1]"
                    " holds a Unicode noncharacter, which the bus does not carry"},
        BadDocument{"CapabilitiesNotAnArray", "{\"devices\": [], \"capabilities\": {}}",
                    "capabilities must be an array"},
        BadDocument{
            "CapabilityIntegerOutOfRange",
            "{\"devices\": [], \"capabilities\": [{\"id\": \"a\", \"outputs\": [{\"id\": \"o\", "
            "\"connection_types\": [{\"id\": \"t\", \"signaling_types\": [{\"id\": \"s\", "
            "\"int_list\": [1, 2147483648]}]}]}]}]}",
            "capabilities[0].outputs[0].connection_types[0].signaling_types[0].int_list[1] must be "
            "a "
            "32-bit signed integer"},
        BadDocument{"CapabilityUnknownKey",
                    "{\"devices\": [], \"capabilities\": [{\"id\": \"a\", \"input\": []}]}",
                    "unknown key \"input\" in capabilities[0]"},
        BadDocument{"CapabilityWithoutId",
                    "{\"devices\": [], \"capabilities\": [{\"inputs\": []}]}",
                    "capabilities[0]: \"id\" must be a string"}),
    [](const ::testing::TestParamInfo<BadDocument> &test) { return std::string(test.param.name); });

// The place and reason of the one line in which sorvelctl or the simulator
// refuses file, in one form for both: "PLACE: REASON", or "LINE:COLUMN:
// invalid JSON: TEXT" for a file that is no JSON document; the whole text
// when it is no such line.
std::string refusal_of(const std::string &text, const std::string &file) {
    // Text that is empty or has more than one line comes back whole, so the comparison fails and
    // shows all of it.
    if (text.empty() || text.find('\n') != text.size() - 1)
        return text;
    const std::string line = text.substr(0, text.size() - 1);
    std::string rest;
    // Tests for a prefix and leaves what follows it in rest. A miss empties rest, so it may be
    // used only right after a true result.
    auto after = [&](const std::string &prefix) {
        bool found = line.rfind(prefix, 0) == 0;
        rest = found ? line.substr(prefix.size()) : "";
        return found;
    };
    // The prefix with a space after the colon must be tried before the one without, which would
    // match as well and leave a space in front of the reason. The short one serves syntax errors,
    // where "FILE:2:5: invalid JSON" yields "2:5: invalid JSON".
    if (after("sorvelctl: " + file + " is not a device document: ") ||
        after("sorvel-sim: " + file + ": ") || after("sorvel-sim: " + file + ":"))
        return rest;
    // text_start begins at 0 because sscanf() does not count %n in its result; it stays 0 when the
    // text after the column does not match, and the condition below notices that.
    int line_number, column, text_start = 0;
    if (after("sorvelctl: invalid JSON in " + file + " at line ") &&
        std::sscanf(rest.c_str(), "%d, column %d: %n", &line_number, &column, &text_start) == 2 &&
        text_start > 0)
        return std::to_string(line_number) + ":" + std::to_string(column) +
               ": invalid JSON: " + rest.substr(text_start);
    return text;
}

// sorvelctl and the simulator refuse each document that the JSON reader's
// cases refuse (fixtures/json/read) with the same reason and place. The
// simulator serves an empty list, and so names a missing list where
// sorvelctl names a missing device.
TEST(SimulatorDocument, RefusesEachReaderCaseAsSorvelctlDoes) {
    const std::string no_list = "it holds no device list (expected {\"devices\": [...]})";
    // The simulator's reason where it differs; "" where it serves the document.
    const std::map<std::string, std::string> simulator_differs = {
        {"devices_empty", ""},
        {"devices_not_array", no_list},
        {"no_devices_key", no_list},
        {"top_level_array", no_list},
    };
    const std::filesystem::path cases =
        std::filesystem::path(SORVEL_FIXTURES_DIR) / "json" / "read";
    // A case counts as a refusal when its folder has an entry named "fails"; the others are passed
    // over.
    for (const auto &entry : std::filesystem::directory_iterator(cases)) {
        if (!std::filesystem::exists(entry.path() / "fails"))
            continue;
        const std::string name = entry.path().filename().string();
        const std::string file = (entry.path() / "input.json").string();
        SCOPED_TRACE(name);
        Outcome sorvelctl = run_to_end({"apply", file}, SORVELCTL_PATH);
        EXPECT_EQ(sorvelctl.status, 1);
        const std::string reason = refusal_of(sorvelctl.stderr_text, file);
        auto differs = simulator_differs.find(name);
        // The simulator would serve this document and not exit, so run_to_end() would not return.
        // The check of sorvelctl above has still been made.
        if (differs != simulator_differs.end() && differs->second.empty())
            continue;
        Outcome simulator = run_to_end({file});
        EXPECT_EQ(simulator.status, 1);
        // Where the map has no entry, the reason sorvelctl gave is what the simulator must say.
        EXPECT_EQ(refusal_of(simulator.stderr_text, file),
                  differs != simulator_differs.end() ? differs->second : reason)
            << "sorvelctl: " << sorvelctl.stderr_text;
    }
}

TEST(SimulatorDocument, FileThatHoldsNoDocumentExitsWithWhatItIs) {
    // Reading /dev/zero would not come to an end, so its kind has to be found out before its
    // content is read. In the last case a part of the path before the file name is no directory.
    // The whole of stderr is compared.
    const std::pair<const char *, const char *> cases[] = {
        {"/nonexistent/sorvel.json", "no such file or directory"},
        {"/", "is a directory"},
        {"/dev/zero", "is a device, not a regular file"},
        {"/dev/null/sorvel.json", "not a directory"},
    };
    for (const auto &[file, reason] : cases) {
        Outcome outcome = run_to_end({file});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.stderr_text, std::string("sorvel-sim: ") + file + ": " + reason + "\n");
    }
}

// A document of one device whose name has name_bytes bytes, plus extra
// devices ("a1", "a2", ...) with names of extra_bytes each.
std::string document_with_names(size_t name_bytes, int extra = 0, size_t extra_bytes = 0) {
    // The id also becomes the last part of the object path, so it must hold only characters that a
    // D-Bus path allows. The name is a run of one letter and needs no JSON escapes.
    auto device = [](const std::string &id, size_t bytes) {
        return "{\"id\":\"" + id + "\",\"name\":\"" + std::string(bytes, 'n') +
               "\",\"enabled\":true,\"inputs\":[],\"outputs\":[],\"object_path\":\"/com/velk/"
               "Sorvel/" +
               id + "\"}";
    };
    std::string text = "{\"devices\": [" + device("a", name_bytes);
    for (int i = 1; i <= extra; ++i)
        text += "," + device("a" + std::to_string(i), extra_bytes);
    return text + "]}";
}

constexpr size_t bus_limit = 32 * 1024 * 1024; // dbus-daemon's default max_message_size

TEST(SimulatorDocument, ReplyTooLargeForTheBusIsRefusedNamingTheLargestPart) {
    PrivateBus bus;
    // The first name is 33554432 - 4096 = 33550336 bytes long, as much as a whole reply may carry.
    // The other values of its object add 132 bytes and the list around it 8 more, so the reply is
    // 140 bytes too large. In the second case 40 names of 1 MiB pass 32 MiB together, and the
    // expected text stops inside the path because the large devices have equal names. The third
    // case fills the other reply, that of the capabilities.
    const std::pair<std::string, std::string> cases[] = {
        {document_with_names(bus_limit - 4096),
         "the reply to GetManagedObjects would take 33550476 bytes, more than the 33550336 a reply "
         "may carry on the "
         "bus (33554432 per message, less room for its header); the largest object in it is "
         "\"/com/velk/Sorvel/a\" (33550468 bytes)"},
        // No value is large; all of them together are.
        {document_with_names(10, 40, 1024 * 1024),
         "the largest object in it is \"/com/velk/Sorvel/a"},
        {"{\"devices\": [], \"capabilities\": [{\"id\": \"dsp\", \"inputs\": [{\"id\": \"" +
             std::string(bus_limit, 'i') + "\"}]}]}",
         "the reply to GetDevicesCapabilities would take "},
    };
    for (const auto &[text, problem] : cases) {
        DocumentFile file(text);
        Outcome outcome = run_to_end({file.path()});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.stderr_text.find("sorvel-sim: " + file.path() + ": the reply to "), 0u)
            << outcome.stderr_text.substr(0, 300);
        EXPECT_NE(outcome.stderr_text.find(problem), std::string::npos)
            << outcome.stderr_text.substr(0, 300);
    }
}

TEST(SimulatorDocument, ReplyJustWithinTheBusLimitIsServed) {
    PrivateBus bus;
    // The name stays 1024 bytes below what a reply may carry. By the numbers of the test above,
    // the rest of the reply takes about 140 bytes, so it fits.
    const size_t name_bytes = bus_limit - 4096 - 1024;
    DocumentFile file(document_with_names(name_bytes));
    RunningSim sim(bus, {file.path()});
    sorvel::bus client = open_bus(bus.address());
    // The whole object list, which the daemon would refuse to pass on were it too large.
    sorvel::device_list devices = sorvel::device_list::read(client.get());
    ASSERT_TRUE(devices);
    // Comparing the full length shows that the name came through without being cut.
    EXPECT_EQ(std::strlen(devices.find("a")->name), name_bytes);
    EXPECT_TRUE(sim.process.running());
}

TEST(SimulatorDocument, EmptyDeviceListPublishesNoObjectAndNoCapability) {
    PrivateBus bus;
    DocumentFile file("{\"devices\": []}");
    RunningSim sim(bus, {file.path()});
    sorvel::bus client = open_bus(bus.address());

    sd_bus_message *raw = nullptr;
    ASSERT_GE(sd_bus_call_method(client.get(), service, "/com/velk/Sorvel",
                                 "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                                 &raw, ""),
              0);
    // From here objects owns the reply, so raw is free to take the second reply further down.
    sorvel::handles::message objects(raw);
    ASSERT_GT(sd_bus_message_enter_container(raw, 'a', "{oa{sa{sv}}}"), 0);
    // Straight after entering the array its end is reached, so it holds no element.
    EXPECT_GT(sd_bus_message_at_end(raw, false), 0);

    ASSERT_GE(sd_bus_call_method(client.get(), service, "/com/velk/Sorvel/Device",
                                 "com.velk.Sorvel.Devices", "GetDevicesCapabilities", nullptr, &raw,
                                 ""),
              0);
    sorvel::handles::message caps(raw);
    // Checked although the list is empty: the signature still has to state the full element type,
    // or a client could not read the reply by it.
    EXPECT_STREQ(sd_bus_message_get_signature(raw, true), "a(sa(sa(sa(sasai)))a(sa(sa(sasai))))");
    ASSERT_GT(sd_bus_message_enter_container(raw, 'a', "(sa(sa(sa(sasai)))a(sa(sa(sasai))))"), 0);
    EXPECT_GT(sd_bus_message_at_end(raw, false), 0);
}

TEST(SimulatorDocument, InputAndOutputOnOnePathShareOneObject) {
    PrivateBus bus;
    // The same text serves as an input and as an output, so both name one object path.
    const char *connection =
        "\"id\":\"c\",\"name\":\"C\",\"enabled\":true,\"connection_type_selected\":\"t\","
        "\"connection_types\":[],\"object_path\":\"/com/velk/Sorvel/d/c\","
        "\"parent_path\":\"/com/velk/Sorvel/d\"";
    DocumentFile file(std::string("{\"devices\": [{\"id\":\"d\",\"name\":\"D\",\"enabled\":true,") +
                      "\"inputs\":[{" + connection + "}],\"outputs\":[{" + connection + "}]," +
                      "\"object_path\":\"/com/velk/Sorvel/d\"}]}");
    RunningSim sim(bus, {file.path()});
    sorvel::bus client = open_bus(bus.address());
    // Both interfaces must answer on the one path; an object registered for only one of them would
    // fail in the other round.
    for (const char *interface :
         {"com.velk.AudioInputConnection", "com.velk.AudioOutputConnection"}) {
        char *id = nullptr;
        // sd-bus allocates the string and leaves it to the caller to free. On failure id stays
        // null, which EXPECT_STREQ and free() both accept.
        EXPECT_GE(sd_bus_get_property_string(client.get(), service, "/com/velk/Sorvel/d/c",
                                             interface, "Id", nullptr, &id),
                  0)
            << interface;
        EXPECT_STREQ(id, "c");
        free(id);
    }
}

// ---- writes --------------------------------------------------------------

class SimulatorWrites : public ::testing::Test {
protected:
    // The order of declaration matters: the simulator and the client both need the bus, and are
    // destroyed before it. Each test gets a new simulator and so starts with an empty log and the
    // values of the document.
    PrivateBus bus_;
    Simulator sim_{bus_, "basic.json"};
    sorvel::bus client_ = open_bus(bus_.address());
};

TEST_F(SimulatorWrites, LogsEveryWriteAsSentWithItsOutcome) {
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{4}), "");
    // The three refusals differ in kind: a string where the gain is an integer, a property that
    // may not be set, and one that the interface does not have.
    EXPECT_NE(set(client_.get(), left, channel_interface, "Gain", std::string("5")), "");
    EXPECT_NE(set(client_.get(), left, channel_interface, "Id", std::string("x")), "");
    EXPECT_NE(set(client_.get(), left, channel_interface, "Volume", int32_t{1}), "");
    EXPECT_EQ(set(client_.get(), mic, "com.velk.AudioInputConnection", "ConnectionTypeSelected",
                  std::string("optical")),
              "org.freedesktop.DBus.Error.InvalidArgs: /com/velk/Sorvel/dsp/in_mic: nothing with "
              "ID \"optical\" to "
              "select for ConnectionTypeSelected");
    EXPECT_EQ(set(client_.get(), mic, "com.velk.AudioInputConnection", "ConnectionTypeSelected",
                  std::string("digital")),
              "");
    // The refused "5" has left the gain at 4.
    EXPECT_EQ(gain_of(client_.get(), left), 4);
    // Refused writes stand in the log too, with the value and type that were sent and in the order
    // of sending.
    EXPECT_EQ(shown(sim_.writes()), (std::vector<std::string>{
                                        "left Gain=4 accepted",
                                        "left Gain=\"5\" refused",
                                        "left Id=\"x\" refused",
                                        "left Volume=1 refused",
                                        "in_mic ConnectionTypeSelected=\"optical\" refused",
                                        "in_mic ConnectionTypeSelected=\"digital\" accepted",
                                    }));
    sim_.clear_writes();
    EXPECT_EQ(shown(sim_.writes()), std::vector<std::string>{});
}

TEST_F(SimulatorWrites, RefusalAnswersMatchingWritesUntilCleared) {
    // An empty path matches objects of any path, so the write to the left channel is caught
    // without being named.
    sim_.refuse_write("", channel_interface, "Gain", "com.example.Error.Busy", "the mixer is busy");
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{7}),
              "com.example.Error.Busy: the mixer is busy");
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Mute", true), "");
    // The refused 7 was not stored; the value is still that of the document.
    EXPECT_EQ(gain_of(client_.get(), left), -6);
    // Drops the refusal but not the log, which the list at the end shows with the refused write in
    // it.
    sim_.clear_faults();
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{7}), "");
    EXPECT_EQ(shown(sim_.writes()),
              (std::vector<std::string>{"left Gain=7 refused", "left Mute=true accepted",
                                        "left Gain=7 accepted"}));
}

TEST_F(SimulatorWrites, FailWriteAnswersTheNthWriteOnce) {
    // Writes are counted from 1, so the first one passes. The fault is used up when it strikes:
    // the third write is taken and its value stays.
    sim_.fail_write(2, "org.freedesktop.DBus.Error.IOError", "second write lost");
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{1}), "");
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{2}),
              "org.freedesktop.DBus.Error.IOError: second write lost");
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{3}), "");
    EXPECT_EQ(gain_of(client_.get(), left), 3);
}

uint64_t dropped_writes(sd_bus *bus) {
    uint64_t dropped = 0;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus, service, "/com/velk/SorvelSim", "com.velk.SorvelSim.Control",
                               "GetDroppedWrites", nullptr, &reply, "");
    // The reply is read only if the call went well; r then carries the failure of either step to
    // the check below.
    if (r >= 0)
        r = sd_bus_message_read(reply, "t", &dropped);
    // Stands before the throw so that the reply is released on both ways out, and accepts the null
    // left by a failed call.
    sd_bus_message_unref(reply);
    if (r < 0)
        throw std::runtime_error("cannot read the dropped writes");
    return dropped;
}

TEST_F(SimulatorWrites, WriteLogKeepsTheMostRecentTenThousand) {
    // Three more than the log keeps. The gains run from 0 to 10002, so 0, 1 and 2 fall out, the
    // oldest entry left is 3 and the newest 10002.
    const int32_t total = 10003;
    for (int32_t gain = 0; gain < total; ++gain) {
        sd_bus_message *raw = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(client_.get(), &raw, service, left,
                                                 "org.freedesktop.DBus.Properties", "Set"),
                  0);
        sorvel::handles::message call(raw);
        sd_bus_message_append(raw, "ss", channel_interface, "Gain");
        append_variant(raw, gain);
        // The simulator sends no answer to such a call, so a refusal would not be seen here; the
        // gain read after the loop shows that the last write was taken.
        sd_bus_message_set_expect_reply(raw, false); // no round trip for each
        ASSERT_GE(sd_bus_send(client_.get(), raw, nullptr), 0);
    }
    // Messages of one sender arrive in order: once this is answered, all were taken.
    EXPECT_EQ(gain_of(client_.get(), left), total - 1);

    std::vector<SimWrite> writes = sim_.writes();
    ASSERT_EQ(writes.size(), 10000u);
    EXPECT_EQ(writes.front().value, Value{int32_t{3}});
    EXPECT_EQ(writes.back().value, Value{total - 1});
    EXPECT_EQ(dropped_writes(client_.get()), 3u);
    sim_.clear_writes();
    // Clearing the log also sets the count of dropped writes back.
    EXPECT_EQ(dropped_writes(client_.get()), 0u);
}

TEST_F(SimulatorWrites, WriteLogOfLargeValuesStaysWithinOneBusMessage) {
    // Each value is a little over 1 MiB and starts with its number, so the newest can be told from
    // the others.
    const std::string megabyte(1024 * 1024, 'x');
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(set(client_.get(), mic, "com.velk.AudioInputConnection", "Name",
                      std::to_string(i) + megabyte),
                  "");
    std::vector<SimWrite> writes = sim_.writes(); // the reply itself fits
    uint64_t dropped = dropped_writes(client_.get());
    // Each write is either still in the log or counted as dropped; none is lost without a trace.
    EXPECT_EQ(writes.size() + dropped, 20u);
    // Twenty writes are far below the ten thousand of the test above, so here the size of the
    // values sets the limit. The range leaves room for the exact point at which old entries go.
    EXPECT_GE(writes.size(), 14u);
    EXPECT_LE(writes.size(), 16u);
    ASSERT_FALSE(writes.empty());
    // The oldest entries are the ones dropped, so the last write must be there.
    EXPECT_EQ(writes.back().value, Value{"19" + megabyte});
}

TEST_F(SimulatorWrites, TextThatWouldMakeTheObjectListTooLargeForTheBusIsRefused) {
    // One name of 20 MiB fits into a message of 32 MiB, two of them do not. So the first write is
    // taken, and the second is refused although its value is no larger.
    const std::string name(20 * 1024 * 1024, 'n');
    EXPECT_EQ(set(client_.get(), "/com/velk/Sorvel/dsp", "com.velk.AudioDevice", "Name", name), "");
    EXPECT_THAT(set(client_.get(), "/com/velk/Sorvel/amp", "com.velk.AudioDevice", "Name", name),
                ::testing::StartsWith(
                    "org.freedesktop.DBus.Error.LimitsExceeded: the value would make the reply to "
                    "GetManagedObjects "));
    sorvel::device_list devices =
        sorvel::device_list::read(client_.get()); // the simulator is still on the bus
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices.find("dsp")->name, name);
    // The refused name has not replaced the old one, and the list can still be sent.
    EXPECT_STREQ(devices.find("amp")->name, "Amplifier");
}

TEST_F(SimulatorWrites, BadFaultRequestsAreInvalidArgs) {
    const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs";
    // The arguments are path, interface, property, error name and message. Each call spoils a
    // single one and leaves the others valid; the empty strings before the error name are allowed
    // and match without restriction.
    EXPECT_EQ(control(client_.get(), "RefuseWrite", "sssss", "no/path", "", "", "a.b", ""),
              invalid);
    EXPECT_EQ(control(client_.get(), "RefuseWrite", "sssss", "", "bad interface", "", "a.b", ""),
              invalid);
    EXPECT_EQ(control(client_.get(), "RefuseWrite", "sssss", "", "", "Bad.Name", "a.b", ""),
              invalid);
    EXPECT_EQ(control(client_.get(), "RefuseWrite", "sssss", "", "", "", "NotAnErrorName", ""),
              invalid);
    // Writes are counted from 1, so there is no write 0 to fail.
    EXPECT_EQ(control(client_.get(), "FailWrite", "uss", 0u, "a.b", ""), invalid);
    EXPECT_EQ(control(client_.get(), "FailWrite", "uss", 1u, "", ""), invalid);
    // A request that was turned down must not leave a fault behind, so an ordinary write still
    // passes.
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{1}), "");
}

TEST(SimulatorCommandLine, RefuseAndFailWriteOptionsInjectFaults) {
    PrivateBus bus;
    // The option takes PATH:INTERFACE.PROPERTY. The refused write of Mute counts as the first
    // write, which makes the Gain of 1 the second and so the one that fails; the Gain of 2 passes.
    RunningSim sim(bus, {"--refuse", std::string(left) + ":com.velk.AudioChannel.Mute",
                         "--fail-write", "2", basic});
    sorvel::bus client = open_bus(bus.address());
    EXPECT_EQ(set(client.get(), left, channel_interface, "Mute", true),
              "org.freedesktop.DBus.Error.AccessDenied: Writing Mute is refused");
    // 34 is the length of the expected name with its colon, so the message after it is left open.
    EXPECT_EQ(set(client.get(), left, channel_interface, "Gain", int32_t{1}).substr(0, 34),
              "org.freedesktop.DBus.Error.Failed:");
    EXPECT_EQ(set(client.get(), left, channel_interface, "Gain", int32_t{2}), "");
}

TEST(SimulatorCommandLine, CapsFileThatIsNotACapabilityListIsRefusedNamingThePlace) {
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"{\"capabilities\": []}",
         ": the capabilities must be a JSON array, as sorvelctl caps prints them\n"},
        {"[{\"id\": \"a\", \"inputs\": [{\"id\": 1}]}]",
         ": capabilities[0].inputs[0]: \"id\" must be a string\n"},
        {"[\n  {\"id\": \"a\",,}]", ":2:14: invalid JSON"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DocumentFile caps(c.text);
        // The document itself is valid, so the fault has to be found in the caps file, and the
        // message has to begin with that file's path.
        Outcome outcome = run_to_end({basic, "--caps", caps.path()});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.stderr_text.find("sorvel-sim: " + caps.path() + c.problem), 0u)
            << outcome.stderr_text;
    }
}

// ---- signals -------------------------------------------------------------

struct Signal {
    std::string path;
    std::string interface;
    // A list of pairs instead of a map, since order and repeated names are part of what the tests
    // compare.
    std::vector<std::pair<std::string, Value>> changed;
    std::vector<std::string> invalidated;
};

// Collects the PropertiesChanged signals that client receives.
class SignalRecorder {
public:
    explicit SignalRecorder(sd_bus *client) : client_(client) {
        // The null path takes signals from any object. The call returns once the bus has added the
        // match, so signals sent after construction are not missed. The address of this object
        // goes along as userdata, so a recorder must stay where it was made.
        if (sd_bus_match_signal(client, &slot_, service, nullptr, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", on_signal, this) < 0)
            throw std::runtime_error("cannot add the match");
    }
    // Removes the match, so that on_signal() is not called with a pointer to a recorder that is
    // gone.
    ~SignalRecorder() { sd_bus_slot_unref(slot_); }

    // Runs the client's connection, and on_signal() with it, until count signals are there. More
    // may have come by then, so a test that wants an exact number checks the size as well.
    bool wait_for(size_t count) {
        return process_until(client_, [&] { return signals.size() >= count; });
    }
    std::vector<Signal> signals;

private:
    static int on_signal(sd_bus_message *message, void *userdata, sd_bus_error *) {
        Signal signal{sd_bus_message_get_path(message), "", {}, {}};
        // sd-bus hands out strings that point into the message, so each is copied into a
        // std::string before the callback returns.
        const char *text;
        sd_bus_message_read_basic(message, 's', &text);
        signal.interface = text;
        // The body is the interface name, a dictionary of changed values and a list of invalidated
        // names. It can be read only in this order, and each container has to be left before the
        // next one is entered.
        sd_bus_message_enter_container(message, 'a', "{sv}");
        // Entering returns 0 at the end of the array, which ends the loop.
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            sd_bus_message_read_basic(message, 's', &text);
            std::string name = text;
            signal.changed.emplace_back(name, read_variant(message));
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        sd_bus_message_enter_container(message, 'a', "s");
        while (sd_bus_message_read_basic(message, 's', &text) > 0)
            signal.invalidated.push_back(text);
        static_cast<SignalRecorder *>(userdata)->signals.push_back(std::move(signal));
        // Zero lets other handlers of the connection see the message too.
        return 0;
    }

    sd_bus *client_;
    sd_bus_slot *slot_ = nullptr;
};

TEST_F(SimulatorWrites, AcceptedWritesAnnounceTheNewValueRefusedOnesNothing) {
    SignalRecorder recorder(client_.get());
    sim_.refuse_write(left, "", "Mute", "com.example.Error.No", "");
    EXPECT_NE(set(client_.get(), left, channel_interface, "Mute", true), "");
    EXPECT_EQ(set(client_.get(), left, channel_interface, "Gain", int32_t{-1}), "");
    ASSERT_TRUE(recorder.wait_for(1));
    // The refused write was sent first, and messages of one sender keep their order. A signal for
    // it would therefore have come before that of the Gain and would stand in the list now.
    ASSERT_EQ(recorder.signals.size(), 1u);
    EXPECT_EQ(recorder.signals[0].path, left);
    EXPECT_EQ(recorder.signals[0].interface, channel_interface);
    EXPECT_EQ(recorder.signals[0].changed,
              (std::vector<std::pair<std::string, Value>>{{"Gain", int32_t{-1}}}));
}

TEST_F(SimulatorWrites, EmitPropertiesChangedSendsExactlyTheBodyGiven) {
    SignalRecorder recorder(client_.get());
    // A string and an unsigned integer for Gain, and Gain twice: the simulator has to pass the
    // body on without holding it against its own objects.
    const std::vector<std::pair<std::string, Value>> changed{
        {"Gain", std::string("loud")}, {"Mute", true}, {"Gain", uint32_t{3}}};
    // No object has this path; the signal is sent all the same.
    sim_.emit_properties_changed("/com/velk/Sorvel/nowhere", "com.example.Any", changed,
                                 {"Name", "Id"});
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.signals[0].path, "/com/velk/Sorvel/nowhere");
    EXPECT_EQ(recorder.signals[0].interface, "com.example.Any");
    EXPECT_EQ(recorder.signals[0].changed, changed);
    EXPECT_EQ(recorder.signals[0].invalidated, (std::vector<std::string>{"Name", "Id"}));
    // Announcing a value does not store it.
    EXPECT_EQ(gain_of(client_.get(), left), -6);
}

// ---- stopping ------------------------------------------------------------

TEST(SimulatorStop, SigtermAfterWorkEndsWithStatusZero) {
    PrivateBus bus;
    // Only one write follows, so the fault set for the fifth is still pending when the simulator
    // stops and has to be released with the rest.
    RunningSim sim(bus, {"--fail-write", "5", basic});
    {
        // The inner block closes the client before the simulator is told to stop.
        sorvel::bus client = open_bus(bus.address());
        EXPECT_EQ(set(client.get(), left, channel_interface, "Gain", int32_t{2}), "");
        // Leaves a refusal in place as well; it is set after the write above so that it does not
        // catch it.
        EXPECT_EQ(control(client.get(), "RefuseWrite", "sssss", "", "", "", "a.b", ""), "");
    }
    int status = sim.process.stop();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0); // a leak under the sanitizers would make it non-zero
}

// Writes sent while the simulator is stopped, then SIGTERM: each one it has
// received is carried out and announced before it exits; a write held for its
// refusal is refused.
TEST(SimulatorStop, SigtermAnswersEveryWriteTakenBeforeExiting) {
    PrivateBus bus;
    RunningSim sim(bus, {basic});
    sorvel::bus client = open_bus(bus.address());
    SignalRecorder recorder(client.get());
    // Limited to Name on the microphone, so the gains sent later pass.
    EXPECT_EQ(control(client.get(), "RefuseWrite", "sssss", mic, "", "Name", "a.b.Refused", "no"),
              "");
    EXPECT_EQ(control(client.get(), "HoldFailedWrites", ""), "");
    // The stopped process reads nothing, so the writes below pile up unanswered until it goes on.
    kill(sim.process.pid(), SIGSTOP);

    const char *gains[] = {left, "/com/velk/Sorvel/dsp/in_mic/analog/balanced/right",
                           "/com/velk/Sorvel/dsp/in_mic/analog/unbalanced/mono"};
    std::vector<std::string> answers;
    // Captures nothing, so it converts to the plain function pointer that sd-bus wants and gets
    // the list through userdata. A success is recorded as an empty string, an error by its name.
    auto on_answer = [](sd_bus_message *reply, void *userdata, sd_bus_error *) {
        const sd_bus_error *error = sd_bus_message_get_error(reply);
        static_cast<std::vector<std::string> *>(userdata)->push_back(error ? error->name : "");
        return 0;
    };
    // Returns nothing because the ASSERT macros leave a function with a bare return. A failed one
    // ends only this call, not the test.
    auto send_set = [&](const char *path, const char *interface, const char *property,
                        const Value &value) {
        sd_bus_message *raw = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(client.get(), &raw, service, path,
                                                 "org.freedesktop.DBus.Properties", "Set"),
                  0);
        sorvel::handles::message call(raw);
        ASSERT_GE(sd_bus_message_append(raw, "ss", interface, property), 0);
        append_variant(raw, value);
        // With no slot asked for, sd-bus keeps the callback until the answer comes. answers is
        // used by then, so it has to outlive the calls.
        ASSERT_GE(sd_bus_call_async(client.get(), nullptr, raw, on_answer, &answers, 0), 0);
    };
    for (int32_t n = 0; n < 3; ++n)
        send_set(gains[n], channel_interface, "Gain", int32_t{n + 1});
    send_set(mic, "com.velk.AudioInputConnection", "Name", std::string("Voice"));
    // Answered once the bus daemon has passed on everything sent before.
    ASSERT_TRUE(sorvel::private_bus::name_has_owner(client.get(), service));
    // Sent while the process is stopped, SIGTERM stays pending until SIGCONT lets it run. The
    // simulator thus wakes with both the signal and the waiting writes; the other way round it
    // could answer them before it is told to stop.
    kill(sim.process.pid(), SIGTERM);
    kill(sim.process.pid(), SIGCONT);

    ASSERT_TRUE(process_until(client.get(), [&] { return answers.size() == 4; }));
    // The answers come in the order of sending: three gains taken, then the name refused with the
    // error set above.
    EXPECT_EQ(answers, (std::vector<std::string>{"", "", "", "a.b.Refused"}));
    ASSERT_TRUE(recorder.wait_for(3));
    // One signal for each of the three gains; the refused name adds none.
    EXPECT_EQ(recorder.signals.size(), 3u);
    // The simulator has been told to stop already, so this collects its exit status.
    int status = sim.process.stop();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace sorvel::test
