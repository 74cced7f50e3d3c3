// Test support for everything that talks to a bus: a private system-type
// dbus-daemon per test, sorvel-sim on it with its control interface, a
// scripted service for replies the simulator cannot give, and D-Bus values
// tests can write and compare. Setup failures throw std::runtime_error, which
// fails the test; every process started here is stopped in its destructor
// and killed with the test process should that die first.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <variant>
#include <vector>

#include <systemd/sd-bus.h>

#include "src/handles/handles.h"

namespace sorvel::test {

// ---- D-Bus values --------------------------------------------------------

struct ObjectPath {
    std::string path;
    bool operator==(const ObjectPath &) const = default;
};

// A variant's contents; the alternative gives the D-Bus type: s, o, i, b, u, d.
using Value = std::variant<std::string, ObjectPath, int32_t, bool, uint32_t, double>;

// Appends value as a variant ("v").
void append_variant(sd_bus_message *message, const Value &value);
// Reads a variant of one of the types above.
Value read_variant(sd_bus_message *message);
// A value as a test states it: a string in double quotes, a path, true or
// false, or a number.
std::string describe(const Value &value);

// A new client connection to address.
sorvel::bus open_bus(const std::string &address);

// Processes bus until done() holds; false when it does not within the
// readiness deadline.
bool process_until(sd_bus *bus, const std::function<bool()> &done);

// Sends a signal from bus, its body filled by fill, to destination or, when
// that is empty, to everyone; returns once the bus daemon has passed it on, so
// that it reaches each receiver before whatever is sent after it.
void send_signal(sd_bus *bus, const std::string &path, const char *interface, const char *member,
                 const std::function<void(sd_bus_message *)> &fill,
                 const std::string &destination = "");

// The unique names of the bus connections that process pid holds.
std::vector<std::string> connections_of(sd_bus *bus, pid_t pid);

// Sends a signal as send_signal() does to each connection that process pid
// holds, which no match rule keeps out; throws when it holds none.
void send_signal_to_process(sd_bus *bus, pid_t pid, const std::string &path, const char *interface,
                            const char *member, const std::function<void(sd_bus_message *)> &fill);

// Fills a PropertiesChanged signal: a channel's gain became gain.
void append_gain_change(sd_bus_message *signal, int32_t gain);

// ---- Processes -----------------------------------------------------------

// A child process in its own process group, killed when the test process dies.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { stop(); }

    // Starts argv; its stdout goes to stdout_fd when that is not -1.
    void start(const std::vector<std::string> &argv, int stdout_fd = -1);
    // Takes over pid, a child started in its own process group (-1: none).
    void adopt(pid_t pid) { pid_ = pid; }
    bool running();
    // SIGTERM, then SIGKILL if it does not end; returns the wait status.
    int stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// A private dbus-daemon with a system-type configuration on a socket in a
// temporary folder. DBUS_SYSTEM_BUS_ADDRESS points at it while it lives, so
// the library's own connections (bus == NULL) reach it.
class PrivateBus {
public:
    // extra_policy: <policy> elements after the default one, which allows everything.
    explicit PrivateBus(const std::string &extra_policy = "");
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus();

    const std::string &address() const { return address_; }
    const std::string &folder() const { return folder_; }
    // Waits until name has an owner; throws when it gets none in time or
    // when process (if given) ends first.
    void wait_for_owner(const char *name, ChildProcess *process = nullptr) const;
    // Stops the bus daemon and starts a new one on the same address, as a
    // restart of the system's bus does: every connection is lost.
    void restart();

private:
    void start();

    std::string folder_;
    std::string extra_policy_;
    std::string address_;
    ChildProcess daemon_;
};

// ---- The simulator -------------------------------------------------------

struct SimWrite {
    std::string path;
    std::string interface;
    std::string property;
    Value value;
    bool accepted;
};

// sorvel-sim serving tests/fixtures/sim/<fixture> (or the fixture at an
// absolute path), with its control interface.
class Simulator {
public:
    Simulator(const PrivateBus &bus, const std::string &fixture);
    ~Simulator();

    // Set of the property at path answers with that error ("" matches any
    // path or property).
    void refuse_write(const std::string &path, const std::string &interface,
                      const std::string &property, const std::string &error_name,
                      const std::string &error_message);
    // The n-th Set call from now (1 = the next one) answers with that error.
    void fail_write(uint32_t n, const std::string &error_name, const std::string &error_message);
    void clear_faults();
    // From now on a write that a fault answers waits for that answer until
    // release_held_writes(), which answers them all; with stop the simulator
    // then stops itself (SIGSTOP) until it gets SIGCONT.
    void hold_failed_writes();
    void release_held_writes(bool stop = false);
    std::vector<SimWrite> writes();
    void clear_writes();
    void emit_properties_changed(const std::string &path, const std::string &interface,
                                 const std::vector<std::pair<std::string, Value>> &changed,
                                 const std::vector<std::string> &invalidated = {});

private:
    sorvel::handles::message control_call(const char *method);
    // Sends call and returns the reply; throws on an error reply.
    sorvel::handles::message send(sorvel::handles::message call);

    ChildProcess process_;
    sorvel::bus control_;
};

// "PATH INTERFACE.PROPERTY" of each write sim took, in order; a refused one
// fails the test.
std::vector<std::string> made_writes(Simulator &sim);

// ---- Scripted service ----------------------------------------------------

// Owns "com.velk.Sorvel" on its own connection and thread and answers method
// calls through the handler, which returns true when it sent a reply; other
// calls get the bus library's unknown-object error.
class ScriptedService {
public:
    using Handler = std::function<bool(sd_bus_message *call)>;

    ScriptedService(const PrivateBus &bus, Handler handler);
    ScriptedService(const ScriptedService &) = delete;
    ScriptedService &operator=(const ScriptedService &) = delete;
    ~ScriptedService();

    // Runs task on the service's thread with its connection and waits for it.
    void run(const std::function<void(sd_bus *)> &task);
    // Sends a signal from the service to everyone, as send_signal() does.
    void emit(const std::string &path, const char *interface, const char *member,
              const std::function<void(sd_bus_message *)> &fill);

private:
    void loop();

    sorvel::bus bus_;
    Handler handler_;
    sd_bus_slot *filter_ = nullptr;
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Whether call is the method interface.member at path.
bool is_call(sd_bus_message *call, const char *path, const char *interface, const char *member);
// Sends the method return of call, its body filled by fill.
void reply_to(sd_bus_message *call, const std::function<void(sd_bus_message *)> &fill);

// An object of a "GetManagedObjects" reply, written as tests need it.
struct Property {
    std::string name;
    Value value;
};
struct Interface {
    std::string name;
    std::vector<Property> properties;
};
struct Object {
    std::string path;
    std::vector<Interface> interfaces;
};
void append_managed_objects(sd_bus_message *reply, const std::vector<Object> &objects);

// A handler answering "GetManagedObjects" at "/com/velk/Sorvel" with objects.
ScriptedService::Handler managed_objects(std::vector<Object> objects);

} // namespace sorvel::test
