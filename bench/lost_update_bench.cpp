#include "lost_update_bench.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <sorvel/sorvel.hpp>

#include "bench_devices.h"
#include "child_process.h"
#include "private-bus/bus_daemon.h"
#include "private-bus/private_service.h"
#include "text.h"

namespace bench {
namespace {

constexpr int setting_writers = 16;
constexpr int failing_writers = 8; // their mute, turned over, is refused
constexpr int rounds = 36;
constexpr const char *selector = "device0/in:connection0/type0/signal0/channel0";
constexpr const char *channel = "/com/velk/Sorvel/device0/connection0/type0/signal0/channel0";
constexpr const char *gain_property = "com.velk.AudioChannel.Gain";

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

Message send(sd_bus *bus, Message call) {
    sd_bus_message *reply = nullptr;
    check(sd_bus_call(bus, call.get(), 0, nullptr, &reply), "a control call");
    return Message(reply);
}

// The gains the service took at the channel, in the order it took them.
std::vector<int32_t> taken_gains(sd_bus *bus) {
    Message reply = send(bus, control_call(bus, "GetWrites"));
    std::vector<int32_t> gains;
    check(sd_bus_message_enter_container(reply.get(), 'a', "(sssvb)"), "read the writes");
    const char *path, *interface, *property;
    int r;
    while ((r = sd_bus_message_enter_container(reply.get(), 'r', "sssvb")) > 0) {
        check(sd_bus_message_read(reply.get(), "sss", &path, &interface, &property),
              "read a write");
        int32_t gain = 0;
        bool is_gain = std::strcmp(path, channel) == 0 && std::strcmp(property, "Gain") == 0;
        if (is_gain)
            check(sd_bus_message_read(reply.get(), "v", "i", &gain), "read a gain");
        else
            check(sd_bus_message_skip(reply.get(), "v"), "skip a value");
        int accepted = 0;
        check(sd_bus_message_read(reply.get(), "b", &accepted), "read a write");
        check(sd_bus_message_exit_container(reply.get()), "read a write");
        if (is_gain && accepted)
            gains.push_back(gain);
    }
    check(r, "read a write");
    return gains;
}

struct Count {
    std::size_t put_backs = 0;
    std::size_t lost = 0; // put back over another client's gain
};

// Each writer sets its own gains, writer * 1000 + round, none written twice.
Count measure(int device_count, const std::string &sorvelctl) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench-lost");
    const std::string document = folder + "/document.json";
    write_document(device_count, document);
    sorvel::private_bus::PrivateService service(document);
    unlink(document.c_str());
    Message refuse = control_call(service.bus(), "RefuseWrite");
    check(sd_bus_message_append(refuse.get(), "sssss", channel, "com.velk.AudioChannel", "Mute",
                                "org.example.Error.Locked", "locked"),
          "fill RefuseWrite");
    send(service.bus(), std::move(refuse));

    std::vector<std::string> outputs;
    {
        std::vector<std::unique_ptr<ChildProcess>> writers;
        for (int writer = 0; writer < setting_writers + failing_writers; ++writer) {
            bool failing = writer >= setting_writers;
            std::ostringstream loop;
            loop << "i=0; while [ $i -lt " << rounds << " ]; do \"$0\" --address '"
                 << service.address() << "' set " << selector << " gain=$((" << writer * 1000
                 << " + i))" << (failing ? " mute=toggle" : "") << " || "
                 << (failing ? "true" : "exit 1") << "; i=$((i + 1)); done";
            outputs.push_back(folder + "/writer" + std::to_string(writer));
            writers.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{"/bin/sh", "-c", loop.str(), sorvelctl}, outputs.back()));
        }
        for (std::unique_ptr<ChildProcess> &writer : writers)
            writer->finish();
    }

    // A put-back is the first write of its earlier value after the failed
    // writer's own; it overwrote another client's gain when the service held
    // another than that writer's own just before it.
    const std::vector<int32_t> gains = taken_gains(service.bus());
    std::map<int32_t, std::size_t> at; // each gain a writer set, where it was taken
    for (std::size_t k = 0; k < gains.size(); ++k)
        at.emplace(gains[k], k);
    std::vector<bool> claimed(gains.size());
    Count count;
    const std::string prefix = std::string("put back: ") + channel + " " + gain_property + ": ";
    for (int writer = setting_writers; writer < setting_writers + failing_writers; ++writer) {
        std::istringstream lines(file_text(outputs[writer]));
        for (std::string line; std::getline(lines, line);) {
            long own = 0, earlier = 0;
            if (line.rfind(prefix, 0) != 0 ||
                std::sscanf(line.c_str() + prefix.size(), "%ld -> %ld", &own, &earlier) != 2)
                continue;
            ++count.put_backs;
            auto own_at = at.find(static_cast<int32_t>(own));
            if (own_at == at.end())
                throw std::runtime_error("a put-back of a gain the service never took");
            for (std::size_t k = own_at->second + 1; k < gains.size(); ++k)
                if (gains[k] == earlier && !claimed[k]) {
                    claimed[k] = true;
                    count.lost += gains[k - 1] != own;
                    break;
                }
        }
    }
    for (const std::string &output : outputs)
        unlink(output.c_str());
    rmdir(folder.c_str());
    return count;
}

} // namespace

void print_lost_updates(int device_count, const std::vector<std::string> &sorvelctl_paths) {
    std::printf("\n| `sorvelctl set` of one gain, %d writers (%d failing on a refused mute) × %d "
                "rounds, %s objects | put-backs | of them over another client's gain | rate |\n"
                "|---|---:|---:|---:|\n",
                setting_writers + failing_writers, failing_writers, rounds,
                with_commas(long{device_count} * objects_per_device).c_str());
    for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build) {
        Count count = measure(device_count, sorvelctl_paths[build]);
        std::printf("| `sorvelctl` %zu | %zu | %zu | %.1f %% |\n", build + 1, count.put_backs,
                    count.lost,
                    count.put_backs ? 100.0 * static_cast<double>(count.lost) /
                                          static_cast<double>(count.put_backs)
                                    : 0.0);
        std::fflush(stdout);
    }
}

} // namespace bench
