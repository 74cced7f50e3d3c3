// Another machine as sorvelctl -H reaches it: tests/remote/sshd-fixture run
// for a private bus, an sshd on 127.0.0.1 whose logins see that bus as their
// system bus. Set-up failures throw std::runtime_error; the sshd stops with
// the object, or with the test process.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"

namespace sorvel::test {

class SshMachine {
public:
    enum class Bridge { Installed, Missing };

    explicit SshMachine(const PrivateBus &bus, Bridge bridge = Bridge::Installed);

    // USER@127.0.0.1:PORT, as -H takes it.
    const std::string &destination() const { return reached_.at("SORVEL_SSH_DESTINATION"); }
    const std::string &port() const { return reached_.at("SORVEL_SSH_PORT"); }
    // The listening sshd, whose children serve the logins.
    pid_t sshd_pid() const { return std::stoi(reached_.at("SORVEL_SSHD_PID")); }
    // What a client of this machine runs with: PATH finds the ssh that holds
    // its key and known host, and the local system bus is one that does not
    // exist, so that only the link reaches a bus.
    std::map<std::string, std::string> client_environment() const;

private:
    TempDir folder_;
    ChildProcess fixture_;                       // stopped before folder_ goes
    std::map<std::string, std::string> reached_; // the fixture's SORVEL_SSH_* lines
};

} // namespace sorvel::test
