// The system bus of another machine: -H [USER@]HOST[:PORT] reaches it
// through ssh and systemd-stdio-bridge there, -M CONTAINER that of a local
// container through systemd-machined.
#pragma once

#include <cstdint>
#include <string>

#include <sorvel/sorvel.hpp>

namespace sorvelctl {

struct BusChoice;

// Refuses a choice that names two machines, or another machine and another
// bus as well, or a host that -H does not take ([USER@]HOST[:PORT], a name
// or address only).
void check_remote_choice(const BusChoice &choice);

// What ssh writes to its standard error while the link lasts, kept to say
// why the link failed. Empty for a connection without ssh.
class SshErrors {
public:
    SshErrors() = default;
    SshErrors(const SshErrors &) = delete;
    SshErrors &operator=(const SshErrors &) = delete;
    ~SshErrors();

    // The reason in ssh's words ("ssh: connect to host ...: Connection
    // refused", "systemd-stdio-bridge not found"), or "" when it said
    // nothing. Waits up to wait_usec for ssh to finish writing it.
    std::string reason(uint64_t wait_usec);
    // What to say when the link failed with error (a negative errno;
    // -ETIMEDOUT: it did not come up within timeout_usec): the reason in
    // ssh's words, or what is known without them.
    std::string link_failure(int error, uint64_t timeout_usec);
    // Whether the connection runs over ssh.
    bool over_ssh() const { return over_ssh_; }
    // Takes over fd, the reading end of ssh's standard error (-1: none).
    void keep(int fd);
    // Writes what ssh has written so far to standard error.
    void pass_on();

private:
    // Reads what ssh writes until the pipe ends or wait_usec has passed.
    void read_for(uint64_t wait_usec);

    bool over_ssh_ = false;
    int fd_ = -1; // the reading end of ssh's standard error
    std::string text_;
};

// The system bus of destination (as -H takes it) through ssh, its handshake
// begun (Service finishes it); fails with a line saying what failed, ssh's
// reason waited for up to timeout_usec.
sorvel::bus open_over_ssh(const std::string &destination, uint64_t timeout_usec, SshErrors &errors);

// The system bus of the local container machine, through systemd-machined;
// empty on failure, *error = -errno.
sorvel::bus open_in_container(const std::string &machine, int *error);

} // namespace sorvelctl
