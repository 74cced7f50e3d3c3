// What the tests of store, restore, store --follow, the trials and the unit
// share: a private bus with sorvel-sim, state files and the follower run as
// the unit runs it.
#pragma once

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
#include "tools/sorvelctl_fixture.h"

namespace sorvel::test {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

inline constexpr const char *mic_right = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/right";
inline constexpr const char *speaker_main = "/com/velk/Sorvel/amp/out_speaker/analog/bridged/main";

inline std::set<std::string> files_in(const std::string &folder) {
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
inline json_t *child(json_t *record, const char *key, const char *id) {
    json_t *array = json_object_get(record, key);
    for (std::size_t i = 0; i < json_array_size(array); ++i) {
        const char *record_id = json_string_value(json_object_get(json_array_get(array, i), "id"));
        if (record_id && std::strcmp(record_id, id) == 0)
            return json_array_get(array, i);
    }
    throw std::runtime_error(std::string("the document has no ") + key + " entry " + id);
}

inline json_t *mic(json_t *document) {
    return child(child(document, "devices", "dsp"), "inputs", "mic");
}
inline json_t *mic_channel(json_t *document, const char *id) {
    return child(
        child(child(mic(document), "connection_types", "analog"), "signaling_types", "balanced"),
        "channels", id);
}

// Reads the document at from, lets edit change it and writes it to to.
inline void edit_document(const std::string &from, const std::string &to,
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

// The simulator's own document with one gain changed: a state file to restore.
inline std::string state_with_gain(const TempDir &files, int gain) {
    std::string path = files.path() + "/state.json";
    edit_document(SORVEL_FIXTURES_DIR "/sim/basic.json", path, [gain](json_t *document) {
        json_object_set_new(mic_channel(document, "left"), "gain", json_integer(gain));
    });
    return path;
}

// ---- store --follow ---------------------------------------------------------

inline constexpr const char *stored_line = "stored the configuration in ";
inline constexpr const char *unchanged_line = "is not written";
inline constexpr const char *heard_line = "changes heard";
inline constexpr const char *following_line = "following the changes of com.velk.Sorvel";

// The file at path as a store leaves it: a rename gives it a new inode.
struct FileStamp {
    ino_t inode;
    timespec modified;

    bool operator==(const FileStamp &other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

inline FileStamp stamp_of(const std::string &path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path);
    return {status.st_ino, status.st_mtim};
}

// Sets a channel's gain as a client of the service does, on a connection of the test's own.
inline void set_gain(sd_bus *bus, const char *path, int32_t gain) {
    sorvel::handles::bus_error error;
    if (sd_bus_set_property(bus, "com.velk.Sorvel", path, "com.velk.AudioChannel", "Gain",
                            error.get(), "i", gain) < 0)
        throw std::runtime_error(std::string("cannot set the gain: ") +
                                 (error.get()->message ? error.get()->message : "?"));
}

// Starts store --follow on the state file and waits until it follows.
inline std::unique_ptr<Sorvelctl> follow(const std::string &state, std::vector<std::string> options,
                                         const std::map<std::string, std::string> &environment = {},
                                         const std::vector<std::string> &launcher = {}) {
    std::vector<std::string> arguments{"store", "--follow", "--verbose"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(state);
    auto follower = std::make_unique<Sorvelctl>(arguments, "", environment, launcher);
    if (!follower->wait_for_stdout(following_line))
        throw std::runtime_error("store --follow did not start: " + follower->err());
    return follower;
}

// Stops the follower as systemd does and expects a clean end.
inline void stop(Sorvelctl &follower, int signal = SIGTERM) {
    follower.signal(signal);
    EXPECT_EQ(follower.wait(), 0) << follower.err();
    EXPECT_EQ(follower.err(), "");
}

class FollowTest : public StateTest {
protected:
    sorvel::bus client = open_bus(bus.address());
};

inline constexpr const char *restored_line = "restored ";

// The unique name that owns the service's name.
inline std::string owner_of_service(sd_bus *bus) {
    sorvel::handles::bus_error error;
    sd_bus_message *raw_reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", error.get(), &raw_reply, "s",
                           "com.velk.Sorvel") < 0)
        throw std::runtime_error("nobody owns com.velk.Sorvel");
    sorvel::handles::message reply(raw_reply);
    const char *owner = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &owner) <= 0)
        throw std::runtime_error("cannot read the owner of com.velk.Sorvel");
    return owner;
}

// basic.json without the mic's right channel: a service that returns lacking a record.
inline std::string fixture_without_mic_right(const TempDir &files) {
    std::string path = files.path() + "/without-right.json";
    edit_document(SORVEL_FIXTURES_DIR "/sim/basic.json", path, [](json_t *document) {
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
    void start_following(const std::vector<std::string> &options) {
        follower = follow(state, options);
        set_gain(client.get(), mic_left, -3);
        ASSERT_TRUE(follower->wait_for_stdout(stored_line, 2)) << follower->out();
        stored = read_file(state);
    }
    // The service restarted with the configuration of fixture.
    void restart_service(const std::string &fixture = "basic.json") {
        sim.reset();
        sim.emplace(bus, fixture);
    }
    json_int_t gain_of(const std::string &document, const char *channel) {
        json_document parsed = json_document::parse(document);
        return json_integer_value(json_object_get(mic_channel(parsed.get(), channel), "gain"));
    }
    void stop_follower() {
        follower->signal(SIGTERM);
        EXPECT_EQ(follower->wait(), 0);
    }

    PrivateBus bus;
    std::optional<Simulator> sim{std::in_place, bus, "basic.json"};
    TempDir files;
    const std::string state = files.path() + "/state.json";
    sorvel::bus client = open_bus(bus.address());
    std::unique_ptr<Sorvelctl> follower;
    std::string stored;
};

// A folder that refuses stores until it is given back: as root a tmpfs
// filled to the last byte, as another user a folder made read-only.
class RefusingFolder {
public:
    explicit RefusingFolder(const std::string &folder) : folder_(folder) {
        if (mkdir(folder.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make " + folder);
        if (geteuid() == 0 && mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            throw std::runtime_error("cannot mount a tmpfs on " + folder);
        mounted_ = geteuid() == 0;
    }
    ~RefusingFolder() {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    const char *error() const { return std::strerror(mounted_ ? ENOSPC : EACCES); }

    void refuse() {
        if (!mounted_) {
            chmod(folder_.c_str(), 0555);
            return;
        }
        int fd = open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot make the filler");
        static const char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
    void give_back() {
        if (mounted_ ? unlink((folder_ + "/filler").c_str()) != 0
                     : chmod(folder_.c_str(), 0755) != 0)
            throw std::runtime_error("cannot give " + folder_ + " back");
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

// ---- what other users may do to the state folder (as root) ------------------

#define SKIP_UNLESS_ROOT(why)                                                                      \
    if (geteuid() != 0)                                                                            \
    GTEST_SKIP() << "runs as root only (as CI runs it): " why

const char *const as_nobody[] = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups"};

inline std::vector<std::string> nobody_runs(std::vector<std::string> command) {
    command.insert(command.begin(), std::begin(as_nobody), std::end(as_nobody));
    return command;
}

inline bool is_locked(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0)
        close(fd);
    return locked;
}

// A service of one device or more, announcing the devices added and removed.
class ChangingDevices {
public:
    explicit ChangingDevices(const PrivateBus &bus)
        : service_(bus, [this](sd_bus_message *call) { return answer(call); }) {}

    void add(const std::string &id) {
        std::string path = "/com/velk/Sorvel/" + id;
        {
            std::lock_guard lock(mutex_);
            objects_.push_back({path,
                                {{"com.velk.AudioDevice",
                                  {{"Id", id}, {"Name", "Device " + id}, {"Enabled", true}}}}});
        }
        service_.emit("/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                      [&](sd_bus_message *m) {
                          ASSERT_GE(sd_bus_message_append(m, "oa{sa{sv}}", path.c_str(), 0), 0);
                      });
    }
    void remove_last() {
        std::string path;
        {
            std::lock_guard lock(mutex_);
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
        ++readings_;
        std::lock_guard lock(mutex_);
        reply_to(call, [&](sd_bus_message *reply) { append_managed_objects(reply, objects_); });
        return true;
    }

    std::mutex mutex_;
    std::vector<Object> objects_{
        {"/com/velk/Sorvel/d",
         {{"com.velk.AudioDevice",
           {{"Id", std::string("d")}, {"Name", std::string("Device d")}, {"Enabled", true}}}}}};
    std::atomic<int> readings_ = 0;
    ScriptedService service_;
};

// ---- Changes on trial --------------------------------------------------------

// The gain the service holds at path, as a client reads it.
inline int32_t gain_of(sd_bus *bus, const char *path) {
    sorvel::handles::bus_error error;
    int32_t gain = 0;
    if (sd_bus_get_property_trivial(bus, "com.velk.Sorvel", path, "com.velk.AudioChannel", "Gain",
                                    error.get(), 'i', &gain) < 0)
        throw std::runtime_error("cannot read the gain");
    return gain;
}

// The JSON object of a line; throws when it is none.
inline json_document json_line(const std::string &line) {
    json_document object = json_document::parse(line);
    if (!json_is_object(object.get()))
        throw std::runtime_error("not a JSON object: " + line);
    return object;
}

inline std::string text_at(const json_document &object, const char *key) {
    const char *text = json_string_value(json_object_get(object.get(), key));
    return text ? text : "(none)";
}

// "PATH PROPERTY: RESULT" of each write line of --json output, and the summary's result.
inline std::vector<std::string> json_results(const std::string &out) {
    std::vector<std::string> results;
    for (const std::string &line : lines_of(out)) {
        json_document object = json_line(line);
        results.push_back(json_is_true(json_object_get(object.get(), "summary"))
                              ? "summary: " + text_at(object, "result")
                              : text_at(object, "path") + " " + text_at(object, "property") + ": " +
                                    text_at(object, "result"));
    }
    return results;
}

class TrialTest : public FollowTest {
protected:
    void SetUp() override { store(); }
    // A trial left by a failed test ends with it, its holder too.
    ~TrialTest() override {
        if (access(record.c_str(), F_OK) == 0)
            run({"confirm", "--state", state});
    }

    // Starts a trial with set and returns its id.
    std::string set_on_trial(const std::vector<std::string> &assignments,
                             const std::string &seconds = "60") {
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
        for (int tries = 0; tries < 300; ++tries) {
            if (gain_of(client.get(), path) == gain)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string record = state + ".trial";
};

// systemd-analyze with arguments, on the unit that names this build's sorvelctl,
// in an environment of its own: its exit status and everything it printed.
inline Outcome systemd_analyze(const std::string &arguments, const std::string &environment = "") {
    if (std::system("command -v systemd-analyze >/dev/null") != 0)
        throw std::runtime_error(
            "systemd-analyze is missing (scripts/install-deps installs the systemd package)");
    TempDir report;
    int status = std::system((environment + " systemd-analyze " + arguments + " '" +
                              SORVEL_STATE_UNIT + "' >'" + report.path() + "/out' 2>&1")
                                 .c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(report.path() + "/out"), ""};
}

} // namespace sorvel::test
