/*
 * Starts the sshd fixture as a child process and collects the NAME=value lines it writes to a pipe
 * in a map, which the accessors and the client's environment read later. The constructor returns
 * once the pid line has come.
 */
#include "support/ssh_machine.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "private-bus/bus_daemon.h"

namespace sorvel::test {

SshMachine::SshMachine(const PrivateBus &bus, Bridge bridge) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0)
        private_bus::fail("pipe", errno);
    std::vector<std::string> argv = {SORVEL_SSHD_FIXTURE, "run", folder_.path(),
                                     bus.folder() + "/system_bus_socket"};
    if (bridge == Bridge::Missing)
        argv.push_back("--no-bridge");
    fixture_.start(argv, pipe_fds[1]);
    // With this copy closed, the pipe can end when the fixture's side closes, instead of being
    // held open from here.
    close(pipe_fds[1]);
    try {
        // The SORVEL_SSHD_PID line comes last, once sshd listens.
        while (!reached_.count("SORVEL_SSHD_PID")) {
            std::string line =
                private_bus::read_line(pipe_fds[0], std::chrono::seconds(60), "sshd-fixture line");
            std::size_t equals = line.find('=');
            if (equals != std::string::npos)
                reached_[line.substr(0, equals)] = line.substr(equals + 1);
        }
    } catch (...) {
        // A constructor that throws does not run its own class's destructor, so the raw descriptor
        // is closed by hand.
        close(pipe_fds[0]);
        throw;
    }
    close(pipe_fds[0]);
}

std::map<std::string, std::string> SshMachine::client_environment() const {
    const char *path = std::getenv("PATH");
    return {{"PATH", reached_.at("SORVEL_SSH_PATH") + ":" + (path ? path : "/usr/bin:/bin")},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + folder_.path() + "/no-local-bus"}};
}

} // namespace sorvel::test
