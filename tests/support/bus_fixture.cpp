/*
 * Gives tests a private D-Bus daemon, a service to talk to on it, and the means to send signals
 * and compare values. A PrivateBus comes first, since both Simulator and ScriptedService connect
 * to its address and claim the same bus name. Simulator drives a child process through control
 * calls, which are built by control_call(), filled by the caller and sent by send().
 * ScriptedService answers from a thread inside the test process, and other threads reach its
 * connection through run(). ChildProcess does the signalling and reaping for the daemon and the
 * simulator alike.
 */
#include "support/bus_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "private-bus/bus_daemon.h"

namespace sorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
// How long a process may take to get ready; generous for sanitizer builds.
constexpr auto readiness_deadline = std::chrono::seconds(60);

// Simulator waits for this name to be owned, and ScriptedService requests it for itself, so a bus
// carries one or the other at a time.
constexpr const char *sim_bus_name = "com.velk.Sorvel";
constexpr const char *control_path = "/com/velk/SorvelSim";
constexpr const char *control_interface = "com.velk.SorvelSim.Control";

using private_bus::check;
using private_bus::fail;

// One basic value of the given D-Bus type.
template <typename T> T read_basic(sd_bus_message *message, char type, const char *what) {
    // T must have the size that sd-bus writes for the type: a boolean 'b' is written as an int, so
    // callers read it with T = int and compare with 0. For 's' and 'o' the result points into the
    // message and lives no longer than it.
    T value;
    check(sd_bus_message_read_basic(message, type, &value), what);
    return value;
}

} // namespace

// ---- D-Bus values --------------------------------------------------------

void append_variant(sd_bus_message *message, const Value &value) {
    // Each alternative of Value picks its own signature. The last branch takes whatever is left as
    // a double, so a new alternative needs a branch here, and a case in read_variant(), or it
    // would be sent as "d".
    int r = std::visit(
        [message](const auto &v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return sd_bus_message_append(message, "v", "s", v.c_str());
            else if constexpr (std::is_same_v<T, ObjectPath>)
                return sd_bus_message_append(message, "v", "o", v.path.c_str());
            else if constexpr (std::is_same_v<T, int32_t>)
                return sd_bus_message_append(message, "v", "i", v);
            else if constexpr (std::is_same_v<T, bool>)
                return sd_bus_message_append(message, "v", "b", int{v});
            else if constexpr (std::is_same_v<T, uint32_t>)
                return sd_bus_message_append(message, "v", "u", v);
            else
                return sd_bus_message_append(message, "v", "d", v);
        },
        value);
    check(r, "append a variant");
}

Value read_variant(sd_bus_message *message) {
    const char *contents = nullptr;
    // The contents signature has to be known before the container can be entered. For a variant
    // holding an int32 it is "i", and its first character then selects the case below.
    check(sd_bus_message_peek_type(message, nullptr, &contents), "peek a variant");
    check(sd_bus_message_enter_container(message, 'v', contents), "enter a variant");
    Value value;
    switch (contents[0]) {
    case 's':
        value = std::string(read_basic<const char *>(message, 's', "read a string"));
        break;
    case 'o':
        value = ObjectPath{read_basic<const char *>(message, 'o', "read a string")};
        break;
    case 'i':
        value = read_basic<int32_t>(message, 'i', "read an int");
        break;
    case 'b':
        value = read_basic<int>(message, 'b', "read a boolean") != 0;
        break;
    case 'u':
        value = read_basic<uint32_t>(message, 'u', "read a uint");
        break;
    case 'd':
        value = read_basic<double>(message, 'd', "read a double");
        break;
    default:
        fail(std::string("unexpected variant type ") + contents);
    }
    // Leaving the container puts the read position after the variant, so that a caller such as
    // Simulator::writes() can go on with the next field of the same struct.
    check(sd_bus_message_exit_container(message), "leave a variant");
    return value;
}

