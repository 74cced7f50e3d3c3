/*
 * Measures how often a `sorvelctl set` that fails part way puts its old gain back over a gain that
 * another client has set meanwhile. For each run, measure() starts a fresh private service that
 * refuses one channel's mute, lets shell loops of writers compete for that channel's gain, and
 * then judges the run from the service's own record of writes and senders. The record is read only
 * after the writers have been finished. print_lost_updates() adds up the runs of each build and
 * prints them as a Markdown table.
 */
#include "lost_update_bench.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

#include <sorvel/sorvel.hpp>

#include "bench_devices.h"
#include "child_process.h"
#include "tests/private-bus/bus_daemon.h"
#include "tests/private-bus/private_service.h"
#include "text.h"

namespace bench {
namespace {

constexpr int setting_writers = 16;
// These take the writer numbers after the setting ones: 0 to 15 set a gain only, 16 to 23 also
// toggle the mute.
constexpr int failing_writers = 8; // their mute, turned over, is refused
constexpr int rounds = 36;
// Runs of the rounds for each build, the builds taking turns: enough
// put-backs to tell a rate of 1 % from one of 3 %.
constexpr int repeats = 8;
// Text, because it is pasted into the shell loop and the table. With 36 rounds, one run sleeps for
// at least 28.8 s.
constexpr const char *pause_seconds = "0.8";
constexpr const char *selector = "device0/in:connection0/type0/signal0/channel0";
// The object path of the channel that selector names: writers use the selector, taken_gains()
// compares this path, so the two must change together.
constexpr const char *channel = "/com/velk/Sorvel/device0/connection0/type0/signal0/channel0";

using sorvel::private_bus::check;

struct MessageUnref {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

Message control_call(sd_bus *bus, const char *method) {
    sd_bus_message *raw = nullptr;
    check(sd_bus_message_new_method_call(bus, &raw, "com.velk.Sorvel", "/com/velk/SorvelSim",
                                         "com.velk.SorvelSim.Control", method),
          method);
    return Message(raw);
}

// Takes over the call and releases it on return; the caller owns the reply. The timeout of 0
// selects sd-bus's default.
Message send(sd_bus *bus, Message call) {
    sd_bus_message *reply = nullptr;
    check(sd_bus_call(bus, call.get(), 0, nullptr, &reply), "a control call");
    return Message(reply);
}

// A gain the service took at the channel, and the client that sent it.
struct TakenGain {
    int32_t gain;
    std::string sender;
};

// The gains the service took at the channel, in the order it took them.
std::vector<TakenGain> taken_gains(sd_bus *bus) {
    Message writes = send(bus, control_call(bus, "GetWrites"));
    // The two replies are matched by position, so no write may arrive between these calls.
    Message senders = send(bus, control_call(bus, "GetWriteSenders"));
    std::vector<TakenGain> gains;
    check(sd_bus_message_enter_container(writes.get(), 'a', "(sssvb)"), "read the writes");
    check(sd_bus_message_enter_container(senders.get(), 'a', "s"), "read the senders");
    // sd-bus lends these strings from the messages, so they last only as long as writes and
    // senders do; TakenGain copies the sender.
    const char *path, *interface, *property, *sender;
    int r;
    while ((r = sd_bus_message_enter_container(writes.get(), 'r', "sssvb")) > 0) {
        check(sd_bus_message_read(writes.get(), "sss", &path, &interface, &property),
              "read a write");
        // Read for every write, even one of another property, to keep both lists in step.
        check(sd_bus_message_read(senders.get(), "s", &sender), "read a sender");
        int32_t gain = 0;
        // The variant has to be consumed either way, or the boolean behind it could not be read.
        bool is_gain = std::strcmp(path, channel) == 0 && std::strcmp(property, "Gain") == 0;
        if (is_gain)
            check(sd_bus_message_read(writes.get(), "v", "i", &gain), "read a gain");
        else
            check(sd_bus_message_skip(writes.get(), "v"), "skip a value");
        // sd-bus stores a D-Bus boolean in an int, not in a bool.
        int accepted = 0;
        check(sd_bus_message_read(writes.get(), "b", &accepted), "read a write");
        check(sd_bus_message_exit_container(writes.get()), "read a write");
        if (is_gain && accepted)
            gains.push_back({gain, sender});
    }
    // The loop ends on 0 at the end of the array and on a negative error alike; this tells them
    // apart.
    check(r, "read a write");
    return gains;
}

struct Count {
    std::size_t put_backs = 0;
    std::size_t lost = 0; // put back over another client's gain

