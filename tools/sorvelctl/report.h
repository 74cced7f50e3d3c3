// What apply, set and restore say about their writes: a line per write for a
// person, or with --json one JSON object a line per write and a summary
// object at the end (the form is in sorvelctl(1)); --quiet leaves only errors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "src/write_pass/write_pass.h"

namespace sorvelctl {

struct Options;

// What became of one write.
enum class WriteResult {
    WouldWrite,   // --dry-run: planned, not made
    Written,      // the service took it
    Failed,       // the write that ended the pass
    PutBack,      // restore: written back and confirmed
    SentBack,     // restore: sent behind an unanswered call, unconfirmed
    NotPutBack,   // restore: left changed
    LeftChanged,  // restore: another client has set it since; left as it is
    StillDiffers, // --verify: the service holds another value than the document
    AsBefore,     // rollback: a value the trial wrote holds its earlier value again
};

// The JSON object of one write as --json prints it, without its result.
sorvel::json_document write_json(const sorvel::plan::Write &write);

class WriteReport {
public:
    // What is printed: everything the options ask for, or only the warnings
    // and, with --json, the summary (the follower's restore).
    enum class Lines { All, WarningsOnly };

    explicit WriteReport(const Options &options, Lines lines = Lines::All);
    WriteReport(const WriteReport &) = delete;
    WriteReport &operator=(const WriteReport &) = delete;

    // Prints one write as it happens; error is the bus's text of a failed one.
    void write(WriteResult result, const sorvel::plan::Write &write,
               const char *error = "") noexcept;
    // A line for a person ("applied 3 writes"); none with --json or --quiet.
    void note(const std::string &line);
    // A record of the document file left out, as a warning on standard error
    // (none with --quiet) and in the summary.
    void skipped(const std::string &record, const std::string &file, const std::string &reason);

    // What the summary counts: the writes planned, and whether every value
    // written was put back after a failure.
    void planned(std::size_t count) { planned_ = count; }
    void put_back_everything() { everything_put_back_ = true; }
    void verified(bool holds) { verified_ = holds ? 1 : 0; }
    // The trial the command started or ended, and its deadline.
    void trial(const std::string &id, const std::string &deadline) {
        trial_ = id;
        deadline_ = deadline;
    }

    std::size_t written() const { return written_; }
    std::size_t skipped_records() const { return skipped_.size(); }

    // With --json, prints the summary object: at the end of the command, or
    // with the error that ended it.
    void finish();
    void finish_failed(const std::string &error) noexcept;

private:
    void print_summary(const char *error) noexcept;

    const Options &options_;
    const bool warnings_only_;
    std::size_t planned_ = 0;
    std::size_t written_ = 0;
    bool everything_put_back_ = false;
    int verified_ = -1; // -1: not asked
    std::string trial_, deadline_;
    struct Skipped {
        std::string record;
        std::string reason;
    };
    std::vector<Skipped> skipped_;
};

} // namespace sorvelctl