std::string describe(const Value &value) {
    return std::visit(
        [](const auto &v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return '"' + v + '"';
            else if constexpr (std::is_same_v<T, ObjectPath>)
                return v.path;
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "true" : "false";
            else
                return std::to_string(v);
        },
        value);
}

sorvel::bus open_bus(const std::string &address) {
    return sorvel::bus(private_bus::connect_to(address));
}

// The condition is tested before any bus work, so one that already holds returns true at once. A
// bus error also gives false, just as running out of time does.
bool process_until(sd_bus *bus, const std::function<bool()> &done) {
    const auto deadline = Clock::now() + readiness_deadline;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return false;
        // A positive result from sd_bus_process means that more may be queued, so the loop goes
        // round without waiting. Only an idle bus waits, for at most 100,000 microseconds (100
        // ms), which lets done() and the deadline be looked at again even when nothing arrives.
        if (r == 0 && sd_bus_wait(bus, 100 * 1000) < 0)
            return false;
    }
    return true;
}

// The unique names of the bus connections that process pid holds.
std::vector<std::string> connections_of(sd_bus *bus, pid_t pid) {
    char **names = nullptr;
    if (sd_bus_list_names(bus, &names, nullptr) < 0)
        throw std::runtime_error("cannot list the names on the bus");
    std::vector<std::string> found;
    for (char **name = names; *name; ++name) {
        sd_bus_creds *creds = nullptr;
        pid_t owner = 0;
        // Unique names start with ':'. Well-known names are skipped because they belong to a
        // connection that is already listed under its unique name. A connection that closes after
        // the listing makes the credentials lookup fail and is left out, with creds still null,
        // which the unref accepts.
        if (**name == ':' && sd_bus_get_name_creds(bus, *name, SD_BUS_CREDS_PID, &creds) >= 0 &&
            sd_bus_creds_get_pid(creds, &owner) >= 0 && owner == pid)
            found.push_back(*name);
        sd_bus_creds_unref(creds);
        // The caller of sd_bus_list_names owns each string as well as the array, which ends with a
        // null pointer.
        std::free(*name);
    }
    std::free(names);
    return found;
}

void send_signal(sd_bus *bus, const std::string &path, const char *interface, const char *member,
                 const std::function<void(sd_bus_message *)> &fill,
                 const std::string &destination) {
    sd_bus_message *raw = nullptr;
    check(sd_bus_message_new_signal(bus, &raw, path.c_str(), interface, member), "new signal");
    sorvel::handles::message signal(raw);
    if (!destination.empty())
        check(sd_bus_message_set_destination(signal.get(), destination.c_str()),
              "set the destination");
    fill(signal.get());
    check(sd_bus_send(bus, signal.get(), nullptr), "send signal");
    // The daemon handles one connection's messages in order: once it has
    // answered this call, it has passed the signal on.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // sd_bus_send may only queue the message, whereas this call blocks until its reply is back.
    // The contents of the reply are not needed.
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", &error, nullptr, nullptr);
    // The error is released before the result is checked, since a failed check leaves the function
    // by an exception.
    sd_bus_error_free(&error);
    check(r, "wait for the bus daemon after a signal");
}

void send_signal_to_process(sd_bus *bus, pid_t pid, const std::string &path, const char *interface,
                            const char *member, const std::function<void(sd_bus_message *)> &fill) {
    std::vector<std::string> destinations = connections_of(bus, pid);
    if (destinations.empty())
        fail("process " + std::to_string(pid) + " holds no bus connection");
    // The list is a snapshot taken before the first send. fill runs once for each connection, on a
    // fresh message, so it must give the same body when called repeatedly.
    for (const std::string &destination : destinations)
        send_signal(bus, path, interface, member, fill, destination);
}

// The body is the interface name, a dictionary with 1 entry and an array of 0 invalidated names.
// With gain 5 it reads "com.velk.AudioChannel", {"Gain": 5}, [].
void append_gain_change(sd_bus_message *signal, int32_t gain) {
    check(
        sd_bus_message_append(signal, "sa{sv}as", "com.velk.AudioChannel", 1, "Gain", "i", gain, 0),
        "append a gain change");
}

