// The client's cost of each call of the library against sorvel-sim on a
// private bus, beside what reading the reply alone costs (the floor), on
// generated configurations of 682, 6,820 and 68,200 objects. Prints one
// Markdown table; then, measuring wall time and heap, the table of whole
// commands (sorvelctl's and busctl's, beside floor processes) on the largest
// size with the writes of apply beside a pipelined floor, the lost updates of sorvelctl set's
// restore under concurrent writers, and, measuring CPU time, the table of
// sorvelctl store --follow under a storm of changes and at idle and watch's
// rate, on the first size, and the table of reading from Python on every size.
//
//   sorvel_bench [--instructions CALLGRIND_OUT_FILE] [--commands-only]
//                [--lost-updates-only] [--sorvelctl PATH]... [DEVICES...]
//
// DEVICES are the sizes in devices of 341 objects (default 2 20 200). With
// --instructions the program runs under callgrind (see make
// bench-instructions) and prints the first table only, in instructions
// instead of CPU time. --commands-only prints the commands' table only,
// --lost-updates-only the lost updates' table only; --sorvelctl measures the sorvelctl at PATH
// there instead of this build's; given more than once, each in a column of its own, their runs
// taking turns (an older build beside this one: the two in one run).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "bench_devices.h"
#include "command_bench.h"
#include "floors.h"
#include "follow_bench.h"
#include "lost_update_bench.h"
#include "meter.h"
#include "python_bench.h"
#include "tests/private-bus/bus_daemon.h"
#include "tests/private-bus/private_service.h"
#include "text.h"

namespace {

// The rows of the table, in order; each is measured against the floor row named.
enum Row {
    ObjectsFloor,
    GetDevices,
    SetUnchanged,
    SetOneGain,
    CapabilitiesFloor,
    GetCapabilities,
    DevicesToJson,
    JsonToDevices,
    row_count
};

struct RowName {
    const char *text;
    Row floor;
};

constexpr RowName rows[row_count] = {
    {"floor: GetManagedObjects read, nothing built", ObjectsFloor},
    {"`sorvel_get_devices`", ObjectsFloor},
    {"`sorvel_set_devices`, unchanged list", ObjectsFloor},
    {"`sorvel_set_devices`, one gain changed", ObjectsFloor},
    {"floor: GetDevicesCapabilities read, nothing built", CapabilitiesFloor},
    {"`sorvel_get_devices_caps`", CapabilitiesFloor},
    {"`sorvel_parse_devices_to_json`", ObjectsFloor},
    {"`sorvel_parse_json_to_devices`", ObjectsFloor},
};

// The configuration of the lost-update table: large enough that a reading
// takes a while, small enough for 24 writers' hundreds of readings.
constexpr int lost_update_devices = 20;

[[noreturn]] void failed(const char *what) {
    std::fprintf(stderr, "sorvel_bench: %s\n", what);
    std::exit(1);
}

void require(bool holds, const char *what) {
    if (!holds)
        failed(what);
}

template <typename Record> int count(Record **records) {
    return utils_n_elements(reinterpret_cast<void **>(records));
}

// The gain the changed-gain row writes: the first channel of the selected
// signaling type of the first input.
int32_t &first_gain(sorvel_device **devices) {
    return *devices[0]->inputs[0]->connection_types[0]->signaling_types[0]->channels[0]->gain;
}

// Measures every row on a configuration of device_count devices.
std::vector<double> measure_size(bench::Meter &meter, int device_count) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench");
    const std::string document = folder + "/document.json";
    bench::write_document(device_count, document);
    sorvel::private_bus::PrivateService service(document);
    unlink(document.c_str());
    rmdir(folder.c_str());
    sd_bus *bus = service.bus();
    // Under callgrind the client runs many times slower than the bus default allows.
    sd_bus_set_method_call_timeout(bus, 3600ULL * 1000 * 1000);

    sorvel::device_list unchanged{bench::build_devices(device_count)};
    sorvel::device_list raised{bench::build_devices(device_count)};
    first_gain(raised.get()) += 1;
    sorvel::json_document document_json = unchanged.to_json();
    require(document_json.get() != nullptr, "the JSON writer failed on the generated list");

    long values = 0;
    sorvel_device **devices = nullptr;
    sorvel_device_cap **capabilities = nullptr;
    json_t *written = nullptr;
    bool set = false;
    sorvel_device **wanted = unchanged.get();

    auto check_values = [&] { require(values > 0, "a floor read failed"); };
    auto check_devices = [&] {
        require(count(devices) == device_count, "a query gave the wrong number of devices");
        sorvel_device_free_devices(devices);
        devices = nullptr;
    };
    auto check_set = [&] { require(set, "the settings writer failed"); };
    auto check_capabilities = [&] {
        require(count(capabilities) == device_count,
                "the capability query gave the wrong number of devices");
        sorvel_device_cap_free_devices_capabilities(capabilities);
    };
    auto check_written = [&] {
        require(written != nullptr, "the JSON writer failed");
        json_decref(written);
    };

