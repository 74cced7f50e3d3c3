#include "meter.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <stdexcept>
#include <utility>
#include <vector>

#include <valgrind/callgrind.h>

namespace bench {
namespace {

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The "totals:" figure of a callgrind dump.
double totals_of(const std::string &dump) {
    std::ifstream in(dump);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("totals: ", 0) == 0)
            return std::stod(line.substr(8));
    throw std::runtime_error("no totals in the callgrind dump " + dump);
}

} // namespace

Meter::Meter(std::string callgrind_out_file) : callgrind_out_file_(std::move(callgrind_out_file)) {
    if (counts_instructions() && !RUNNING_ON_VALGRIND)
        throw std::runtime_error(
            "counting instructions needs the program to run under valgrind --tool=callgrind");
}

double Meter::instructions_of(const std::function<void()> &call) {
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
    call();
    CALLGRIND_DUMP_STATS_AT("measured call");
    CALLGRIND_STOP_INSTRUMENTATION;
    return totals_of(callgrind_out_file_ + "." + std::to_string(++dumps_)) / 1e6;
}

namespace {

// glibc's default bound of its fast bins.
constexpr int default_max_fast = 64 * sizeof(std::size_t) / 4;

// Runs after() and lets the allocator merge the blocks that it freed: glibc
// defers that to its next large allocation, which would fall into the next
// measured call. Every mallopt() merges them first.
void settle(const std::function<void()> &after) {
    after();
    mallopt(M_MXFAST, default_max_fast);
}

} // namespace

double Meter::measure(const std::function<void()> &call, const std::function<void()> &after) {
    call();
    settle(after);
    if (counts_instructions()) {
        double instructions = instructions_of(call);
        settle(after);
        return instructions;
    }
    // At least 5 runs and half a second of CPU time.
    std::vector<double> runs;
    double spent = 0;
    while (runs.size() < 5 || spent < 500) {
        double start = thread_cpu_ms();
        call();
        runs.push_back(thread_cpu_ms() - start);
        spent += runs.back();
        settle(after);
    }
    return *std::min_element(runs.begin(), runs.end());
}

} // namespace bench
