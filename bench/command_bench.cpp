#include "command_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "bench_devices.h"
#include "child_process.h"
#include "private-bus/bus_daemon.h"
#include "private-bus/private_service.h"
#include "text.h"
#include "wire_size.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int timed_runs = 5;
// Fewer on a configuration with fewer channels.
constexpr std::size_t most_changed_gains = 1000;
constexpr double megabyte = 1e6;

uint64_t aligned(uint64_t offset, uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// The size of a received message's header in the marshalling format: the
// fixed part and the length of the field array, then each field that the
// message carries, a structure of its code and a variant.
uint64_t header_bytes(sd_bus_message *message) {
    uint64_t offset = 16;
    auto add_text = [&](const char *text, bool is_signature) {
        if (!text)
            return;
        offset = aligned(offset, 8) + 4; // the code and the variant's signature of one type
        offset += is_signature ? 1 + std::strlen(text) + 1 : 4 + std::strlen(text) + 1;
    };
    add_text(sd_bus_message_get_path(message), false);
    add_text(sd_bus_message_get_interface(message), false);
    add_text(sd_bus_message_get_member(message), false);
    const sd_bus_error *error = sd_bus_message_get_error(message);
    add_text(error ? error->name : nullptr, false);
    uint64_t reply_cookie = 0;
    if (sd_bus_message_get_reply_cookie(message, &reply_cookie) >= 0)
        offset = aligned(offset, 8) + 4 + 4;
    add_text(sd_bus_message_get_destination(message), false);
    add_text(sd_bus_message_get_sender(message), false);
    const char *signature = sd_bus_message_get_signature(message, 1);
    add_text(signature && *signature ? signature : nullptr, true);
    return aligned(offset, 8);
}

// The size of the GetManagedObjects reply as it came over the bus: its
// header and its body, each measured in the marshalling format.
uint64_t objects_reply_bytes(sd_bus *bus) {
    sd_bus_message *raw = nullptr;
    sorvel::private_bus::check(sd_bus_call_method(bus, "com.velk.Sorvel", "/com/velk/Sorvel",
                                                  "org.freedesktop.DBus.ObjectManager",
                                                  "GetManagedObjects", nullptr, &raw, ""),
                               "call GetManagedObjects");
    sim::BodySize body;
    int r = sim::measure_body(raw, body);
    uint64_t bytes = header_bytes(raw) + body.bytes;
    sd_bus_message_unref(raw);
    sorvel::private_bus::check(r, "measure the GetManagedObjects reply");
    return bytes;
}

struct CommandRow {
    std::string text;
    std::vector<std::string> argv;
    // Text that the command's output must hold.
    std::string expected_output;
    // When not empty: a command run unmeasured after each run, to put back
    // what the measured one changed.
    std::vector<std::string> undo;
};

struct Cost {
    double wall_ms;
    double peak_heap_bytes;
};

class CommandMeter {
public:
    explicit CommandMeter(const std::string &folder)
        : heap_file_(folder + "/heap-peak"), output_file_(folder + "/output") {}
    ~CommandMeter() {
        unlink(heap_file_.c_str());
        unlink(output_file_.c_str());
    }

    // One run with the heap counter preloaded, its output checked, then the
    // best wall time of timed_runs runs with their output going to
    // /dev/null. The undo command follows every run.
    Cost measure(const CommandRow &row) const {
        Cost cost{std::numeric_limits<double>::infinity(), peak_heap(row)};
        for (int run = 0; run < timed_runs; ++run) {
            const auto start = Clock::now();
            ChildProcess(row.argv, "/dev/null").finish();
            cost.wall_ms =
                std::min(cost.wall_ms,
                         std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            undo(row);
        }
        return cost;
    }

private:
    double peak_heap(const CommandRow &row) const {
        unlink(heap_file_.c_str());
        std::vector<std::string> argv{"/usr/bin/env", "LD_PRELOAD=" HEAP_PEAK_LIBRARY,
                                      "SORVEL_HEAP_PEAK_FILE=" + heap_file_};
        argv.insert(argv.end(), row.argv.begin(), row.argv.end());
        ChildProcess(argv, output_file_).finish();
        undo(row);
        if (file_text(output_file_).find(row.expected_output) == std::string::npos)
            throw std::runtime_error(row.text + ": the output lacks \"" + row.expected_output +
                                     "\"");
        const std::string peak = file_text(heap_file_);
        if (peak.empty())
            throw std::runtime_error(row.text + ": the heap counter wrote no peak");
        return std::stod(peak);
    }

    void undo(const CommandRow &row) const {
        if (!row.undo.empty())
            ChildProcess(row.undo, "/dev/null").finish();
    }

    std::string heap_file_;
    std::string output_file_;
};

} // namespace

void print_command_costs(int device_count, const std::string &sorvelctl_path) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench-commands");
    const std::string document = folder + "/document.json";
    const std::string unchanged = folder + "/unchanged.json";
    const std::string changed = folder + "/changed.json";
    const std::string stored = folder + "/stored.json";
    write_document(device_count, document);
    std::size_t changes = 0;
    {
        sorvel::device_list devices{build_devices(device_count)};
        write_devices(devices.get(), unchanged);
        const std::vector<sorvel_channel *> channels = channels_of(devices.get());
        changes = std::min(channels.size(), most_changed_gains);
        // Spread over the whole list.
        for (std::size_t k = 0; k < changes; ++k)
            *channels[channels.size() / changes * k]->gain += 1;
        write_devices(devices.get(), changed);
    }
    sorvel::private_bus::PrivateService service(document);
    const uint64_t reply_bytes = objects_reply_bytes(service.bus());

    const std::vector<std::string> sorvelctl{sorvelctl_path, "--address", service.address()};
    auto command = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), sorvelctl.begin(), sorvelctl.end());
        return arguments;
    };
    const std::vector<CommandRow> rows = {
        {"`busctl call … GetManagedObjects`",
         {"/usr/bin/busctl", "--address=" + service.address(), "call", "com.velk.Sorvel",
          "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"},
         "a{oa{sa{sv}}}",
         {}},
        {"`sorvelctl show`", command({"show"}), "{", {}},
        {"`sorvelctl show --compact`", command({"show", "--compact"}), "{", {}},
        {"`sorvelctl store FILE`", command({"store", stored}), "stored the configuration in", {}},
        {"`sorvelctl apply FILE`, no change",
         command({"apply", unchanged}),
         "nothing to change",
         {}},
        {"`sorvelctl apply FILE`, " + with_commas(static_cast<long>(changes)) + " gains changed",
         command({"apply", changed}), "applied " + std::to_string(changes) + " writes",
         command({"apply", unchanged})},
        {"`sorvelctl restore FILE`, the file of store",
         command({"restore", stored}),
         "nothing to change",
         {}},
    };

    std::vector<Cost> costs;
    {
        CommandMeter meter(folder);
        for (const CommandRow &row : rows)
            costs.push_back(meter.measure(row));
    }
    for (const std::string &file : {document, unchanged, changed, stored})
        unlink(file.c_str());
    rmdir(folder.c_str());

    std::printf("\n`sorvelctl` below: %s\n", sorvelctl_path.c_str());
    std::printf(
        "\n| command, %s objects, reply of %.1f MB | wall time (ms), best of %d | peak heap "
        "(MB) | peak heap × reply | wall × busctl's |\n|---|---:|---:|---:|---:|\n",
        with_commas(long{device_count} * objects_per_device).c_str(),
        static_cast<double>(reply_bytes) / megabyte, timed_runs);
    for (std::size_t k = 0; k < rows.size(); ++k)
        std::printf("| %s | %.0f | %.1f | %.2f | %.2f |\n", rows[k].text.c_str(), costs[k].wall_ms,
                    costs[k].peak_heap_bytes / megabyte,
                    costs[k].peak_heap_bytes / static_cast<double>(reply_bytes),
                    costs[k].wall_ms / costs.front().wall_ms);
    std::fflush(stdout);
}

} // namespace bench
