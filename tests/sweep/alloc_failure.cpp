/*
 * Replaces the C allocation functions with ones that can count, fail and track blocks, and drives
 * them in a loop of forked children. Child n arms the counters, makes the call with its n-th
 * counted allocation failing, and sends back a small result over one pipe while its stderr goes
 * through another. The parent turns both into a Run and stops after the first child in which
 * nothing failed. The parent never arms itself, so every child starts from zeroed counters and an
 * empty table.
 */
#include "sweep/alloc_failure.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
// The C library's own entry points: the replacements below forward to these, as a call to malloc
// from within malloc would recurse.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {

// State of the armed child. Nothing here allocates.
bool armed = false;
bool paused = false; // by an Unswept
long fail_at = 0;
long allocations = 0;
bool failed = false;

// Blocks allocated while armed and not yet released: open addressing over
// block addresses, with a tombstone for removed entries.
constexpr size_t table_size = 1 << 16;
void *live[table_size];
void *const removed = reinterpret_cast<void *>(1);
long live_count = 0;

size_t slot_of(void *block) {
    return (reinterpret_cast<uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15ull % table_size;
}

void remember(void *block) {
    for (size_t i = slot_of(block);; i = (i + 1) % table_size) {
        if (live[i] == nullptr || live[i] == removed) {
            live[i] = block;
            ++live_count;
            return;
        }
    }
}

void forget(void *block) {
    // A block from before arming, or from a paused stretch, is not in the table: the probe ends at
    // a null slot and the count stays as it is.
    for (size_t i = slot_of(block); live[i] != nullptr; i = (i + 1) % table_size) {
        if (live[i] == block) {
            // A null here would cut the probe chain and hide blocks stored further along it.
            live[i] = removed;
            --live_count;
            return;
        }
    }
}

// Counts one allocation; true when this one is to fail.
bool fails_now() {
    if (!armed || paused)
        return false;
    // Exactly one allocation fails: with fail_at 3, the first two succeed, the third fails and the
    // fourth succeeds again.
    if (++allocations != fail_at)
        return false;
    failed = true;
    errno = ENOMEM;
    return true;
}

struct ChildResult {
    bool call_ok;
    bool allocation_failed;
    long leaked;
};

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    return text;
}

} // namespace

extern "C" {

void *malloc(size_t size) {
    if (fails_now())
        return nullptr;
    void *block = __libc_malloc(size);
    if (armed && !paused && block)
        remember(block);
    return block;
}

void *calloc(size_t count, size_t size) {
    if (fails_now())
        return nullptr;
    void *block = __libc_calloc(count, size);
    if (armed && !paused && block)
        remember(block);
    return block;
}

void *realloc(void *block, size_t size) {
    // The C library frees the block here, so this counts as a release and not as an allocation
    // that could fail.
    if (block != nullptr && size == 0) {
        if (armed)
            forget(block);
        return __libc_realloc(block, 0);
    }
    // On a failure the old block stays valid and the caller's, so it also stays in the table.
    if (fails_now())
        return nullptr;
    void *moved = __libc_realloc(block, size);
    if (armed && moved) {
        if (block)
            forget(block);
        if (!paused)
            remember(moved);
    }
    return moved;
}

void free(void *block) {
    if (armed && block)
        forget(block);
    __libc_free(block);
}

} // extern "C"

namespace sweep {

bool allocation_failed() { return failed; }

// Keeping the former state lets these nest: when an inner one ends, the outer one's pause still
// holds.
Unswept::Unswept() : was_paused_(paused) { paused = true; }

Unswept::~Unswept() { paused = was_paused_; }

std::vector<Run> run(const std::function<bool()> &call) {
    std::vector<Run> runs;
    // A call that makes two allocations gives three runs, with fail_at 1, 2 and 0. A stopped child
    // does not end the sweep.
    for (long n = 1;; ++n) {
        int err_pipe[2], result_pipe[2];
        if (pipe(err_pipe) != 0 || pipe(result_pipe) != 0)
            return runs;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(err_pipe[0]);
            close(result_pipe[0]);
            dup2(err_pipe[1], STDERR_FILENO);
            fail_at = n;
            armed = true;
            ChildResult result{};
            result.call_ok = call();
            armed = false;
            result.allocation_failed = failed;
            result.leaked = live_count;
            (void)!write(result_pipe[1], &result, sizeof result);
            // Leaves without the exit handlers and static destructors inherited from the test
            // process.
            _exit(0);
        }
        close(err_pipe[1]);
        close(result_pipe[1]);
        // Read to its end before waiting: a child with more to say than the pipe holds would
        // block, and waitpid() with it.
        std::string report = read_all(err_pipe[0]);
        ChildResult result{};
        bool reported =
            read(result_pipe[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        close(err_pipe[0]);
        close(result_pipe[0]);
        int status = 0;
        waitpid(pid, &status, 0);

        if (!reported || !WIFEXITED(status)) {
            runs.push_back({n, Outcome::Stopped, report});
            continue;
        }
        // A wrong result outranks a leak, but the number of leaked blocks goes into the report
        // either way.
        Outcome outcome = !result.call_ok     ? Outcome::WrongResult
                          : result.leaked > 0 ? Outcome::Leaked
                                              : Outcome::Passed;
        if (result.leaked > 0)
            report += std::to_string(result.leaked) + " blocks left allocated";
        runs.push_back({result.allocation_failed ? n : 0, outcome, report});
        if (!result.allocation_failed)
            return runs;
    }
}

std::string problems(const std::vector<Run> &runs, const std::vector<std::string> &allowed_stops) {
    static const char *const names[] = {"passed", "wrong result", "leaked", "stopped"};
    std::string lines;
    if (runs.empty() || runs.back().fail_at != 0)
        lines += "the sweep did not reach a run without a failed allocation\n";
    for (const Run &run : runs) {
        if (run.outcome == Outcome::Passed)
            continue;
        bool allowed = false;
        // An allowed text excuses a stop, but not a wrong result or a leak whose report happens to
        // contain it.
        if (run.outcome == Outcome::Stopped)
            for (const std::string &text : allowed_stops)
                allowed = allowed || run.report.find(text) != std::string::npos;
        if (!allowed)
            lines += "allocation " + std::to_string(run.fail_at) + ": " +
                     names[static_cast<int>(run.outcome)] + " " + run.report + "\n";
    }
    return lines;
}

} // namespace sweep
