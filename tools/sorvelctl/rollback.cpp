// sorvelctl rollback: what the trial wrote is put back.
#include "commands.h"

#include <optional>

#include "failure.h"
#include "report.h"
#include "trial.h"

namespace sorvelctl {

int rollback_command(const Options &options, WriteReport &report) {
    TrialLock lock(trial_state_file(options));
    std::optional<TrialRecord> trial = pending_trial(lock);
    if (!trial->of_this_boot()) {
        // For a trial of an earlier boot roll_back is skipped: as the note says, that boot's
        // restore already brought the settings back. The command still returns exit_ok, so the
        // caller sees a cleared trial as a success.
        lock.remove();
        report.note("cleared " + trial->name() + " of an earlier boot, whose restore brought " +
                    "back the settings before it");
        return exit_ok;
    }
    std::string summary = roll_back(lock, *trial, options, report);
    report.note("rolled back " + trial->name() + ": " + summary);
    return exit_ok;
}

} // namespace sorvelctl
