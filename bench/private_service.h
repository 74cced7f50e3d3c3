// A private system-type dbus-daemon with sorvel-sim on it serving a device
// list, for the benchmarks. Setup failures throw std::runtime_error; both
// processes are stopped in the destructor and die with the benchmark.
#pragma once

#include <string>
#include <sys/types.h>

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

namespace bench {

class PrivateService {
public:
    // Writes devices (borrowed) as the simulator's document and starts both
    // processes; returns once the simulator owns its name.
    explicit PrivateService(sorvel_device **devices);
    PrivateService(const PrivateService &) = delete;
    PrivateService &operator=(const PrivateService &) = delete;
    ~PrivateService();

    // A client connection to the private bus, open while the service lives.
    sd_bus *bus() const { return client_; }

private:
    void wait_for_service();
    void shut_down();

    std::string folder_;
    pid_t daemon_ = -1;
    pid_t sim_ = -1;
    sd_bus *client_ = nullptr;
};

} // namespace bench
