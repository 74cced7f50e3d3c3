// A command the benchmarks run as a child process, through
// sorvel::private_bus::spawn: its standard output goes to a file, and its
// end is waited for and checked.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

class ChildProcess {
public:
    // Starts argv (its program by absolute path) with its standard output
    // written to output_path, which is created or emptied (/dev/null: none).
    ChildProcess(const std::vector<std::string> &argv, const std::string &output_path);
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Kills it when it still runs.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Sends it signal (none when 0) and waits for its end; throws
    // std::runtime_error, naming the command, unless it ended with status 0.
    // Returns the CPU time it had, user and system, in ms.
    double finish(int signal = 0);

private:
    std::string command_;
    pid_t pid_ = -1;
};

} // namespace bench