// ---- Processes -----------------------------------------------------------

void ChildProcess::start(const std::vector<std::string> &argv, int stdout_fd) {
    // adopt() simply overwrites the stored pid, so an earlier child must have been stopped or
    // reaped before start() is called again.
    adopt(private_bus::spawn(argv, stdout_fd));
}

bool ChildProcess::running() {
    // A pid of -1 must not reach waitpid, where it stands for any child and could reap a process
    // that another object looks after.
    if (pid_ < 0)
        return false;
    // WNOHANG makes waitpid return 0 while the child lives. Once it has ended, this call reaps it
    // and keeps its status, so a later stop() returns that status without sending signals.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int ChildProcess::stop() {
    // Covers a child that was never started (status 0), was already stopped or was reaped by
    // running(). It also keeps the kill below from being given 1, the negation of -1, which is the
    // pid of init.
    if (pid_ < 0)
        return status_;
    // A negative pid addresses the whole process group, so helpers that the child started get the
    // signal too. This relies on the child leading its own group.
    kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR))
            break;
        // The child is polled every 5 ms and has 20 seconds to end by itself. One that is
        // suspended by SIGSTOP does not act on SIGTERM until it is continued, so it uses up this
        // time and is then killed.
        if (Clock::now() > deadline) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            break;
        }
        usleep(5000);
    }
    kill(-pid_, SIGKILL); // anything it left in its group
    pid_ = -1;
    return status_;
}

// ---- Private bus ---------------------------------------------------------

PrivateBus::PrivateBus(const std::string &extra_policy)
    : folder_(private_bus::make_folder("sorvel-bus")), extra_policy_(extra_policy) {
    // The environment variable is set after this, because start() fills address_ and throws when
    // the daemon does not come up. The extra policy is kept in a member because restart() goes
    // through start() again.
    start();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

// The address is the socket's alone, as the system bus's is: without the
// daemon's guid, which a restarted daemon changes.
void PrivateBus::start() {
    const std::string socket = folder_ + "/system_bus_socket";
    pid_t daemon = -1;
    try {
        private_bus::start_dbus_daemon(folder_, socket, daemon, readiness_deadline, extra_policy_);
    } catch (...) {
        // The daemon may already be running when the wait for it fails. Adopting it here lets
        // ChildProcess stop it, even when the constructor throws and ~PrivateBus() therefore never
        // runs.
        daemon_.adopt(daemon);
        throw;
    }
    daemon_.adopt(daemon);
    address_ = "unix:path=" + socket;
}

void PrivateBus::restart() {
    daemon_.stop();
    // With the old socket file gone, the path can only lead to the new daemon. The folder is kept,
    // so the address and the environment variable stay valid.
    unlink((folder_ + "/system_bus_socket").c_str());
    start();
}

PrivateBus::~PrivateBus() {
    daemon_.stop();
    // Whatever runs after this must not find another bus by accident.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder_ + "/system_bus_socket").c_str(), 1);
    // rmdir removes only an empty folder, so the two files go first.
    unlink((folder_ + "/system_bus_socket").c_str());
    unlink((folder_ + "/bus.conf").c_str());
    rmdir(folder_.c_str());
}

void PrivateBus::wait_for_owner(const char *name, ChildProcess *process) const {
    sorvel::bus bus = open_bus(address_);
    const auto deadline = Clock::now() + readiness_deadline;
    // Polls every 10 ms on a connection of its own. With a process given, its early end is
    // reported at once instead of after the full deadline; without one, only the deadline ends the
    // wait.
    while (!private_bus::name_has_owner(bus.get(), name)) {
        if (process && !process->running())
            fail(std::string("the process that should own ") + name + " ended");
        if (Clock::now() > deadline)
            fail(std::string("nobody took ") + name);
        usleep(10000);
    }
}

// ---- Simulator -----------------------------------------------------------

Simulator::Simulator(const PrivateBus &bus, const std::string &fixture) {
    // A fixture that starts with '/' is used as it is; "basic.json" becomes
    // SORVEL_FIXTURES_DIR/sim/basic.json.
    process_.start({SORVEL_SIM_PATH, fixture[0] == '/'
                                         ? fixture
                                         : std::string(SORVEL_FIXTURES_DIR) + "/sim/" + fixture});
    // The control connection is opened after the name has an owner, so the first control call
    // finds someone to answer it.
    bus.wait_for_owner(sim_bus_name, &process_);
    control_ = open_bus(bus.address());
}

Simulator::~Simulator() {
    control_.reset();
    process_.stop();
}

// Only builds the call. Arguments must be appended before it is passed to send(), in the order of
// the method's signature.
sorvel::handles::message Simulator::control_call(const char *method) {
    sd_bus_message *call = nullptr;
    check(sd_bus_message_new_method_call(control_.get(), &call, sim_bus_name, control_path,
                                         control_interface, method),
          method);
    return sorvel::handles::message(call);
}

sorvel::handles::message Simulator::send(sorvel::handles::message call) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call(control_.get(), call.get(), 0, &error, &reply);
    // The text is copied because sd_bus_error_free releases the string that error.message points
    // to, and the failure message needs it afterwards. The timeout of 0 in the call above selects
    // the default of sd-bus.
    std::string text = error.message ? error.message : "";
    sd_bus_error_free(&error);
    if (r < 0)
        fail("sorvel-sim control call " + std::string(sd_bus_message_get_member(call.get())) +
             " failed: " + text);
    return sorvel::handles::message(reply);
}

