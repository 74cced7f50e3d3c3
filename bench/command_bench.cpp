/*
 * Measures commands as child processes against one simulator and prints their costs. The input
 * documents are written first, then the service starts on one of them and the rows are listed.
 * CommandMeter takes each row's peak heap in a first pass and its times in later ones; the
 * pipelined writes are timed afterwards, from this process. All runs share the service's state, so
 * a run that changes gains is followed by one that puts them back. The printing relies on the
 * order of the rows: the common ones, then one block of equal size for each sorvelctl.
 */
#include "command_bench.h"

#include <algorithm>
#include <array>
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
#include "floors.h"
#include "tests/private-bus/bus_daemon.h"
#include "tests/private-bus/private_service.h"
#include "text.h"
#include "tools/common/wire_size.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The least of these runs is kept, as other work on the machine tends to lengthen a run.
constexpr int timed_runs = 5;
// The apply rows' numbers of changed gains; fewer on a configuration with fewer channels.
constexpr std::size_t changed_gains[] = {1000, 10000};
// The floor's writes in flight.
constexpr unsigned floor_in_flight = 16;
constexpr double megabyte = 1e6;

// Rounds offset up to a multiple of alignment and leaves a multiple as it is: aligned(37, 8) is 44
// / 8 * 8 = 40.
uint64_t aligned(uint64_t offset, uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// The size of a received message's header in the marshalling format: the
// fixed part and the length of the field array, then each field that the
// message carries, a structure of its code and a variant.
uint64_t header_bytes(sd_bus_message *message) {
    // Each field starts at a multiple of 8 and the total is rounded up too, so the order in which
    // the fields are added does not change the sum. With only a reply cookie and the destination
    // ":1.5", the offset goes from 16 to 24, then to 24 + 4 + 4 + 4 + 1 = 37, and the header takes
    // 40 bytes.
    uint64_t offset = 16;
    auto add_text = [&](const char *text, bool is_signature) {
        if (!text)
            return;
        offset = aligned(offset, 8) + 4; // the code and the variant's signature of one type
        // A signature has a length of one byte, the other texts one of four; the closing zero byte
        // comes on top of both.
        offset += is_signature ? 1 + std::strlen(text) + 1 : 4 + std::strlen(text) + 1;
    };
    add_text(sd_bus_message_get_path(message), false);
    add_text(sd_bus_message_get_interface(message), false);
    add_text(sd_bus_message_get_member(message), false);
    const sd_bus_error *error = sd_bus_message_get_error(message);
    add_text(error ? error->name : nullptr, false);
    // sd-bus hands the cookie out in 64 bits, but the field holds 32: 4 bytes of code and
    // signature, then 4 of value.
    uint64_t reply_cookie = 0;
    if (sd_bus_message_get_reply_cookie(message, &reply_cookie) >= 0)
        offset = aligned(offset, 8) + 4 + 4;
    add_text(sd_bus_message_get_destination(message), false);
    add_text(sd_bus_message_get_sender(message), false);
    const char *signature = sd_bus_message_get_signature(message, 1);
    // A message without a body carries no signature field, so an empty signature is passed on as
    // none.
    add_text(signature && *signature ? signature : nullptr, true);
    // The body starts at a multiple of 8, and the padding before it counts as header.
    return aligned(offset, 8);
}

} // namespace

uint64_t objects_reply_bytes(sd_bus *bus) {
    sd_bus_message *raw = nullptr;
    sorvel::private_bus::check(sd_bus_call_method(bus, "com.velk.Sorvel", "/com/velk/Sorvel",
                                                  "org.freedesktop.DBus.ObjectManager",
                                                  "GetManagedObjects", nullptr, &raw, ""),
                               "call GetManagedObjects");
    tools::BodySize body;
    // The result is kept and checked only after the message is released, so that a failed
    // measurement does not leak the reply.
    int r = tools::measure_body(raw, body);
    uint64_t bytes = header_bytes(raw) + body.bytes;
    sd_bus_message_unref(raw);
    sorvel::private_bus::check(r, "measure the GetManagedObjects reply");
    return bytes;
}

