/*
 * Carries a wanted set of device values to the audio service and says in words how that went. A
 * plan of the differences between wanted and current comes first; it is listed for a dry run, or
 * else a write pass runs and hands each step to an observer that reports it at once and counts it.
 * When a pass fails, the observer's last failure and its counts become the message: what ended the
 * pass, then what the restore managed. Verification plans again on a fresh reading, where an empty
 * plan means success. Writing back earlier values uses the same observer and wording.
 */
#include "write_devices.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "failure.h"
#include "report.h"
#include "planned_writes.h"

namespace sorvelctl {

namespace {

using sorvel::pass::PassOutcome;
using sorvel::pass::WriteFailure;

// Reports each write of a pass and of its restore as it is made, and keeps
// what the failure message needs.
class PassReport final : public sorvel::pass::PassObserver {
public:
    // Counts and the kept failure are not reset, so each pass needs a PassReport of its own;
    // report must outlive it.
    explicit PassReport(WriteReport &report) : report_(report) {}

    void written(const sorvel::plan::Write &write) noexcept override {
        report_.write(WriteResult::Written, write);
    }
    void failed(const sorvel::plan::Write &write, WriteFailure why,
                const char *text) noexcept override {
        failed_ = write;
        why_ = why;
        report_.write(WriteResult::Failed, write, text);
        // The copy may run out of memory, and an exception leaving a noexcept method would end the
        // program in the middle of the pass. It is swallowed instead, and the message then lacks
        // only the service's text.
        try {
            text_ = text;
        } catch (const std::bad_alloc &) {
        }
    }
    void missing(const sorvel::plan::Missing &missing) noexcept override { missing_ = missing; }
    void put_back(const sorvel::plan::Write &write) noexcept override {
        ++put_back_;
        report_.write(WriteResult::PutBack, write);
    }
    void sent_back(const sorvel::plan::Write &write) noexcept override {
        ++sent_back_;
        report_.write(WriteResult::SentBack, write);
    }
    void not_put_back(const sorvel::plan::Write &write) noexcept override {
        ++not_put_back_;
        report_.write(WriteResult::NotPutBack, write);
    }
    void left_changed(const sorvel::plan::Write &write) noexcept override {
        ++left_changed_;
        report_.write(WriteResult::LeftChanged, write);
    }

    // What ended the pass.
    std::string cause(const Service &service) const {
        if (missing_)
            return describe_missing(*missing_);
        // Guards the dereferences of failed_ below, for a pass that ended without calling failed()
        // or missing().
        if (!failed_)
            return "the write pass ended without a write to carry out";
        const std::string target = describe_target(*failed_);
        switch (why_) {
        case WriteFailure::NotSendable:
            return "cannot send " + target +
                   " on the bus, which carries only valid UTF-8 text without Unicode"
                   " noncharacters (" +
                   text_ + ")";
        case WriteFailure::Refused:
            return "the audio service refused a write: " + target + " (" + text_ + ")";
        case WriteFailure::NoService:
            return "no audio service on " + service.bus_name() +
                   " any more (is com.velk.Sorvel running?) to take " + target;
        case WriteFailure::NoAnswer:
            return "the audio service on " + service.bus_name() + " " + service.no_answer() +
                   " to " + target;
        case WriteFailure::ConnectionLost:
            break;
        }
        // 1 << 20 is 1048576 bytes, and only a longer string earns the hint about message size.
        // The type is tested first because wanted.s is read as text only for a String.
        constexpr std::size_t large_value = 1 << 20;
        bool large = failed_->wanted.type == sorvel::plan::Type::String &&
                     std::strlen(failed_->wanted.s) > large_value;
        return service.lost_connection() + " while writing " + target +
               (large ? " (the bus drops a sender whose message is larger than it allows)" : "");
    }