    std::vector<double> cost(row_count);
    cost[ObjectsFloor] =
        meter.measure([&] { values = bench::read_objects_floor(bus); }, check_values);
    cost[GetDevices] = meter.measure([&] { devices = sorvel_get_devices(bus); }, check_devices);
    cost[SetUnchanged] =
        meter.measure([&] { set = sorvel_set_devices(unchanged.get(), bus); }, check_set);
    cost[SetOneGain] = meter.measure(
        [&] {
            wanted = wanted == raised.get() ? unchanged.get() : raised.get();
            set = sorvel_set_devices(wanted, bus);
        },
        check_set);
    require(sorvel_set_devices(unchanged.get(), bus), "restoring the gain failed");
    cost[CapabilitiesFloor] =
        meter.measure([&] { values = bench::read_capabilities_floor(bus); }, check_values);
    cost[GetCapabilities] =
        meter.measure([&] { capabilities = sorvel_get_devices_caps(bus); }, check_capabilities);
    cost[DevicesToJson] = meter.measure(
        [&] { written = sorvel_parse_devices_to_json(unchanged.get()); }, check_written);
    cost[JsonToDevices] = meter.measure(
        [&] { devices = sorvel_parse_json_to_devices(document_json.get()); }, check_devices);
    return cost;
}

void print_table(const bench::Meter &meter, const std::vector<int> &sizes,
                 const std::vector<std::vector<double>> &costs) {
    std::printf("| client %s per call |",
                meter.counts_instructions() ? "instructions (M)" : "CPU time (ms)");
    for (int size : sizes)
        std::printf(" %s objects | × floor |",
                    bench::with_commas(long{size} * bench::objects_per_device).c_str());
    if (sizes.size() > 1)
        std::printf(
            " growth %s→%s |",
            bench::with_commas(long{sizes[sizes.size() - 2]} * bench::objects_per_device).c_str(),
            bench::with_commas(long{sizes.back()} * bench::objects_per_device).c_str());
    std::printf("\n|---|");
    for (std::size_t k = 0; k < sizes.size(); ++k)
        std::printf("---:|---:|");
    std::printf(sizes.size() > 1 ? "---:|\n" : "\n");
    for (int row = 0; row < row_count; ++row) {
        std::printf("| %s |", rows[row].text);
        for (const std::vector<double> &cost : costs) {
            std::printf(meter.counts_instructions() ? " %.1f |" : " %.2f |", cost[row]);
            std::printf(" %.2f |", cost[row] / cost[rows[row].floor]);
        }
        if (sizes.size() > 1)
            std::printf(" %.2f× |", costs.back()[row] / costs[costs.size() - 2][row]);
        std::printf("\n");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    std::string callgrind_out_file;
    std::vector<std::string> sorvelctl_paths;
    bool commands_only = false;
    bool lost_updates_only = false;
    std::vector<int> sizes;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--instructions") == 0 && k + 1 < argc)
            callgrind_out_file = argv[++k];
        else if (std::strcmp(argv[k], "--sorvelctl") == 0 && k + 1 < argc)
            sorvelctl_paths.push_back(argv[++k]);
        else if (std::strcmp(argv[k], "--commands-only") == 0)
            commands_only = true;
        else if (std::strcmp(argv[k], "--lost-updates-only") == 0)
            lost_updates_only = true;
        else if (std::atoi(argv[k]) > 0)
            sizes.push_back(std::atoi(argv[k]));
        else
            failed("usage: sorvel_bench [--instructions CALLGRIND_OUT_FILE] [--commands-only] "
                   "[--lost-updates-only] "
                   "[--sorvelctl PATH]... [DEVICES...]");
    }
    if (sizes.empty())
        sizes = {2, 20, 200};
    if (sorvelctl_paths.empty())
        sorvelctl_paths.push_back(SORVELCTL_PATH);
    for (const std::string &path : sorvelctl_paths)
        if (access(path.c_str(), X_OK) != 0)
            failed(("cannot run " + path).c_str());
    try {
        if (lost_updates_only) {
            bench::print_lost_updates(lost_update_devices, sorvelctl_paths);
            return 0;
        }
        bench::Meter meter(callgrind_out_file);
        if (!commands_only) {
            std::vector<std::vector<double>> costs;
            for (int size : sizes)
                costs.push_back(measure_size(meter, size));
            print_table(meter, sizes, costs);
        }
        // The commands and the follower are processes of their own, measured
        // by the clock and the scheduler's account only.
        if (meter.counts_instructions())
            return 0;
        bench::print_command_costs(*std::max_element(sizes.begin(), sizes.end()), sorvelctl_paths);
        if (!commands_only) {
            bench::print_lost_updates(lost_update_devices, sorvelctl_paths);
            bench::print_follower_costs(sizes.front());
            bench::print_watch_costs(sizes.front(), sorvelctl_paths);
            bench::print_python_costs(sizes);
        }
    } catch (const std::exception &failure) {
        failed(failure.what());
    }
    return 0;
}