namespace {

// The text is both the label printed and the key by which row_index finds a row, so both places
// must spell it alike.
struct CommandRow {
    std::string text;
    std::vector<std::string> argv;
    // Text that the command's output must hold.
    std::string expected_output;
    // When not empty: a command run unmeasured after each run, to put back
    // what the measured one changed.
    std::vector<std::string> undo;
};

// The CPU time starts at infinity, and measure starts the wall time there too, so that the first
// timed run replaces both through std::min.
struct Cost {
    double wall_ms;
    double peak_heap_bytes;
    double cpu_ms = std::numeric_limits<double>::infinity(); // user and system
};

// Its two files lie in a folder of the caller, who must let the destructor remove them before
// removing the folder.
class CommandMeter {
public:
    explicit CommandMeter(const std::string &folder)
        : heap_file_(folder + "/heap-peak"), output_file_(folder + "/output") {}
    ~CommandMeter() {
        unlink(heap_file_.c_str());
        unlink(output_file_.c_str());
    }

    // Of each row: one run with the heap counter preloaded, its output
    // checked, then the best wall time of timed_runs runs with their output
    // going to /dev/null, the rows taking turns run by run, so that a busy
    // moment of the machine falls on all of them alike. The undo command
    // follows every run.
    std::vector<Cost> measure(const std::vector<CommandRow> &rows) const {
        // The costs keep the positions of their rows, by which the caller looks them up.
        std::vector<Cost> costs;
        for (const CommandRow &row : rows)
            costs.push_back({std::numeric_limits<double>::infinity(), peak_heap(row)});
        for (int run = 0; run < timed_runs; ++run)
            for (std::size_t k = 0; k < rows.size(); ++k) {
                // The wall time covers starting the process, its run and its reaping. A run that
                // does not end with status 0 makes finish throw, so a failure is not taken for a
                // fast run.
                const auto start = Clock::now();
                costs[k].cpu_ms =
                    std::min(costs[k].cpu_ms, ChildProcess(rows[k].argv, "/dev/null").finish());
                costs[k].wall_ms = std::min(
                    costs[k].wall_ms,
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                // Done after the clock was read, so that it adds nothing to the row's time.
                // Without it the next run of an apply would find its gains already set and measure
                // no writes.
                undo(rows[k]);
            }
        return costs;
    }

private:
    double peak_heap(const CommandRow &row) const {
        // A peak left by the row before would otherwise pass for this row's if the counter wrote
        // nothing.
        unlink(heap_file_.c_str());
        // Going through env gives the two variables to the measured command alone; this process
        // and the undo command run without the counter.
        std::vector<std::string> argv{"/usr/bin/env", "LD_PRELOAD=" HEAP_PEAK_LIBRARY,
                                      "SORVEL_HEAP_PEAK_FILE=" + heap_file_};
        argv.insert(argv.end(), row.argv.begin(), row.argv.end());
        ChildProcess(argv, output_file_).finish();
        // Done before the output is checked, so that the gains are put back even when the check
        // throws.
        undo(row);
        if (file_text(output_file_).find(row.expected_output) == std::string::npos)
            throw std::runtime_error(row.text + ": the output lacks \"" + row.expected_output +
                                     "\"");
        const std::string peak = file_text(heap_file_);
        if (peak.empty())
            throw std::runtime_error(row.text + ": the heap counter wrote no peak");
        return std::stod(peak);
    }

    // An undo that fails throws as well, since the runs after it would start from the wrong gains.
    void undo(const CommandRow &row) const {
        if (!row.undo.empty())
            ChildProcess(row.undo, "/dev/null").finish();
    }

    std::string heap_file_;
    std::string output_file_;
};

} // namespace

// At least one path is needed, as the first one determines the size of a block of rows.
void print_command_costs(int device_count, const std::vector<std::string> &sorvelctl_paths) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench-commands");
    const std::string document = folder + "/document.json";
    const std::string unchanged = folder + "/unchanged.json";
    const std::string stored = folder + "/stored.json";
    write_document(device_count, document);
    // Of each number of changed gains: its document, and the channels and gains it changes.
    struct Change {
        std::size_t count;
        std::string file;
        std::vector<std::string> paths;
        std::vector<int32_t> raised, earlier;
    };
    std::vector<Change> changes;
    {
        // The list is freed at the end of this block, before the service starts; what is needed
        // later, the paths and gains, is copied into changes.
        sorvel::device_list devices{build_devices(device_count)};
        write_devices(devices.get(), unchanged);
        const std::vector<sorvel_channel *> every_channel = channels_of(devices.get());
        for (std::size_t wanted : changed_gains) {
            // The count is capped at the channels there are: 16 devices have 16 * 288 = 4608, so
            // 1000 stays and 10000 becomes 4608. The file is named by the uncapped number, so that
            // two counts capped alike still get a file each.
            Change change{std::min(every_channel.size(), wanted),
                          folder + "/changed-" + std::to_string(wanted) + ".json",
                          {},
                          {},
                          {}};
            // Spread over the whole list.
            for (std::size_t k = 0; k < change.count; ++k) {
                // The step is a whole number: 4608 channels and 1000 changes give 4608 / 1000 = 4,
                // so the channels 0, 4, up to 3996 are taken. As count does not exceed the number
                // of channels, the step is at least 1 and no index comes twice.
                sorvel_channel *channel = every_channel[every_channel.size() / change.count * k];
                change.paths.push_back(channel->object_path);
                // Must come before the next line, which raises the gain in place.
                change.earlier.push_back(*channel->gain);
                change.raised.push_back(++*channel->gain);
            }
            write_devices(devices.get(), change.file);
            // The same indices lower the gains again, so that the next document differs from the
            // unchanged one by its own changes alone.
            for (std::size_t k = 0; k < change.count; ++k)
                --*every_channel[every_channel.size() / change.count * k]->gain;
            changes.push_back(std::move(change));
        }
    }
    sorvel::private_bus::PrivateService service(document);
    const uint64_t reply_bytes = objects_reply_bytes(service.bus());

