/*
 * Starts a private dbus-daemon and gives tests connections to it. A launcher picks a folder and a
 * socket path, start_dbus_daemon() writes the configuration there, runs the daemon through spawn()
 * and learns its address over a pipe with read_line(). That address goes to connect_to(), and the
 * resulting bus serves the ownership queries. Errors end in fail(), which throws, so functions
 * holding a descriptor, bus or message release it before the exception leaves.
 */
#include "private-bus/bus_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <unistd.h>

namespace sorvel::private_bus {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon refuses what no rule allows, hence the long list. Both arguments are inserted
// unescaped, so they must already be valid inside XML.
std::string bus_config(const std::string &socket, const std::string &extra_policy) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_type=\"method_return\"/>\n"
           "    <allow send_type=\"error\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "  </policy>\n" +
           extra_policy + "</busconfig>\n";
}

} // namespace

void fail(const std::string &what, int error) {
    // Accepts both signs, since errno is positive and sd-bus returns negative values; 0 means
    // there is no system error to add.
    throw std::runtime_error(error ? what + ": " + std::strerror(error < 0 ? -error : error)
                                   : what);
}

void check(int r, const char *what) {
    if (r < 0)
        fail(what, r);
}

std::string read_line(int fd, std::chrono::seconds deadline_from_now, const std::string &what) {
    std::string line;
    const auto deadline = Clock::now() + deadline_from_now;
    while (line.empty() || line.back() != '\n') {
        // Recomputed on each pass, so the limit covers the whole line and not each byte. A poll
        // that times out or is interrupted comes back here.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            fail("no " + what + " in time");
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        // Reading single bytes leaves anything after the newline in fd for a later reader.
        char c;
        if (read(fd, &c, 1) <= 0)
            fail("no " + what + ": its writer ended");
        line += c;
    }
    line.pop_back();
    return line;
}

std::string make_folder(const char *prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp() replaces the X characters inside pattern itself, so the string returned is the
    // real path.
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp", errno);
    return pattern;
}

pid_t spawn(const std::vector<std::string> &argv, int stdout_fd) {
    // Built before the fork because allocating in the child could deadlock on a lock another
    // thread held. argv must not be empty, and its first element must be a path, as execv() does
    // not search PATH.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0)
        fail("fork", errno);
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no signal would ever come; a changed
        // parent id reveals that.
        if (getppid() != parent)
            _exit(127);
        setpgid(0, 0);
        // The copy made by dup2() stays open across exec, while the original closes if it was
        // opened with O_CLOEXEC.
        if (stdout_fd >= 0)
            dup2(stdout_fd, STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    // Set on both sides, so the group exists whichever process runs first.
    setpgid(pid, pid);
    return pid;
}

std::string start_dbus_daemon(const std::string &folder, const std::string &socket, pid_t &daemon,
                              std::chrono::seconds deadline, const std::string &extra_policy) {
    const std::string config = folder + "/bus.conf";
    std::ofstream(config) << bus_config(socket, extra_policy);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0)
        fail("pipe", errno);
    // daemon is assigned before the wait, so the caller can still stop the process if no address
    // comes.
    daemon = spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--print-address",
                    "--config-file=" + config},
                   pipe_fds[1]);
    // With this copy left open, the daemon's early exit would never read as end of file, and
    // read_line() would wait out its deadline.
    close(pipe_fds[1]);
    try {
        std::string address = read_line(pipe_fds[0], deadline, "address from dbus-daemon");
        close(pipe_fds[0]);
        return address;
    } catch (...) {
        close(pipe_fds[0]);
        throw;
    }
}

sd_bus *connect_to(const std::string &address) {
    sd_bus *bus = nullptr;
    check(sd_bus_new(&bus), "sd_bus_new");
    int r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    // sd_bus_start() only begins the handshake; asking for the unique name
    // finishes it (and Hello). dbus-daemon drops a connection that has not
    // authenticated within 30 s, which a slow or emulated run reaches.
    const char *unique_name = nullptr;
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique_name);
    if (r < 0) {
        sd_bus_unref(bus);
        fail("connect to " + address, r);
    }
    return bus;
}

// Asks the bus daemon method(name) and reads its answer, one value of type.
template <typename T>
T ask_bus_daemon(sd_bus *bus, const char *method, char type, const char *name) {
    sd_bus_message *reply = nullptr;
    check(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", method, nullptr, &reply, "s", name),
          method);
    T value{};
    // T must be what sd-bus writes for type: int for 'b', uint32_t for 'u'. The value is copied
    // out, so the reply can be released before check() may throw.
    int r = sd_bus_message_read_basic(reply, type, &value);
    sd_bus_message_unref(reply);
    check(r, method);
    return value;
}

bool name_has_owner(sd_bus *bus, const char *name) {
    return ask_bus_daemon<int>(bus, "NameHasOwner", 'b', name) != 0;
}

pid_t owner_pid(sd_bus *bus, const char *name) {
    return static_cast<pid_t>(
        ask_bus_daemon<uint32_t>(bus, "GetConnectionUnixProcessID", 'u', name));
}

} // namespace sorvel::private_bus
