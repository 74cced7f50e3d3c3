#include "follow_bench.h"

#include <algorithm>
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
// Text, because it is passed as a command argument and printed in the table heading.
constexpr const char *delay_seconds = "1";
// Each occurrence in the follower's output counts as one store, so this text must match what the
// command prints.
constexpr const char *stored_line = "stored the configuration in ";

// Whether done() holds within limit, looked at every 10 ms.
template <typename Done> bool wait_until(Done done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::size_t count_of(const std::string &all, const std::string &text) {
    std::size_t count = 0;
    // The search resumes one character after the last match, and npos ends it.
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

// The channel that watch follows, the first of the generated configuration.
constexpr const char *watched_selector = "device0/in:connection0/type0/signal0/channel0";
constexpr const char *watched_path = "/com/velk/Sorvel/device0/connection0/type0/signal0/channel0";
constexpr int watch_storm_changes = 50'000;

// How often a process has given up the CPU of its own accord: each a wake-up
// after a sleep.
long voluntary_switches(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    throw std::runtime_error("cannot read the context switches of a child");
}

// sorvelctl watch of the watched channel, its lines going to a file.
class Watcher {
public:
    Watcher(const std::string &address, const std::string &folder,
            const std::string &sorvelctl = SORVELCTL_PATH)
        : output_(folder + "/watch.out"), process_({sorvelctl, "--address", address, "--quiet",
                                                    "watch", "channel", watched_selector},
                                                   output_) {
        // Subscribed by then, however loaded the machine.
        std::this_thread::sleep_for(1s);
    }
    std::size_t lines() const { return count_of(file_text(output_), "\n"); }
    pid_t pid() const { return process_.pid(); }
    void stop() {
        process_.finish(SIGTERM);
        unlink(output_.c_str());
    }

private:
    std::string output_;
    ChildProcess process_;
};

// The CPU time a process has had, from the scheduler's account in nanoseconds.
double cpu_ms(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    // The first field is the time spent on the CPU; extraction also fails when the file could not
    // be opened, for instance because the process is gone.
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
        return wait_until([&] { return stores() >= count; }, limit);
    }
    double cpu() const { return cpu_ms(process_.pid()); }
    pid_t pid() const { return process_.pid(); }

    // SIGTERM, as systemd stops it; throws unless it ends with status 0.
    void stop() { process_.finish(SIGTERM); }

private:
    std::string output_;
    ChildProcess process_;
};

std::vector<std::string> channel_paths(sd_bus *bus) {
    sorvel::device_list devices = sorvel::device_list::read(bus);
    std::vector<std::string> paths;
    // The paths are kept as strings of their own, since the device list ends with this function.
    for (const sorvel_channel *channel : channels_of(devices.get()))
        paths.push_back(channel->object_path);
    // storm() takes a remainder by the number of paths, so an empty list must not reach it.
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
            // sd_bus_send() may leave messages queued in the client; flushing first keeps them
            // from waiting through the sleep.
            check(sd_bus_flush(bus), "send the writes");
            // Batch starts are computed from the common start, so a late batch does not delay the
            // later ones. With 10,000 changes over 2 s, change 50 is due at 10 ms and change 9,950
            // at 1.99 s.
            std::this_thread::sleep_until(start + length * made / changes);
        }
        const std::string &path = channels[static_cast<std::size_t>(made) % channels.size()];
        sd_bus_message *raw = nullptr;
        check(sd_bus_message_new_method_call(bus, &raw, "com.velk.Sorvel", path.c_str(),
                                             "org.freedesktop.DBus.Properties", "Set"),
              "make a write");
        // Holds this function's reference, so the message is released at the end of each round and
        // also when a later check throws.
        std::unique_ptr<sd_bus_message, sd_bus_message *(*)(sd_bus_message *)> write(
            raw, sd_bus_message_unref);
        // The value rises by one per pass over the channels: with 8 channels, changes 0 to 7 write
        // 1 and changes 8 to 15 write 2. The cast matters because "i" reads a 32-bit integer from
        // the variable arguments.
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

    Watcher watcher(service.address(), folder);
    const long follower_switches = voluntary_switches(follower.pid());
    const long watcher_switches = voluntary_switches(watcher.pid());
    std::this_thread::sleep_for(idle_length);
    const std::size_t idle_stores = follower.stores() - 1 - storm_stores;
    const double cpu_idle = follower.cpu() - cpu_ready - cpu_storm;
    const double minutes = std::chrono::duration<double>(idle_length).count() / 60;
    const double follower_wakeups =
        static_cast<double>(voluntary_switches(follower.pid()) - follower_switches) / minutes;
    const double watcher_wakeups =
        static_cast<double>(voluntary_switches(watcher.pid()) - watcher_switches) / minutes;
    watcher.stop();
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
    std::printf("| wake-ups per minute of idle: `store --follow` / `watch` | %.0f / %.0f |\n",
                follower_wakeups, watcher_wakeups);
    std::fflush(stdout);
}

