/*
 * Tells what became of each write, as plain lines for a person or, with --json, as one compact
 * object per write and a closing summary. A table indexed by the result supplies the wording, and
 * the writes made are counted along the way. The other facts of the summary are stored as the
 * command learns them, so they must be set before finish() or finish_failed(), which print nothing
 * without --json.
 */
#include "report.h"

#include <cstdio>
#include <cstdlib>

#include <jansson.h>

#include <sorvel/sorvel.hpp>

#include "options.h"
#include "tools/common/printable.h"
#include "planned_writes.h"

namespace sorvelctl {

namespace {

// The table of these below must keep the order of WriteResult: AsBefore, the ninth enumerator, has
// the value 8 and picks the ninth entry.
struct ResultName {
    const char *json;   // the "result" of the JSON object
    const char *prefix; // before the line for a person; nullptr: no line
};

// By WriteResult.
constexpr ResultName result_names[] = {
    {"would write", ""},
    {"written", ""},
    {"failed", nullptr}, // the error line names it
    {"put back", "put back: "},
    {"sent back, unconfirmed", "sent back, unconfirmed: "},
    {"not put back", "not put back: "},
    {"left as another client set it", "left as another client set it: "},
    {"still differs", "still differs: "},
    {"already as before", "already as before: "},
};

// Valid UTF-8 as every string from the bus or from a JSON document is; a
// string that is not is given in its escaped form.
json_t *json_text(const char *text) {
    // json_string returns null for text that is not valid UTF-8, which leads to the escaped form.
    json_t *string = json_string(text);
    return string ? string : json_string(tools::printable(text).c_str());
}

json_t *json_value(const sorvel::plan::Value &value) {
    switch (value.type) {
    case sorvel::plan::Type::Int32:
        return json_integer(value.i);
    case sorvel::plan::Type::Boolean:
        return json_boolean(value.b != 0);
    case sorvel::plan::Type::String:
        // A string value without text becomes JSON null, distinct from an empty string.
        return value.s ? json_text(value.s) : json_null();
    }
    return json_null();
}

// Prints object on one line and flushes, so that a reader sees each write as it happens.
void print_line(const sorvel::json_document &object) noexcept {
    char *text = object ? json_dumps(object.get(), JSON_COMPACT) : nullptr;
    if (text)
        std::printf("%s\n", text);
    std::free(text);
    std::fflush(stdout);
}

// Sets key to value (a new reference) in object; false when either is missing.
bool put(json_t *object, const char *key, json_t *value) {
    // A null value, as jansson returns when memory runs out, gives false, so calls chained with &&
    // stop at the first failure.
    return object && value && json_object_set_new(object, key, value) == 0;
}

} // namespace

sorvel::json_document write_json(const sorvel::plan::Write &write) {
    sorvel::json_document object(json_object());
    bool built = put(object.get(), "path", json_text(write.object_path)) &&
                 put(object.get(), "interface", json_text(write.interface)) &&
                 put(object.get(), "property", json_text(write.property)) &&
                 put(object.get(), "from", json_value(write.current)) &&
                 put(object.get(), "to", json_value(write.wanted));
    // A partly filled object is dropped; the caller gets an empty one, on which put() fails, so no
    // incomplete line is printed.
    return built ? std::move(object) : sorvel::json_document();
}

WriteReport::WriteReport(const Options &options, Lines lines)
    : options_(options), warnings_only_(lines == Lines::WarningsOnly) {}

void WriteReport::write(WriteResult result, const sorvel::plan::Write &write,
                        const char *error) noexcept {
    const ResultName &name = result_names[static_cast<int>(result)];
    // Counted before any return below, so the total holds even when no line is printed.
    if (result == WriteResult::Written)
        ++written_;
    if (options_.json) {
        sorvel::json_document object = write_json(write);
        bool built = put(object.get(), "result", json_string(name.json)) &&
                     (!error || !*error || put(object.get(), "error", json_text(error)));
        if (built)
            print_line(object);
        return;
    }
    if (options_.quiet || warnings_only_ || !name.prefix)
        return;
    // Building the text allocates, and an exception leaving this noexcept method would end the
    // program; without memory only the line is lost.
    try {
        // StillDiffers sets the service's value against the document's, LeftChanged and AsBefore
        // show just the value held, and the rest show the change from current to wanted.
        std::string line = result == WriteResult::StillDiffers ? describe_difference(write)
                           : result == WriteResult::LeftChanged || result == WriteResult::AsBefore
                               ? describe_held(write)
                               : describe_write(write);
        std::printf("%s%s\n", name.prefix, line.c_str());
        std::fflush(stdout);
    } catch (const std::bad_alloc &) {
    }
}

void WriteReport::note(const std::string &line) {
    if (!options_.json && !options_.quiet && !warnings_only_)
        std::printf("%s\n", line.c_str());
}

// The warning goes to standard error, apart from the JSON on standard output. The record is kept
// for the summary even when --quiet silences the warning.
void WriteReport::skipped(const std::string &record, const std::string &file,
                          const std::string &reason) {
    if (!options_.quiet)
        std::fprintf(stderr, "sorvelctl: warning: %s\n",
                     tools::printable("skipped " + record + " in " + file + ": " + reason).c_str());
    skipped_.push_back({record, reason});
}

void WriteReport::finish() { print_summary(nullptr); }

void WriteReport::finish_failed(const std::string &error) noexcept { print_summary(error.c_str()); }

void WriteReport::print_summary(const char *error) noexcept {
    if (!options_.json)
        return;
    // A dry run counts as a change when it planned something, a real run when it wrote something
    // that was not all put back: 3 written and all 3 put back gives false, a dry run with 2
    // planned gives true.
    bool changed = options_.dry_run ? planned_ > 0 : written_ > 0 && !everything_put_back_;
    sorvel::json_document summary(json_object());
    json_t *object = summary.get();
    bool built = put(object, "summary", json_true()) &&
                 put(object, "command", json_text(options_.command.c_str())) &&
                 put(object, "dry_run", json_boolean(options_.dry_run)) &&
                 put(object, "planned", json_integer(static_cast<json_int_t>(planned_))) &&
                 put(object, "written", json_integer(static_cast<json_int_t>(written_))) &&
                 put(object, "changed", json_boolean(changed));
    // Left out while verified_ is -1, so a reader can tell "not asked" from "does not hold".
    if (built && verified_ >= 0)
        built = put(object, "verified", json_boolean(verified_ == 1));
    if (built && !trial_.empty())
        built = put(object, "trial", json_text(trial_.c_str())) &&
                put(object, "deadline", json_text(deadline_.c_str()));
    if (built && !skipped_.empty()) {
        json_t *list = json_array();
        // The summary owns the list from here on; the pointer stays valid for appending while the
        // summary lives.
        built = put(object, "skipped", list);
        for (const Skipped &skipped : skipped_) {
            json_t *entry = json_object();
            // The entry joins the list before it is filled, so the list already owns it if a later
            // put() fails.
            built = built && json_array_append_new(list, entry) == 0 &&
                    put(entry, "record", json_text(skipped.record.c_str())) &&
                    put(entry, "reason", json_text(skipped.reason.c_str()));
        }
    }
    built = built && put(object, "result", json_string(error ? "failed" : "ok"));
    if (built && error) {
        // Escaping the error allocates too; running out of memory here gives up the summary
        // instead of ending the program.
        try {
            built = put(object, "error", json_text(tools::printable(error).c_str()));
        } catch (const std::bad_alloc &) {
            built = false;
        }
    }
    if (built)
        print_line(summary);
}

} // namespace sorvelctl
