/*
 * Runs the Python benchmark script once for each configuration size and prints the results as one
 * table. For each size a private service serves a generated document, a child interpreter measures
 * against that service's address and leaves its rows in a file, and the file is parsed back into
 * names and costs. Printing waits until every size is measured, because one table row spans all
 * sizes. Rows are matched across sizes by position, so the script must write the same rows in the
 * same order each time, the C call first.
 */
#include "python_bench.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench_devices.h"
#include "child_process.h"
#include "command_bench.h"
#include "tests/private-bus/bus_daemon.h"
#include "tests/private-bus/private_service.h"
#include "text.h"

namespace bench {

namespace {

struct PythonCost {
    double wall_ms;
    double peak_heap_bytes;
};

// The rows of one size, in the order the script wrote them.
std::vector<std::pair<std::string, PythonCost>> measure_size(int device_count,
                                                             uint64_t &reply_bytes) {
    const std::string folder = sorvel::private_bus::make_folder("sorvel-bench-python");
    const std::string document = folder + "/document.json";
    const std::string output = folder + "/rows";
    write_document(device_count, document);
    sorvel::private_bus::PrivateService service(document);
    reply_bytes = objects_reply_bytes(service.bus());
    ChildProcess({"/usr/bin/env", "PYTHONPATH=" SORVEL_PYTHON_PATH, "/usr/bin/python3",
                  SORVEL_PYTHON_BENCH, service.address(), HEAP_PEAK_LIBRARY, output},
                 "/dev/null")
        .finish();
    std::vector<std::pair<std::string, PythonCost>> rows;
    std::istringstream lines(file_text(output));
    for (std::string line; std::getline(lines, line);) {
        // With tabs at positions 4 and 9, characters 5 to 8 are the wall time and those from 10 on
        // the heap bytes. Without a tab, tab + 1 wraps to 0 and the second search fails as well.
        std::size_t tab = line.find('\t');
        std::size_t second = line.find('\t', tab + 1);
        if (tab == std::string::npos || second == std::string::npos)
            throw std::runtime_error("devices_bench.py wrote \"" + line + "\"");
        rows.push_back({line.substr(0, tab),
                        {std::stod(line.substr(tab + 1, second - tab - 1)),
                         std::stod(line.substr(second + 1))}});
    }
    // rmdir removes only an empty folder, so both files go first. An unreadable output file reads
    // as empty text and ends in the exception below, after this cleanup.
    for (const std::string &file : {document, output})
        unlink(file.c_str());
    rmdir(folder.c_str());
    if (rows.empty())
        throw std::runtime_error("devices_bench.py measured nothing");
    return rows;
}

} // namespace

void print_python_costs(const std::vector<int> &device_counts) {
    constexpr double megabyte = 1e6;
    std::vector<std::vector<std::pair<std::string, PythonCost>>> sizes;
    std::vector<uint64_t> replies;
    for (int count : device_counts) {
        uint64_t reply_bytes = 0;
        sizes.push_back(measure_size(count, reply_bytes));
        replies.push_back(reply_bytes);
    }
    std::printf("\n| reading from Python |");
    for (int count : device_counts)
        std::printf(" %s objects: wall (ms) | × C | peak heap (MB) | × reply |",
                    with_commas(long{count} * objects_per_device).c_str());
    std::printf("\n|---|");
    for (std::size_t k = 0; k < device_counts.size(); ++k)
        std::printf("---:|---:|---:|---:|");
    std::printf("\n");
    for (std::size_t row = 0; row < sizes.front().size(); ++row) {
        std::printf("| %s |", sizes.front()[row].first.c_str());
        // If the C call takes 10 ms, a row of 25 ms and 3,000,000 heap bytes on a 2,000,000-byte
        // reply prints 25.0, 2.50, 3.0 and 1.50.
        for (std::size_t size = 0; size < sizes.size(); ++size) {
            const PythonCost &cost = sizes[size][row].second;
            const PythonCost &c_call = sizes[size].front().second;
            std::printf(" %.1f | %.2f | %.1f | %.2f |", cost.wall_ms, cost.wall_ms / c_call.wall_ms,
                        cost.peak_heap_bytes / megabyte,
                        cost.peak_heap_bytes / static_cast<double>(replies[size]));
        }
        std::printf("\n");
    }
    std::printf("\nWall time: the least of 5 calls in one process, the rows taking turns; "
                "peak heap: one call, above the interpreter's with its modules loaded.\n");
    std::fflush(stdout);
}

} // namespace bench
