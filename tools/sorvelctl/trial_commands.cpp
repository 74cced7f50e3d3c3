// sorvelctl confirm and rollback: the end of a trial that apply, set or
// restore --confirm-within started.
#include <optional>

#include "failure.h"
#include "report.h"
#include "trial.h"

namespace sorvelctl {

namespace {

// The trial beside the lock's state file; fails when there is none.
std::optional<TrialRecord> pending_trial(const TrialLock &lock) {
    std::optional<TrialRecord> trial = lock.record();
    if (!trial)
        fail("no trial is pending beside " + lock.state_path() +
             " (apply, set or restore --confirm-within starts one)");
    return trial;
}

} // namespace

int confirm_command(const Options &options, WriteReport &report) {
    TrialLock lock(trial_state_file(options));
    std::optional<TrialRecord> trial = pending_trial(lock);
    if (!trial->of_this_boot()) {
        lock.remove();
        fail(trial->name() + " was of an earlier boot, whose restore brought back the " +
             "settings before it; nothing confirmed");
    }
    // Tested after the boot check, since a deadline on the boot clock means something only within
    // the boot that set it. A confirm that comes too late does the rollback itself, under the same
    // lock, and still fails, as the change is not kept.
    if (trial->past_deadline()) {
        std::string summary = roll_back(lock, *trial, options, report);
        fail(trial->name() + " passed its deadline at " + trial->deadline_text() +
             ", so it was rolled back (" + summary + "); nothing confirmed");
    }
    // The trial's values are already in the service, so dropping the record is all that keeping
    // them takes; trial is a copy in memory and still names it below.
    lock.remove();
    report.trial(trial->id, trial->deadline_json());
    report.note("confirmed " + trial->name() + ": its change is kept");
    return exit_ok;
}

int rollback_command(const Options &options, WriteReport &report) {
    TrialLock lock(trial_state_file(options));
    std::optional<TrialRecord> trial = pending_trial(lock);
    if (!trial->of_this_boot()) {
        lock.remove();
        report.note("cleared " + trial->name() + " of an earlier boot, whose restore brought " +
                    "back the settings before it");
        return exit_ok;
    }
    // No deadline test here, since the values go back either way, and no lock.remove(), since
    // roll_back drops the record itself once nothing is left to put back.
    std::string summary = roll_back(lock, *trial, options, report);
    report.note("rolled back " + trial->name() + ": " + summary);
    return exit_ok;
}

} // namespace sorvelctl