    // What the restore did.
    std::string restore_summary(PassOutcome outcome) const {
        std::string summary = restore_outcome(outcome);
        // Added to any outcome. With three values put back and one left, the summary reads "the
        // earlier values were put back; 1 value was left as another client set it since (listed
        // above)".
        if (left_changed_ > 0)
            summary += "; " + std::to_string(left_changed_) +
                       (left_changed_ == 1 ? " value was" : " values were") +
                       " left as another client set it since (listed above)";
        return summary;
    }

private:
    std::string restore_outcome(PassOutcome outcome) const {
        switch (outcome) {
        case PassOutcome::Written:
        case PassOutcome::Restored:
            break;
        case PassOutcome::RestoreSent: {
            std::string values = std::to_string(sent_back_) +
                                 (sent_back_ == 1 ? " earlier value was" : " earlier values were");
            const char *check = ": check with sorvelctl show once the service answers";
            // NoAnswer means the service was already silent at the failed write, so the earlier
            // values were queued behind that write; with any other cause the silence began during
            // the restore.
            if (why_ == WriteFailure::NoAnswer)
                return values + " sent back behind it, unconfirmed" + check;
            return "the audio service stopped answering during the restore, so " + values +
                   " sent back unconfirmed" + check;
        }
        case PassOutcome::RestoreFailed:
            // With no value reported through not_put_back() there is no count to give and nothing
            // listed to point to.
            if (not_put_back_ == 0)
                return "the earlier values could not all be put back: check them with sorvelctl "
                       "show";
            return std::to_string(not_put_back_) + (not_put_back_ == 1 ? " value" : " values") +
                   " could not be put back (listed above): check them with sorvelctl show";
        }
        // Reached for Written and Restored. With put_back_ 0 and left_changed_ 2 it gives "nothing
        // was put back", and restore_summary adds the two values left; with both 0 the service was
        // never changed.
        if (put_back_ == 0)
            return left_changed_ == 0 ? "nothing had been changed" : "nothing was put back";
        return "the earlier values were put back";
    }

private:
    WriteReport &report_;
    std::optional<sorvel::plan::Write> failed_;
    // restore_outcome reads this even when failed() was never called, so it needs a starting
    // value, and one other than NoAnswer.
    WriteFailure why_ = WriteFailure::Refused;
    std::string text_;
    std::optional<sorvel::plan::Missing> missing_;
    std::size_t put_back_ = 0;
    std::size_t sent_back_ = 0;
    std::size_t not_put_back_ = 0;
    std::size_t left_changed_ = 0;
};

} // namespace

void write_devices(const Service &service, sorvel_device **wanted,
                   const sorvel::device_list &current, const Options &options,
                   WriteReport &report) {
    PlannedWrites planned = plan_writes(wanted, current.get());
    // Fails before the first write, and in a dry run too, so a document that names something
    // absent changes nothing.
    if (planned.missing)
        fail(describe_missing(*planned.missing));

    std::size_t count = planned.writes.size();
    report.planned(count);
    std::string writes = std::to_string(count) + (count == 1 ? " write" : " writes");
    if (options.dry_run) {
        for (const sorvel::plan::Write &write : planned.writes)
            report.write(WriteResult::WouldWrite, write);
        report.note("dry run: " + writes + ", nothing written");
        // Returns before the verify step, so --verify has no effect on a dry run.
        return;
    }
    if (count == 0) {
        report.note("nothing to change: the service already holds these values");
    } else {
        // The same pass as the library's, on the reading just planned, with
        // writes in flight; a failure undoes only what this pass wrote, not
        // other clients' changes.
        PassReport pass(report);
        PassOutcome outcome = sorvel::pass::run_write_pass(
            service.bus(), false, wanted, current.get(), sorvel::pass::RestoreScope::OwnWrites,
            sorvel::pass::max_window, pass);
        // Not called after RestoreSent or RestoreFailed, where earlier values may be unconfirmed
        // or still missing.
        if (outcome == PassOutcome::Restored)
            report.put_back_everything();
        // Restored fails as well: the service is back where it was, but the change asked for was
        // not made. The message joins both halves, such as "the audio service refused a write:
        // ...; the earlier values were put back".
        if (outcome != PassOutcome::Written)
            fail(pass.cause(service) + "; " + pass.restore_summary(outcome));
        report.note("applied " + writes);
    }

    // Also runs when there was nothing to write, so a value that changed since current was read is
    // still noticed.
    if (options.verify)
        verify_devices(service, wanted, report);
}

void verify_devices(const Service &service, sorvel_device **wanted, WriteReport &report) {
    // A new reading is needed, as current dates from before the pass and would show the old
    // differences again.
    sorvel::device_list after = service.query_devices();
    PlannedWrites differences = plan_writes(wanted, after.get());
    if (differences.missing)
        fail("after the apply, " + describe_missing(*differences.missing));
    for (const sorvel::plan::Write &write : differences.writes)
        report.write(WriteResult::StillDiffers, write);
    // Reported before the failure below, so that the result is recorded whichever way the check
    // goes.
    report.verified(differences.writes.empty());
    if (!differences.writes.empty()) {
        // Pushes out what standard output still buffers, so the differences listed there are not
        // held back behind the failure.
        std::fflush(stdout);
        fail(std::to_string(differences.writes.size()) +
             " values still differ from the document after the apply (the service changed or kept "
             "them)");
    }
    report.note("verified: the service holds every value written");
}

std::string write_back_devices(const Service &service,
                               const std::vector<sorvel::plan::Write> &writes,
                               sorvel_device **first_reading, const sorvel::device_list &now,
                               WriteReport &report) {
    PassReport pass(report);
    PassOutcome outcome = sorvel::pass::write_back(service.bus(), writes.data(), writes.size(),
                                                   first_reading, now.get(), pass);
    // Restored still covers values left because another client set them since; the returned
    // summary counts those. Any other outcome fails with the same kind of summary, without
    // cause().
    if (outcome != PassOutcome::Restored)
        fail(pass.restore_summary(outcome));
    return pass.restore_summary(outcome);
}

} // namespace sorvelctl