void Simulator::refuse_write(const std::string &path, const std::string &interface,
                             const std::string &property, const std::string &error_name,
                             const std::string &error_message) {
    sorvel::handles::message call = control_call("RefuseWrite");
    check(sd_bus_message_append(call.get(), "sssss", path.c_str(), interface.c_str(),
                                property.c_str(), error_name.c_str(), error_message.c_str()),
          "append RefuseWrite");
    send(std::move(call));
}

void Simulator::fail_write(uint32_t n, const std::string &error_name,
                           const std::string &error_message) {
    sorvel::handles::message call = control_call("FailWrite");
    check(sd_bus_message_append(call.get(), "uss", n, error_name.c_str(), error_message.c_str()),
          "append FailWrite");
    send(std::move(call));
}

void Simulator::clear_faults() { send(control_call("ClearFaults")); }

void Simulator::hold_failed_writes() { send(control_call("HoldFailedWrites")); }

void Simulator::release_held_writes(bool stop) {
    sorvel::handles::message call = control_call("ReleaseHeldWrites");
    // sd-bus takes a "b" argument as an int in its variable argument list.
    check(sd_bus_message_append(call.get(), "b", int{stop}), "append ReleaseHeldWrites");
    send(std::move(call));
}

void Simulator::clear_writes() { send(control_call("ClearWrites")); }

std::vector<SimWrite> Simulator::writes() {
    sorvel::handles::message reply = send(control_call("GetWrites"));
    std::vector<SimWrite> writes;
    check(sd_bus_message_enter_container(reply.get(), 'a', "(sssvb)"), "enter GetWrites");
    int r;
    // Entering a struct gives a positive number for each entry, 0 at the end of the array and a
    // negative number on an error. The last two both end the loop, and the check after it tells
    // them apart.
    while ((r = sd_bus_message_enter_container(reply.get(), 'r', "sssvb")) > 0) {
        const char *path, *interface, *property;
        check(sd_bus_message_read(reply.get(), "sss", &path, &interface, &property),
              "read a write");
        // The three pointers refer to memory inside the reply, so they are copied into strings
        // here. The variant and the boolean follow in signature order and must be read in that
        // order.
        SimWrite write{path, interface, property, {}, false};
        write.value = read_variant(reply.get());
        write.accepted = read_basic<int>(reply.get(), 'b', "read a write's outcome") != 0;
        writes.push_back(std::move(write));
        check(sd_bus_message_exit_container(reply.get()), "leave a write");
    }
    check(r, "read GetWrites");
    return writes;
}

