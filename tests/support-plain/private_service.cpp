/*
 * Sets up a private bus through helpers local to this unit. start() writes the daemon's
 * configuration, launches dbus-daemon with a pipe as its stdout, reads the address from that pipe,
 * then launches the simulator and connects a client with it. wait_for_service() polls over that
 * client until the simulator owns its name. Failures throw through fail(), and shut_down() copes
 * with a partial setup because unset pids are -1 and an unset client is null.
 */
#include "support-plain/private_service.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <jansson.h>

#include <sorvel/parser.h>

namespace sorvel::plain {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto readiness_deadline = std::chrono::seconds(30);

// Takes both error styles, positive errno values and negative sd-bus results, so 2 and -2 give the
// same text. With 0 the message is what alone.
[[noreturn]] void fail(const std::string &what, int error = 0)
{
    throw std::runtime_error(error ? what + ": " + std::strerror(error < 0 ? -error : error) : what);
}

void check(int r, const char *what)
{
    if (r < 0)
        fail(what, r);
}

std::string bus_config(const std::string &socket)
{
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
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Starts argv in a child that is killed when this program dies; its stdout
// goes to stdout_fd when that is not -1.
pid_t spawn(const std::vector<std::string> &argv, int stdout_fd = -1)
{
    // The pointers borrow from argv's strings, and execv() needs the list to end with a null.
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork", errno);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl() took effect, no death signal would ever come; a
        // changed parent pid reveals that.
        if (getppid() != parent)
            _exit(127);
        // The copy dup2() makes lacks close-on-exec, so stdout survives execv() while the pipe's
        // own descriptors do not.
        if (stdout_fd >= 0)
            dup2(stdout_fd, STDOUT_FILENO);
        execv(args[0], args.data());
        // Reached only when execv() fails; _exit() skips the exit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    return pid;
}

void stop(pid_t &pid)
{
    if (pid < 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Reaps the child if it has ended, so after a true result the pid must not be signalled or waited
// for again.
bool has_ended(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

// The first line dbus-daemon prints: its address.
std::string read_address(int fd)
{
    std::string line;
    const auto deadline = Clock::now() + readiness_deadline;
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            fail("dbus-daemon printed no address");
        pollfd pfd{fd, POLLIN, 0};
        // A timeout or an interrupted poll() goes back to the deadline check, which decides
        // whether to give up.
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        char c;
        // End of file comes once no process holds the write end, which is why start() closes its
        // own copy before reading.
        if (read(fd, &c, 1) <= 0)
            fail("dbus-daemon ended before printing its address");
        line += c;
    }
    line.pop_back();
    return line;
}

sd_bus *open_client(const std::string &address)
{
    sd_bus *bus = nullptr;
    check(sd_bus_new(&bus), "sd_bus_new");
    int r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        // The caller never receives this handle, so it has to be released before fail() throws.
        sd_bus_unref(bus);
        fail("connect to the private bus", r);
    }
    return bus;
}

} // namespace

PrivateService::PrivateService()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvel-service-XXXXXX";
    // mkdtemp() replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp", errno);
    folder_ = pattern;
}

PrivateService::PrivateService(sorvel_device **devices) : PrivateService()
{
    json_t *document = parser_devices_to_json(devices);
    if (!document)
        fail("the writer refused the device list");
    int written = json_dump_file(document, (folder_ + "/config.json").c_str(), JSON_COMPACT);
    json_decref(document);
    if (written != 0)
        fail("cannot write " + folder_ + "/config.json");
    start(folder_ + "/config.json");
}

PrivateService::PrivateService(const std::string &document_path) : PrivateService() { start(document_path); }

void PrivateService::start(const std::string &document_path)
{
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the daemon starts.
    std::ofstream(folder_ + "/bus.conf") << bus_config(folder_ + "/bus");
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0)
        fail("pipe", errno);
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--print-address",
                     "--config-file=" + folder_ + "/bus.conf"},
                    pipe_fds[1]);
    close(pipe_fds[1]);
    try {
        address_ = read_address(pipe_fds[0]);
    } catch (...) {
        close(pipe_fds[0]);
        throw;
    }
    close(pipe_fds[0]);

    sim_ = spawn({SORVEL_SIM_PATH, "--address", address_, document_path});
    client_ = open_client(address_);
    wait_for_service();
}

PrivateService::~PrivateService() { shut_down(); }

void PrivateService::shut_down()
{
    if (client_)
        sd_bus_flush_close_unref(client_);
    client_ = nullptr;
    stop(sim_);
    stop(daemon_);
    // rmdir() needs an empty folder. A file that was never made, such as config.json when the
    // caller brought a document, only makes its unlink() fail, which is ignored.
    for (const char *file : {"/bus", "/bus.conf", "/config.json"})
        unlink((folder_ + file).c_str());
    rmdir(folder_.c_str());
}

void PrivateService::wait_for_service()
{
    const auto deadline = Clock::now() + readiness_deadline;
    for (;;) {
        sd_bus_message *reply = nullptr;
        check(sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", nullptr, &reply, "s", "com.velk.Sorvel"),
              "NameHasOwner");
        // sd-bus stores a D-Bus boolean as an int, so a bool would be too small here.
        int has_owner = 0;
        int r = sd_bus_message_read(reply, "b", &has_owner);
        sd_bus_message_unref(reply);
        check(r, "read NameHasOwner");
        if (has_owner)
            return;
        if (has_ended(sim_)) {
            sim_ = -1;
            fail("sorvel-sim ended before taking its name");
        }
        if (Clock::now() > deadline)
            fail("sorvel-sim did not take its name in time");
        usleep(10000);
    }
}

} // namespace sorvel::plain
