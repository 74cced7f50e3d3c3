// Changes on trial: apply and set --confirm-within write a change that
// confirm keeps and that rollback, or its deadline passing, puts back.
//
// The trial lives beside the state file STATE: STATE.trial, its record,
// written atomically before the trial's first write, holds the document
// before the trial, the writes the trial makes, its id and its deadline (the
// boot id and the boot clock decide; the wall clock is shown). A holder
// process, detached from the command and its session, waits for the deadline
// and rolls the trial back; it holds a shared lock on the record while it
// lives. The commands that start, confirm, roll back or clear a trial hold
// .STATE.trial.lock while they do. A trial of an earlier boot is void: the
// boot's restore brings back the state file's settings, which the follower
// does not replace while a trial is pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"

namespace sorvelctl {

// What the record of a trial holds.
struct TrialRecord {
    std::string id;
    std::string command; // "apply" or "set"
    std::string boot_id;
    uint64_t deadline_boottime_usec = 0;
    uint64_t deadline_realtime_usec = 0;
    sorvel::json_document before; // the configuration before the trial, as show prints it
    sorvel::json_document writes; // its writes, each as --json prints it: path ... from, to

    // "trial 3f2a9c81d07e (set)"
    std::string name() const;
    bool of_this_boot() const;
    bool past_deadline() const;
    // "2027-01-02 19:52:10 UTC", in local time.
    std::string deadline_text() const;
    // "2027-01-02T19:52:10Z", for --json.
    std::string deadline_json() const;
};

// The trial lock of one state file, held while it lives, and the record it guards.
class TrialLock {
public:
    explicit TrialLock(const std::string &state_path);
    TrialLock(const TrialLock &) = delete;
    TrialLock &operator=(const TrialLock &) = delete;
    ~TrialLock();

    const std::string &state_path() const { return state_path_; }
    // The record, when there is one; fails naming it when it cannot be read.
    std::optional<TrialRecord> record() const;
    void write(const TrialRecord &record) const;
    void remove() const;

private:
    std::string state_path_;
    int fd_ = -1;
};

// The state file a trial is held beside: --state, or the build's. Fails for
// another machine, whose files are not here.
std::string trial_state_file(const Options &options);

// The trial beside the lock's state file, for confirm and rollback; fails
// when there is none.
std::optional<TrialRecord> pending_trial(const TrialLock &lock);

// Rolls trial back: each value it wrote is put back where the service still
// holds what it wrote, one result a value through report; removes the record
// when nothing is left to put back. Returns the summary line.
std::string roll_back(const TrialLock &lock, const TrialRecord &trial, const Options &options,
                      WriteReport &report);

// Rolls back the trial beside the state file at path when its deadline has
// passed, as its holder would, saying so on standard error; for the
// follower, which holds the deadline too. A failure is one line there.
void roll_back_if_due(const Options &options, const std::string &state_path) noexcept;

// Whether a trial's record is beside the state file at path: the follower
// stores nothing then. Of any boot: the boot's restore, before the follower
// starts, clears a trial of an earlier one, and the boot id a sandbox sees
// may differ from the one its commands see (a container's own).
bool trial_pending(const std::string &state_path) noexcept;

// Clears a trial of an earlier boot beside the state file at path, saying so
// through report; restore calls it once the file's settings are back.
void clear_void_trial(const std::string &state_path, WriteReport &report);

// A line about the trial beside the state file at path, for status; nothing
// when there is none.
std::optional<std::string> trial_status(const std::string &state_path);

// The trial of apply and set: without --confirm-within, write_devices alone.
class TrialStart {
public:
    // With --confirm-within: takes the trial lock and ends what an earlier
    // trial left (rolled back when its deadline has passed or with
    // --replace; refused, naming it, while it is pending), before the
    // command reads the service.
    TrialStart(const Options &options, WriteReport &report);

    // write_devices; on trial, the record is written before the first write
    // and the holder started after it, and a pass that fails (its own writes
    // put back) leaves no trial.
    void write(const Service &service, sorvel_device **wanted, const sorvel::device_list &current);

private:
    const Options &options_;
    WriteReport &report_;
    std::optional<TrialLock> lock_;
};

} // namespace sorvelctl
