// Measures the client's cost of one call: the CPU time of the calling thread
// (so that the bus daemon's and the simulator's time does not count), or,
// when the program runs under callgrind, the instructions executed.
#pragma once

#include <functional>
#include <string>

namespace bench {

class Meter {
public:
    // Instruction counts are read from the dumps callgrind writes to
    // callgrind_out_file.N; an empty name measures CPU time.
    explicit Meter(std::string callgrind_out_file);

    bool counts_instructions() const { return !callgrind_out_file_.empty(); }
    // "ms" or "M instr": the unit of what measure() returns.
    const char *unit() const { return counts_instructions() ? "M instr" : "ms"; }

    // The cost of call, run after one unmeasured run: the least CPU time of
    // a few runs (what other load on the machine adds is left out as far as
    // it can be), or the instructions of one. after runs unmeasured after
    // each run of call, to check and release what it made.
    double measure(const std::function<void()> &call, const std::function<void()> &after);

private:
    double instructions_of(const std::function<void()> &call);
    std::string callgrind_out_file_;
    int dumps_ = 0;
};

} // namespace bench
