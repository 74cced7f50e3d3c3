// How a command ends early: one line for stderr and the exit status.
#pragma once

#include <string>

namespace sorvelctl {

enum ExitStatus : int { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

// Thrown by the commands; main prints "sorvelctl: MESSAGE" and exits with status.
struct Failure {
    ExitStatus status;
    std::string message;
};

[[noreturn]] inline void fail(std::string message) {
    throw Failure{exit_failed, std::move(message)};
}
[[noreturn]] inline void usage_error(std::string message) {
    throw Failure{exit_usage, std::move(message)};
}

} // namespace sorvelctl