    // The rows of one sorvelctl.
    auto rows_of = [&](const std::string &sorvelctl_path) {
        auto command = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), {sorvelctl_path, "--address", service.address()});
            return arguments;
        };
        // The store row must stand before the restore row: the first pass of measure runs them in
        // this order, and store creates the file that restore reads.
        std::vector<CommandRow> rows{
            {"`sorvelctl show`", command({"show"}), "{", {}},
            {"`sorvelctl status`", command({"status"}), "SELECTOR", {}},
            {"`sorvelctl show --compact`", command({"show", "--compact"}), "{", {}},
            {"`sorvelctl store FILE`",
             command({"store", stored}),
             "stored the configuration in",
             {}},
            {"`sorvelctl apply FILE`, no change",
             command({"apply", unchanged}),
             "nothing to change",
             {}},
            {"`sorvelctl restore FILE`, the file of store",
             command({"restore", stored}),
             "nothing to change",
             {}},
        };
        for (const Change &change : changes) {
            const std::string gains = with_commas(static_cast<long>(change.count)) + " gains";
            // One write is expected for each changed gain. In the heap run this also shows that
            // the undo before it worked, since gains still raised would need no write.
            const std::string applied = "applied " + std::to_string(change.count) + " writes";
            rows.push_back({"`sorvelctl apply FILE`, " + gains + " changed",
                            command({"apply", change.file}), applied,
                            command({"apply", unchanged})});
            rows.push_back({"`sorvelctl restore FILE`, " + gains + " differ",
                            command({"restore", change.file}), applied,
                            command({"apply", unchanged})});
        }
        return rows;
    };
    // The rows every build is measured beside: busctl, the floor (of CPU and of
    // heap: the least a client reading every value must do and hold), and the
    // library's reading of the records alone.
    std::vector<CommandRow> rows = {
        {"`busctl call … GetManagedObjects`",
         {"/usr/bin/busctl", "--address=" + service.address(), "call", "com.velk.Sorvel",
          "/com/velk/Sorvel", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"},
         "a{oa{sa{sv}}}",
         {}},
        {"floor: GetManagedObjects read, every value typed, nothing built",
         {FLOOR_PROCESS_PATH, "read", service.address()},
         " values",
         {}},
        {"`sorvel_get_devices`, the records freed",
         {FLOOR_PROCESS_PATH, "records", service.address()},
         " devices",
         {}},
    };
    // The enumerators follow the order of the list above. The last one, 3, is the number of common
    // rows and so the index at which the first sorvelctl's block starts.
    enum CommonRow { Busctl, Floor, RecordsAlone, common_rows };
    // The rows depend on the path only in their commands, so one block gives the size of all: 6
    // rows plus 2 for each of the 2 changes, 10.
    const std::size_t rows_per_build = rows_of(sorvelctl_paths.front()).size();
    for (const std::string &path : sorvelctl_paths) {
        std::vector<CommandRow> build_rows = rows_of(path);
        rows.insert(rows.end(), build_rows.begin(), build_rows.end());
    }

    std::vector<Cost> costs;
    {
        // The meter's scope ends here so that its files are gone before rmdir, which removes only
        // an empty folder.
        CommandMeter meter(folder);
        costs = meter.measure(rows);
    }
    // The floor of each apply row's writes, the best of timed_runs, each undone.
    std::vector<double> floor_ms;
    for (const Change &change : changes) {
        double best = std::numeric_limits<double>::infinity();
        for (int run = 0; run < timed_runs; ++run) {
            const auto start = Clock::now();
            long taken =
                write_gains_floor(service.bus(), change.paths, change.raised, floor_in_flight);
            // The clock is read before the condition below writes the earlier gains back, so only
            // the raising writes are timed.
            best = std::min(
                best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (taken != static_cast<long>(change.count) ||
                write_gains_floor(service.bus(), change.paths, change.earlier, floor_in_flight) !=
                    taken)
                throw std::runtime_error("the pipelined floor's writes failed");
        }
        floor_ms.push_back(best);
    }
    for (const std::string &file : {document, unchanged, stored})
        unlink(file.c_str());
    for (const Change &change : changes)
        unlink(change.file.c_str());
    rmdir(folder.c_str());

    std::printf("\n");
    for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build)
        std::printf("`sorvelctl` %zu: %s\n", build + 1, sorvelctl_paths[build].c_str());
    const Cost &busctl = costs[Busctl];
    const Cost &floor_cost = costs[Floor];
    const char *columns[] = {
        "wall time (ms)",    "wall × busctl's",        "CPU (ms)", "CPU × floor", "peak heap (MB)",
        "peak heap × reply", "peak heap × typed floor"};
    // One format for each entry of columns, in the same order as the values that cells returns; a
    // column added to one must be added to all three.
    const char *formats[] = {" %.0f |", " %.2f |", " %.0f |", " %.2f |",
                             " %.1f |", " %.2f |", " %.2f |"};
    auto cells = [&](const Cost &cost) {
        return std::array<double, std::size(columns)>{
            cost.wall_ms,
            cost.wall_ms / busctl.wall_ms,
            cost.cpu_ms,
            cost.cpu_ms / floor_cost.cpu_ms,
            cost.peak_heap_bytes / megabyte,
            cost.peak_heap_bytes / static_cast<double>(reply_bytes),
            cost.peak_heap_bytes / floor_cost.peak_heap_bytes};
    };
    std::printf("\n| command, %s objects, reply of %.1f MB |",
                with_commas(long{device_count} * objects_per_device).c_str(),
                static_cast<double>(reply_bytes) / megabyte);
    // With a single path the format takes only the column's name, and printf ignores the build
    // number passed after it.
    for (const char *column : columns)
        for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build)
            std::printf(sorvelctl_paths.size() > 1 ? " %s, %zu |" : " %s |", column, build + 1);
    std::printf("\n|---|");
    for (std::size_t k = 0; k < std::size(columns) * sorvelctl_paths.size(); ++k)
        std::printf("---:|");
    std::printf("\n");
    // The values of all builds stand side by side within a column: with two builds, both wall
    // times, then both ratios to busctl, and so on. The caller's cost_of picks the cost for a
    // build.
    auto print_row = [&](const std::string &text, auto cost_of) {
        std::printf("| %s |", text.c_str());
        for (std::size_t column = 0; column < std::size(columns); ++column)
            for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build)
                std::printf(formats[column], cells(cost_of(build))[column]);
        std::printf("\n");
    };
    // The build is ignored here, so a common row repeats its figures under each build.
    for (std::size_t k = 0; k < common_rows; ++k)
        print_row(rows[k].text, [&](std::size_t) -> const Cost & { return costs[k]; });
    // Skips the common rows and the blocks of earlier builds: row 3 of the second build is at 3 +
    // 1 * 10 + 3 = 16.
    auto cost_of_row = [&](std::size_t build, std::size_t k) -> const Cost & {
        return costs[common_rows + build * rows_per_build + k];
    };
    for (std::size_t k = 0; k < rows_per_build; ++k)
        print_row(rows[common_rows + k].text,
                  [&](std::size_t build) -> const Cost & { return cost_of_row(build, k); });
    std::printf("\nWall time and CPU time (user and system of the whole process): the least of "
                "%d runs, every row taking its turn in each round. Peak heap: the most the "
                "allocator had handed out at once, counted by a preloaded library; it stands for "
                "massif's peak heap (within 6 %% of it, and of its ratios within 4 %%).\n",
                timed_runs);

    // Gives a position within a block, for use with cost_of_row, and not an index into rows.
    auto row_index = [&](const std::string &text) {
        for (std::size_t k = 0; k < rows_per_build; ++k)
            if (rows[common_rows + k].text == text)
                return k;
        throw std::logic_error("no row " + text);
    };

    // Per write: what an apply of changes takes beyond one of none, beside
    // the floor's writes alone.
    const std::size_t no_change = row_index("`sorvelctl apply FILE`, no change");
    std::printf("\n| writes of `sorvelctl apply FILE` | floor (%u in flight), µs per write |",
                floor_in_flight);
    for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build)
        std::printf(sorvelctl_paths.size() > 1 ? " µs per write, %zu | × floor, %zu |"
                                               : " µs per write | × floor |",
                    build + 1, build + 1);
    std::printf("\n|---|---:|");
    for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build)
        std::printf("---:|---:|");
    std::printf("\n");
    for (std::size_t c = 0; c < changes.size(); ++c) {
        const double count = static_cast<double>(changes[c].count);
        // Milliseconds for all writes become microseconds for one: 15 ms for 1000 writes are 15 *
        // 1000 / 1000 = 15 µs.
        const double floor_us = floor_ms[c] * 1000 / count;
        const std::size_t changed =
            row_index("`sorvelctl apply FILE`, " +
                      with_commas(static_cast<long>(changes[c].count)) + " gains changed");
        std::printf("| %s changed gains | %.1f |",
                    with_commas(static_cast<long>(changes[c].count)).c_str(), floor_us);
        for (std::size_t build = 0; build < sorvelctl_paths.size(); ++build) {
            // The difference leaves out what both runs share, such as starting the process and
            // reading the configuration. If 1000 gains take 50 ms and no change takes 20 ms, a
            // write costs 30 * 1000 / 1000 = 30 µs, twice a floor of 15 µs.
            const double us =
                (cost_of_row(build, changed).wall_ms - cost_of_row(build, no_change).wall_ms) *
                1000 / count;
            std::printf(" %.1f | %.2f |", us, us / floor_us);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

} // namespace bench