namespace {

constexpr int watch_runs = 5;

// The thread's CPU time in ms.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A match on the watched channel's change notifications, on a connection of
// its own, that does nothing with them but count them. It is in place once
// made, and reads nothing until hear().
class DoNothingMatch {
public:
    explicit DoNothingMatch(const std::string &address)
        : bus_(sorvel::private_bus::connect_to(address), sd_bus_flush_close_unref) {
        using sorvel::private_bus::check;
        const std::string rule = std::string("type='signal',sender='com.velk.Sorvel',path='") +
                                 watched_path +
                                 "',interface='org.freedesktop.DBus.Properties',member='"
                                 "PropertiesChanged'";
        // In place once the bus daemon has answered: the call waits for it.
        check(sd_bus_add_match(
                  bus_.get(), nullptr, rule.c_str(),
                  [](sd_bus_message *, void *heard, sd_bus_error *) {
                      ++*static_cast<int *>(heard);
                      return 0;
                  },
                  &heard_),
              "add the match");
    }

    // Takes notifications until it has count; the CPU time that took in ms.
    double hear(int count) {
        using sorvel::private_bus::check;
        const double start = thread_cpu_ms();
        while (heard_ < count) {
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r == 0)
                r = sd_bus_wait(bus_.get(), UINT64_MAX);
            check(r < 0 ? r : 0, "hear the notifications");
        }
        return thread_cpu_ms() - start;
    }

private:
    std::unique_ptr<sd_bus, sd_bus *(*)(sd_bus *)> bus_;
    int heard_ = 0;
};

// The CPU time in ms that watch and a do-nothing match each take for the
// notifications of one storm. The storm is made while neither reads, so that
// each then takes its backlog as fast as it can: its top rate, whatever the
// storm's pace and however a listener that keeps up happens to sleep between
// notifications.
struct ListenerCosts {
    double watch_ms;
    double match_ms;
};

ListenerCosts listen_to_storm(const sorvel::private_bus::PrivateService &service,
                              const std::string &folder, const std::string &sorvelctl) {
    Watcher watcher(service.address(), folder, sorvelctl);
    DoNothingMatch match(service.address());
    if (kill(watcher.pid(), SIGSTOP) != 0)
        throw std::runtime_error("cannot stop watch during the storm");
    storm(service.bus(), {watched_path}, watch_storm_changes, 0s);
    const double watch_ready = cpu_ms(watcher.pid());
    if (kill(watcher.pid(), SIGCONT) != 0)
        throw std::runtime_error("cannot let watch go on after the storm");
    const double match_ms = match.hear(watch_storm_changes);
    if (!wait_until(
            [&] { return watcher.lines() >= static_cast<std::size_t>(watch_storm_changes); }, 60s))
        throw std::runtime_error("watch did not print every notification");
    const double watch_ms = cpu_ms(watcher.pid()) - watch_ready;
    watcher.stop();
    return {watch_ms, match_ms};
}

} // namespace

void print_watch_costs(int device_count, const std::vector<std::string> &sorvelctl_paths) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench-watch");
    const std::string document = folder + "/document.json";
    write_document(device_count, document);
    sorvel::private_bus::PrivateService service(document);
    unlink(document.c_str());

    // The builds take turns; each run's watch is set beside that run's match.
    std::vector<std::vector<ListenerCosts>> costs(sorvelctl_paths.size());
    for (int run = 0; run < watch_runs; ++run)
        for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build)
            costs[build].push_back(listen_to_storm(service, folder, sorvelctl_paths[build]));
    rmdir(folder.c_str());

    const double count = watch_storm_changes;
    std::printf("\n%s notifications of one channel, made while the listeners wait and then taken"
                " as fast as each can, in %d runs; k per s by the listener's CPU time, the most"
                " of the runs; × match, each run's watch ÷ that run's match, the median and the"
                " least and the most of the runs.\n",
                with_commas(watch_storm_changes).c_str(), watch_runs);
    for (std::size_t build = 0; sorvelctl_paths.size() > 1 && build < sorvelctl_paths.size();
         ++build)
        std::printf("`sorvelctl` %zu: %s\n", build + 1, sorvelctl_paths[build].c_str());
    std::printf("\n| listener | k per s | × match | least–most |\n|---|---:|---:|---:|\n");
    double match_best = 0;
    for (const std::vector<ListenerCosts> &runs : costs)
        for (const ListenerCosts &run : runs)
            match_best = std::max(match_best, count / run.match_ms);
    std::printf("| a match that does nothing | %.0f | 1.00 | |\n", match_best);
    for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build) {
        double best = 0;
        std::vector<double> ratios;
        for (const ListenerCosts &run : costs[build]) {
            best = std::max(best, count / run.watch_ms);
            ratios.push_back(run.match_ms / run.watch_ms);
        }
        std::sort(ratios.begin(), ratios.end());
        std::string label = "`sorvelctl watch channel`, into a file";
        if (sorvelctl_paths.size() > 1)
            label += ", " + std::to_string(build + 1);
        std::printf("| %s | %.0f | %.2f | %.2f–%.2f |\n", label.c_str(), best,
                    ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
    std::fflush(stdout);
}

} // namespace bench
