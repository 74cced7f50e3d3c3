// sorvelctl confirm: the change on trial is kept.
#include "commands.h"

#include <optional>

#include "failure.h"
#include "report.h"
#include "trial.h"

namespace sorvelctl {

// Keeps a trial's change by dropping the trial through its lock, unless the trial is of an earlier
// boot or past its deadline; both of those end in fail(), which throws.
int confirm_command(const Options &options, WriteReport &report) {
    TrialLock lock(trial_state_file(options));
    std::optional<TrialRecord> trial = pending_trial(lock);
    // Asked before the deadline, so a trial of an earlier boot is not rolled back here, however
    // late.
    if (!trial->of_this_boot()) {
        // Must come before fail(), which does not return.
        lock.remove();
        fail(trial->name() + " was of an earlier boot, whose restore brought back the " +
             "settings before it; nothing confirmed");
    }
    if (trial->past_deadline()) {
        std::string summary = roll_back(lock, *trial, options, report);
        fail(trial->name() + " passed its deadline at " + trial->deadline_text() +
             ", so it was rolled back (" + summary + "); nothing confirmed");
    }
    lock.remove();
    report.trial(trial->id, trial->deadline_json());
    report.note("confirmed " + trial->name() + ": its change is kept");
    return exit_ok;
}

} // namespace sorvelctl
