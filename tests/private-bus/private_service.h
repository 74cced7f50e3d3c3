// A private system-type dbus-daemon with sorvel-sim on it, for programs that
// cannot link the sanitized test support: the benchmarks and the
// allocation-failure sweeps. Setup failures throw std::runtime_error; both
// processes are stopped in the destructor and die with the program.
#pragma once

#include <string>
#include <sys/types.h>

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

namespace sorvel::private_bus {

class PrivateService {
public:
    // Writes devices (borrowed) as the simulator's document and starts both
    // processes; returns once the simulator owns its name.
    explicit PrivateService(sorvel_device **devices);
    // Serves the simulator document at document_path as it stands.
    explicit PrivateService(const std::string &document_path);
    PrivateService(const PrivateService &) = delete;
    PrivateService &operator=(const PrivateService &) = delete;
    ~PrivateService();

    // A client connection to the private bus, open while the service lives.
    sd_bus *bus() const { return client_; }
    // The bus address, for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string &address() const { return address_; }

private:
    // Makes the folder; a constructor that delegates here is cleaned up by the
    // destructor when it throws.
    PrivateService();
    void start(const std::string &document_path);
    void wait_for_service();
    void shut_down();

    std::string folder_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t sim_ = -1;
    sd_bus *client_ = nullptr;
};

} // namespace sorvel::private_bus
