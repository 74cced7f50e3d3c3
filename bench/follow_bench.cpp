#include "follow_bench.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "bench_devices.h"
#include "child_process.h"
#include "tests/private-bus/bus_daemon.h"
#include "tests/private-bus/private_service.h"
#include "text.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int storm_changes = 10'000;
constexpr auto storm_length = 2s;
constexpr auto idle_length = 60s;
constexpr const char *delay_seconds = "1";
constexpr const char *stored_line = "stored the configuration in ";

std::size_t count_of(const std::string &all, const std::string &text) {
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

// The CPU time a process has had, from the scheduler's account in nanoseconds.
double cpu_ms(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    if (!(schedstat >> nanoseconds))
        throw std::runtime_error("cannot read the CPU time of the follower");
    return nanoseconds / 1e6;
}

// The follower, its verbose lines going to a file.
class Follower {
public:
    Follower(const std::string &address, const std::string &folder)
        : output_(folder + "/follower.out"),
          process_({SORVELCTL_PATH, "--address", address, "store", "--follow", "--verbose",
                    "--delay", delay_seconds, folder + "/state.json"},
                   output_) {
        wait_for_stores(1, 30s);
    }

    std::size_t stores() const { return count_of(file_text(output_), stored_line); }
    // False when fewer than count stores came within limit.
    bool wait_for_stores(std::size_t count, Clock::duration limit) const {
        const auto deadline = Clock::now() + limit;
        while (stores() < count) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    double cpu() const { return cpu_ms(process_.pid()); }

    // SIGTERM, as systemd stops it; throws unless it ends with status 0.
    void stop() { process_.finish(SIGTERM); }

private:
    std::string output_;
    ChildProcess process_;
};

std::vector<std::string> channel_paths(sd_bus *bus) {
    sorvel::device_list devices = sorvel::device_list::read(bus);
    std::vector<std::string> paths;
    for (const sorvel_channel *channel : channels_of(devices.get()))
        paths.push_back(channel->object_path);
    if (paths.empty())
        throw std::runtime_error("the generated configuration has no channel");
    return paths;
}

// Sets changes gains, spread evenly over length; each is a real change and
// makes the service send one change notification. The writes expect no
// answer, so that the client's round trips do not stretch the storm. Returns
// the time it took, until the service has taken the last one.
double storm(sd_bus *bus, const std::vector<std::string> &channels, int changes,
             Clock::duration length) {
    using sorvel::private_bus::check;
    const auto start = Clock::now();
    constexpr int batch = 50;
    for (int made = 0; made < changes; ++made) {
        if (made % batch == 0) {
            check(sd_bus_flush(bus), "send the writes");
            std::this_thread::sleep_until(start + length * made / changes);
        }
        const std::string &path = channels[static_cast<std::size_t>(made) % channels.size()];
        sd_bus_message *raw = nullptr;
        check(sd_bus_message_new_method_call(bus, &raw, "com.velk.Sorvel", path.c_str(),
                                             "org.freedesktop.DBus.Properties", "Set"),
              "make a write");
        std::unique_ptr<sd_bus_message, sd_bus_message *(*)(sd_bus_message *)> write(
            raw, sd_bus_message_unref);
        check(sd_bus_message_append(raw, "ssv", "com.velk.AudioChannel", "Gain", "i",
                                    static_cast<int32_t>(made / channels.size() + 1)),
              "fill a write");
        check(sd_bus_message_set_expect_reply(raw, 0), "make a write expect no answer");
        check(sd_bus_send(bus, raw, nullptr), "send a write");
    }
    // An answered call behind the writes: the service has taken them all.
    check(sd_bus_call_method(bus, "com.velk.Sorvel", "/com/velk/Sorvel",
                             "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, ""),
          "ping the service");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

void print_follower_costs(int device_count) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench-follow");
    const std::string document = folder + "/document.json";
    write_document(device_count, document);
    sorvel::private_bus::PrivateService service(document);
    const std::vector<std::string> paths = channel_paths(service.bus());

    Follower follower(service.address(), folder);
    const double cpu_ready = follower.cpu();
    const double storm_seconds = storm(service.bus(), paths, storm_changes, storm_length);
    if (!follower.wait_for_stores(2, 30s))
        throw std::runtime_error("the follower did not store after the storm");
    // Its store after the storm is --delay after the last change.
    std::this_thread::sleep_for(2s);
    const std::size_t storm_stores = follower.stores() - 1;
    const double cpu_storm = follower.cpu() - cpu_ready;

    std::this_thread::sleep_for(idle_length);
    const std::size_t idle_stores = follower.stores() - 1 - storm_stores;
    const double cpu_idle = follower.cpu() - cpu_ready - cpu_storm;
    follower.stop();
    unlink((folder + "/state.json").c_str());
    unlink((folder + "/follower.out").c_str());
    unlink(document.c_str());
    rmdir(folder.c_str());

    const double storm_window = storm_seconds + 2;
    std::printf("\n| `sorvelctl store --follow --delay %s`, %d objects | |\n|---|---:|\n",
                delay_seconds, device_count * objects_per_device);
    std::printf("| changes made, each one notification | %d in %.2f s |\n", storm_changes,
                storm_seconds);
    std::printf("| stores they caused | %zu |\n", storm_stores);
    std::printf("| stores per second, from the first change to 2 s after the last | %.2f |\n",
                static_cast<double>(storm_stores) / storm_window);
    std::printf("| follower CPU time per 1,000 notifications, its stores included (ms) | %.2f |\n",
                cpu_storm / (storm_changes / 1000.0));
    std::printf("| stores in %lld s idle | %zu |\n",
                static_cast<long long>(std::chrono::seconds(idle_length).count()), idle_stores);
    std::printf("| follower CPU time in that idle (ms) | %.2f |\n", cpu_idle);
    std::fflush(stdout);
}

} // namespace bench