    Count &operator+=(const Count &more) {
        put_backs += more.put_backs;
        lost += more.lost;
        return *this;
    }
};

// Each writer sets its own gains, writer * 1000 + round, and pauses between
// rounds, so that another client's write comes now and then.
Count measure(int device_count, const std::string &sorvelctl) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench-lost");
    const std::string document = folder + "/document.json";
    write_document(device_count, document);
    sorvel::private_bus::PrivateService service(document);
    unlink(document.c_str());
    rmdir(folder.c_str());
    // Set before any writer starts, so that the first failing round is refused too.
    Message refuse = control_call(service.bus(), "RefuseWrite");
    check(sd_bus_message_append(refuse.get(), "sssss", channel, "com.velk.AudioChannel", "Mute",
                                "org.example.Error.Locked", "locked"),
          "fill RefuseWrite");
    send(service.bus(), std::move(refuse));

    {
        std::vector<std::unique_ptr<ChildProcess>> writers;
        for (int writer = 0; writer < setting_writers + failing_writers; ++writer) {
            bool failing = writer >= setting_writers;
            std::ostringstream loop;
            // The shell receives the sorvelctl path as $0, which spares quoting it in the script.
            // Writer 17 in round 5 sends gain=17005 with mute=toggle; its failure is expected and
            // the loop goes on, whereas a setting writer stops at its first failure.
            loop << "i=0; while [ $i -lt " << rounds << " ]; do \"$0\" --address '"
                 << service.address() << "' set " << selector << " gain=$((" << writer * 1000
                 << " + i))" << (failing ? " mute=toggle 2>/dev/null" : " || exit 1") << "; sleep "
                 << pause_seconds << "; i=$((i + 1)); done";
            writers.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{"/bin/sh", "-c", loop.str(), sorvelctl}, "/dev/null"));
        }
        for (std::unique_ptr<ChildProcess> &writer : writers)
            writer->finish();
    }

    // A client that wrote the gain twice put its first write back; that
    // overwrote another client's gain unless its own came just before.
    const std::vector<TakenGain> gains = taken_gains(service.bus());
    // Each round starts a new sorvelctl process with its own bus connection, so a sender seen
    // twice is one command writing twice, not a later round.
    std::map<std::string, std::size_t> first_of; // each client's first gain, where it came
    Count count;
    for (std::size_t k = 0; k < gains.size(); ++k) {
        auto [first, new_sender] = first_of.emplace(gains[k].sender, k);
        if (new_sender)
            continue;
        ++count.put_backs;
        // Senders A, B, A give first 0 and k - 1 = 1: B's gain was overwritten. A, A gives 0 and
        // 0: nothing was lost. A repeated sender implies k is at least 1, so k - 1 cannot wrap.
        count.lost += first->second != k - 1;
    }
    return count;
}

double percent(std::size_t part, std::size_t whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

} // namespace

void print_lost_updates(int device_count, const std::vector<std::string> &sorvelctl_paths) {
    std::printf("\n| `sorvelctl set` of one gain, %d writers (%d failing on a refused mute) × %d "
                "rounds %s s apart, %d runs, %s objects | put-backs | of them over another "
                "client's gain | rate | in each run |\n"
                "|---|---:|---:|---:|---|\n",
                setting_writers + failing_writers, failing_writers, rounds, pause_seconds, repeats,
                with_commas(long{device_count} * objects_per_device).c_str());
    std::vector<Count> totals(sorvelctl_paths.size());
    std::vector<std::string> runs(sorvelctl_paths.size());
    // Builds alternate within each repeat, so that a drift in the machine's load falls on all of
    // them.
    for (int repeat = 0; repeat < repeats; ++repeat)
        for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build) {
            Count count = measure(device_count, sorvelctl_paths[build]);
            totals[build] += count;
            runs[build] += (repeat ? ", " : "") + std::to_string(count.lost) + "/" +
                           std::to_string(count.put_backs);
        }
    for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build) {
        const Count &count = totals[build];
        std::printf("| `sorvelctl` %zu | %zu | %zu | %.1f %% | %s |\n", build + 1, count.put_backs,
                    count.lost, percent(count.lost, count.put_backs), runs[build].c_str());
    }
    std::fflush(stdout);
}

} // namespace bench