std::vector<std::string> made_writes(Simulator &sim) {
    std::vector<std::string> writes;
    for (const SimWrite &write : sim.writes()) {
        // EXPECT_TRUE marks the test as failed but lets the loop go on, so the caller still gets
        // the full list to compare.
        EXPECT_TRUE(write.accepted) << write.path << " " << write.property;
        writes.push_back(write.path + " " + write.interface + "." + write.property);
    }
    return writes;
}

void Simulator::emit_properties_changed(const std::string &path, const std::string &interface,
                                        const std::vector<std::pair<std::string, Value>> &changed,
                                        const std::vector<std::string> &invalidated) {
    sorvel::handles::message call = control_call("EmitPropertiesChanged");
    sd_bus_message *m = call.get();
    check(sd_bus_message_append(m, "os", path.c_str(), interface.c_str()),
          "append EmitPropertiesChanged");
    // Containers are closed in the reverse order of opening. Both arrays are opened even when
    // their list is empty, because the signature "osa{sv}as" needs them; an empty list simply
    // yields an array without elements.
    check(sd_bus_message_open_container(m, 'a', "{sv}"), "open changed");
    for (const auto &[name, value] : changed) {
        check(sd_bus_message_open_container(m, 'e', "sv"), "open entry");
        check(sd_bus_message_append_basic(m, 's', name.c_str()), "append name");
        append_variant(m, value);
        check(sd_bus_message_close_container(m), "close entry");
    }
    check(sd_bus_message_close_container(m), "close changed");
    check(sd_bus_message_open_container(m, 'a', "s"), "open invalidated");
    for (const std::string &name : invalidated)
        check(sd_bus_message_append_basic(m, 's', name.c_str()), "append invalidated");
    check(sd_bus_message_close_container(m), "close invalidated");
    send(std::move(call));
}

// ---- Scripted service ----------------------------------------------------

ScriptedService::ScriptedService(const PrivateBus &bus, Handler handler)
    : bus_(open_bus(bus.address())), handler_(std::move(handler)) {
    // sd-bus takes a plain function pointer, so the lambda captures nothing and finds its object
    // through userdata. Returning 0 passes the message on to the library's own handling, and 1
    // marks it as dealt with. Exceptions are caught here because they must not unwind through the
    // C library.
    auto filter = [](sd_bus_message *message, void *userdata, sd_bus_error *) -> int {
        auto *self = static_cast<ScriptedService *>(userdata);
        if (!sd_bus_message_is_method_call(message, nullptr, nullptr))
            return 0;
        try {
            return self->handler_(message) ? 1 : 0;
        } catch (const std::exception &e) {
            fprintf(stderr, "scripted service: %s\n", e.what());
            return 0;
        }
    };
    // The filter is in place before the name is requested, so a client that sees the name owned
    // can already be answered. The thread starts last, when this thread has finished using the
    // connection.
    check(sd_bus_add_filter(bus_.get(), &filter_, filter, this), "sd_bus_add_filter");
    check(sd_bus_request_name(bus_.get(), sim_bus_name, 0), "request com.velk.Sorvel");
    thread_ = std::thread([this] { loop(); });
}

ScriptedService::~ScriptedService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The loop notices stopping_ on its next pass, after an idle wait of at most 10 ms. The filter
    // slot is released after the join because the thread may be dispatching through it until then.
    thread_.join();
    sd_bus_slot_unref(filter_);
}

void ScriptedService::loop() {
    for (;;) {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // Tasks are swapped out and run without the lock, so run() can queue more while they
            // execute. They run between two calls of sd_bus_process, on the thread that does the
            // rest of the work on this connection.
            tasks.swap(tasks_);
        }
        for (auto &task : tasks)
            task();
        int r = sd_bus_process(bus_.get(), nullptr);
        if (r < 0)
            return;
        // Queuing a task does not wake this wait, so its 10 ms limit is also about the longest a
        // new task waits on an idle bus.
        if (r == 0)
            sd_bus_wait(bus_.get(), 10 * 1000);
    }
}

