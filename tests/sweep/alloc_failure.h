// Allocation-failure sweeps: run a call once per allocation it makes, failing
// the 1st, 2nd, ... allocation in turn, each run in a child process, and check
// that every run gives the right result and leaves nothing allocated.
//
// The test binary that includes this replaces malloc, calloc, realloc and free,
// so it must link the library built without sanitizers.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sweep {

enum class Outcome {
    Passed,      // the call returned true and nothing it allocated is left
    WrongResult, // the call returned false
    Leaked,      // the call returned true but blocks it allocated are still live
    Stopped,     // the child died (an assertion, a crash); see Run::report
};

struct Run {
    long fail_at; // the allocation that failed; 0 for the final run, in which none failed
    Outcome outcome;
    std::string report; // what the child wrote to stderr, and the number of leaked blocks
};

// Sweeps call until a run in which no allocation failed; that run is the last
// of the result. call says whether its result was right (it may ask
// allocation_failed()) and must release everything it got.
std::vector<Run> run(const std::function<bool()> &call);

// Inside a sweep call: whether an allocation has failed so far in this run.
bool allocation_failed();

// Inside a sweep call, while one lives: allocations are neither counted, nor
// failed, nor tracked as live, for a run's own setup and checks. Blocks are
// still forgotten when freed.
class Unswept {
public:
    Unswept();
    Unswept(const Unswept &) = delete;
    Unswept &operator=(const Unswept &) = delete;
    ~Unswept();

private:
    bool was_paused_;
};

// One line per run that is neither Passed nor Stopped with one of the allowed
// assertion texts; empty when the sweep is clean.
std::string problems(const std::vector<Run> &runs,
                     const std::vector<std::string> &allowed_stops = {});

} // namespace sweep
