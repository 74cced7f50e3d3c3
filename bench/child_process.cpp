/*
 * Starts a command with its standard output in a file; afterwards finish reaps it and adds up its
 * CPU time, or else the destructor kills and reaps it.
 */
#include "child_process.h"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/private-bus/bus_daemon.h"

namespace bench {

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &output_path) {
    for (const std::string &arg : argv)
        command_ += (command_.empty() ? "" : " ") + arg;
    int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + output_path);
    try {
        pid_ = sorvel::private_bus::spawn(argv, fd);
    } catch (...) {
        // An exception from spawn would otherwise leave the descriptor open, since no destructor
        // runs for an object whose constructor throws.
        close(fd);
        throw;
    }
    close(fd);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

double ChildProcess::finish(int signal) {
    if (signal != 0)
        kill(pid_, signal);
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    // Cleared before the status is checked, so that the destructor leaves the reaped pid alone
    // even when the check throws.
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("`" + command_ + "` did not end with status 0");
    auto ms = [](const timeval &time) {
        return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

} // namespace bench