// Must not be called from the handler or from another task: those run on the service's thread,
// which would then wait for a job that only it can execute.
void ScriptedService::run(const std::function<void(sd_bus *)> &task) {
    std::packaged_task<void()> job([this, &task] { task(bus_.get()); });
    std::future<void> done = job.get_future();
    {
        std::lock_guard lock(mutex_);
        // A packaged_task cannot be copied, which std::function requires, so the queue holds a
        // reference to it. The reference stays valid because this function does not return until
        // the job has run.
        tasks_.emplace_back([&job] { job(); });
    }
    // Also rethrows here whatever the task threw, so a failure on the service's thread reaches the
    // caller.
    done.get();
}

void ScriptedService::emit(const std::string &path, const char *interface, const char *member,
                           const std::function<void(sd_bus_message *)> &fill) {
    run([&](sd_bus *bus) { send_signal(bus, path, interface, member, fill); });
}

bool is_call(sd_bus_message *call, const char *path, const char *interface, const char *member) {
    // The type test comes first because a message that is not a method call, such as a reply, may
    // have no path, and strcmp needs one.
    return sd_bus_message_is_method_call(call, interface, member) > 0 &&
           std::strcmp(sd_bus_message_get_path(call), path) == 0;
}

void reply_to(sd_bus_message *call, const std::function<void(sd_bus_message *)> &fill) {
    sd_bus_message *raw = nullptr;
    check(sd_bus_message_new_method_return(call, &raw), "new method return");
    sorvel::handles::message reply(raw);
    fill(reply.get());
    // With a null bus, sd-bus sends on the connection the message belongs to, which for a reply is
    // the one the call came in on.
    check(sd_bus_send(nullptr, reply.get(), nullptr), "send reply");
}

// Builds path, then interfaces, then properties as nested dictionaries. One object "/a" with
// interface "I" and property "Gain" of 5 becomes {"/a": {"I": {"Gain": <5>}}}. Empty lists at any
// level still give valid empty dictionaries.
void append_managed_objects(sd_bus_message *reply, const std::vector<Object> &objects) {
    check(sd_bus_message_open_container(reply, 'a', "{oa{sa{sv}}}"), "open objects");
    for (const Object &object : objects) {
        check(sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}"), "open object");
        check(sd_bus_message_append_basic(reply, 'o', object.path.c_str()), "append path");
        check(sd_bus_message_open_container(reply, 'a', "{sa{sv}}"), "open interfaces");
        for (const Interface &interface : object.interfaces) {
            check(sd_bus_message_open_container(reply, 'e', "sa{sv}"), "open interface");
            check(sd_bus_message_append_basic(reply, 's', interface.name.c_str()),
                  "append interface");
            check(sd_bus_message_open_container(reply, 'a', "{sv}"), "open properties");
            for (const Property &property : interface.properties) {
                check(sd_bus_message_open_container(reply, 'e', "sv"), "open property");
                check(sd_bus_message_append_basic(reply, 's', property.name.c_str()),
                      "append name");
                append_variant(reply, property.value);
                check(sd_bus_message_close_container(reply), "close property");
            }
            check(sd_bus_message_close_container(reply), "close properties");
            check(sd_bus_message_close_container(reply), "close interface");
        }
        check(sd_bus_message_close_container(reply), "close interfaces");
        check(sd_bus_message_close_container(reply), "close object");
    }
    check(sd_bus_message_close_container(reply), "close objects");
}

ScriptedService::Handler managed_objects(std::vector<Object> objects) {
    // The handler owns the objects, so it can outlive the caller's list and gives the same answer
    // each time. The inner lambda may refer to them because reply_to() runs it before returning.
    // Any other call yields false, which leaves it to the bus library.
    return [objects = std::move(objects)](sd_bus_message *call) {
        if (!is_call(call, "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager",
                     "GetManagedObjects"))
            return false;
        reply_to(call, [&](sd_bus_message *reply) { append_managed_objects(reply, objects); });
        return true;
    };
}

} // namespace sorvel::test
