/*
 * Carries out the commands that read the audio service's configuration and those that write it.
 * Readings become JSON through Configuration or record_json, which fail when a record cannot be
 * expressed. Writes go through write_devices: it plans them by comparing the wanted records with a
 * reading, runs them as one pass, and turns what PassReport collected into the error message if
 * the pass fails. The plan and the pass must be given the same reading. verify_devices then reads
 * again and plans once more, expecting no writes to be left.
 */
#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "document.h"
#include "failure.h"
#include "printable.h"
#include "report.h"
#include "selector.h"
#include "state_file.h"
#include "trial.h"
#include "writer.h"
#include "writes.h"

namespace sorvelctl {

namespace {

// JSON_ENCODE_ANY lets a bare number or boolean through, which get_command needs; without it
// json_dumps accepts only arrays and objects.
std::string json_text(const json_t *value, bool compact) {
    char *text = json_dumps(value, JSON_ENCODE_ANY | (compact ? JSON_COMPACT : JSON_INDENT(2)));
    if (!text)
        fail("out of memory while writing the JSON text");
    // Copied first, since json_dumps returns an allocated string that the caller has to free.
    std::string result = std::string(text) + "\n";
    std::free(text);
    return result;
}

void print_json(const json_t *value, bool compact) {
    std::fputs(json_text(value, compact).c_str(), stdout);
}

// Appends value to array and returns it (borrowed); fails when either is missing.
json_t *append(json_t *array, json_t *value) {
    if (!value || json_array_append_new(array, value) < 0)
        fail("out of memory while building the capability list");
    return value;
}

// Like append, hands the reference over to the container and returns value borrowed, so nested
// calls can go on filling it.
json_t *set(json_t *object, const char *key, json_t *value) {
    if (!value || json_object_set_new(object, key, value) < 0)
        fail("out of memory while building the capability list");
    return value;
}

// Walks connections, their types and the signaling types of each, attaching every node to its
// parent before descending. The caller's document therefore owns all nodes if fail() cuts the walk
// short.
void connection_caps_to_json(json_t *array, sorvel::array_view<sorvel_connection_cap> connections) {
    for (const sorvel_connection_cap &connection : connections) {
        json_t *connection_json = append(array, json_object());
        set(connection_json, "id", json_string(connection.id ? connection.id : ""));
        json_t *types_json = set(connection_json, "connection_types", json_array());
        for (const sorvel_connection_type_cap &type : sorvel::view(connection.connection_types)) {
            json_t *type_json = append(types_json, json_object());
            set(type_json, "id", json_string(type.id ? type.id : ""));
            json_t *signalings_json = set(type_json, "signaling_types", json_array());
            for (const sorvel_signaling_type_cap &signaling : sorvel::view(type.signaling_types)) {
                json_t *signaling_json = append(signalings_json, json_object());
                set(signaling_json, "id", json_string(signaling.id ? signaling.id : ""));
                // The arrays exist even when there is nothing to put in them: a signaling type
                // without strings and with the integer 5 gets "str_list":[] and "int_list":[5].
                json_t *strings = set(signaling_json, "str_list", json_array());
                for (const char *str : sorvel::view(signaling.str_list))
                    append(strings, json_string(str));
                json_t *ints = set(signaling_json, "int_list", json_array());
                for (int32_t value : sorvel::view(signaling.int_list))
                    append(ints, json_integer(value));
            }
        }
    }
}

using sorvel::writer::PassOutcome;
using sorvel::writer::WriteFailure;

// Reports each write of a pass and of its restore as it is made, and keeps
// what the failure message needs.
class PassReport final : public sorvel::writer::PassObserver {
public:
    explicit PassReport(WriteReport &report) : report_(report) {}

    void written(const sorvel::plan::Write &write) noexcept override {
        report_.write(WriteResult::Written, write);
    }
    // Keeps the write and the reason for cause(); why_ also selects the wording in
    // restore_outcome().
    void failed(const sorvel::plan::Write &write, WriteFailure why,
                const char *text) noexcept override {
        failed_ = write;
        why_ = why;
        report_.write(WriteResult::Failed, write, text);
        // The observer is noexcept, so running out of memory while copying the text must not
        // escape. The failure itself is already recorded and reported, and cause() then lacks only
        // the detail.
        try {
            text_ = text;
        } catch (const std::bad_alloc &) {
        }
    }
    // Only remembered, with no report line of its own: cause() puts it into the failure message.
    void missing(const sorvel::plan::Missing &missing) noexcept override { missing_ = missing; }
    void put_back(const sorvel::plan::Write &write) noexcept override {
        ++put_back_;
        report_.write(WriteResult::PutBack, write);
    }
    // Counted apart from put_back_, because these values went out without a confirmation and the
    // summary must not call them restored.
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
        // A missing record takes precedence over a failed write. With neither recorded there is no
        // target to describe, so the general sentence below has to come before failed_ is
        // dereferenced.
        if (missing_)
            return describe_missing(*missing_);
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
        // Leaves the switch instead of returning, because this message may need the hint about
        // size worked out below.
        case WriteFailure::ConnectionLost:
            break;
        }
        // 1 << 20 is 1048576 bytes. A string of exactly that length gets no hint, one byte more
        // does. The type is tested first so that wanted.s is read only for a string.
        constexpr std::size_t large_value = 1 << 20;
        bool large = failed_->wanted.type == sorvel::plan::Type::String &&
                     std::strlen(failed_->wanted.s) > large_value;
        return service.lost_connection() + " while writing " + target +
               (large ? " (the bus drops a sender whose message is larger than it allows)" : "");
    }

    // What the restore did.
    std::string restore_summary(PassOutcome outcome) const {
        // With three values put back and one left alone, the result is "the earlier values were
        // put back; 1 value was left as another client set it since (listed above)".
        std::string summary = restore_outcome(outcome);
        if (left_changed_ > 0)
            summary += "; " + std::to_string(left_changed_) +
                       (left_changed_ == 1 ? " value was" : " values were") +
                       " left as another client set it since (listed above)";
        return summary;
    }

private:
    // Outcomes that need a warning return from the switch; Written and Restored go on to the
    // counts at the end.
    std::string restore_outcome(PassOutcome outcome) const {
        switch (outcome) {
        case PassOutcome::Written:
        case PassOutcome::Restored:
            break;
        case PassOutcome::RestoreSent: {
            std::string values = std::to_string(sent_back_) +
                                 (sent_back_ == 1 ? " earlier value was" : " earlier values were");
            const char *check = ": check with sorvelctl show once the service answers";
            // NoAnswer means that the write which ended the pass was itself unanswered, so the
            // restore was sent behind it. Any other reason means the service fell silent later,
            // during the restore.
            if (why_ == WriteFailure::NoAnswer)
                return values + " sent back behind it, unconfirmed" + check;
            return "the audio service stopped answering during the restore, so " + values +
                   " sent back unconfirmed" + check;
        }
        case PassOutcome::RestoreFailed:
            // The outcome can report a failed restore without any single value having been
            // counted, so the message must not claim "0 values" or point to a list above.
            if (not_put_back_ == 0)
                return "the earlier values could not all be put back: check them with sorvelctl "
                       "show";
            return std::to_string(not_put_back_) + (not_put_back_ == 1 ? " value" : " values") +
                   " could not be put back (listed above): check them with sorvelctl show";
        }
        // Nothing put back has two meanings: with no value left changed there was nothing to undo,
        // otherwise the values to undo had been changed by someone else.
        if (put_back_ == 0)
            return left_changed_ == 0 ? "nothing had been changed" : "nothing was put back";
        return "the earlier values were put back";
    }

private:
    WriteReport &report_;
    std::optional<sorvel::plan::Write> failed_;
    // Stays Refused until failed() is called, so a RestoreSent outcome without a failed write is
    // worded as silence during the restore.
    WriteFailure why_ = WriteFailure::Refused;
    std::string text_;
    std::optional<sorvel::plan::Missing> missing_;
    std::size_t put_back_ = 0;
    std::size_t sent_back_ = 0;
    std::size_t not_put_back_ = 0;
    std::size_t left_changed_ = 0;
};

// Fails saying why the configuration read from service cannot be written as
// JSON; fault is not WriteFault::None.
[[noreturn]] void fail_unwritable(const Service &service, sorvel::document::WriteFault fault) {
    using sorvel::document::WriteFault;
    // Any fault other than the two named here is reported as a lack of memory.
    const std::string why = fault == WriteFault::NotUtf8 ? "a record holds text that is not UTF-8"
                            : fault == WriteFault::Unwritable
                                ? "a record lacks its id, name or object path"
                                : "out of memory";
    fail("the configuration read from " + service.bus_name() +
         " cannot be written as JSON: " + why);
}

sorvel::json_document configuration_document(const Service &service,
                                             const sorvel::device_list &devices) {
    // A null document carries no reason, so the records are checked afterwards to find one. If
    // that check finds no fault either, the message blames memory.
    sorvel::json_document document = devices.to_json();
    if (!document)
        fail_unwritable(service, sorvel::document::check_devices(devices.get()));
    return document;
}

// Standard output through stdio, as everything else sorvelctl prints.
class StandardOutput final : public sorvel::document::Output {
public:
    bool write(const char *bytes, std::size_t size) noexcept override {
        // A short count from fwrite means that stdio met an error, so it counts as a failed write.
        return std::fwrite(bytes, 1, size, stdout) == size;
    }
};

} // namespace

Configuration::Configuration(const Service &service)
    : Configuration(service, service.read_devices()) {}

// checked_ is built from the pointer that devices_ holds, so devices_ has to be initialized first,
// which depends on the order of the members in the class. Failing here means that no Configuration
// exists with records that cannot be written.
Configuration::Configuration(const Service &service, sorvel::device_list devices)
    : devices_(std::move(devices)), checked_(devices_.get()) {
    if (checked_.fault() != sorvel::document::WriteFault::None)
        fail_unwritable(service, checked_.fault());
}

// The final newline is written only after the whole text has gone out; false means that one of the
// two failed.
bool Configuration::write(bool compact, sorvel::document::Output &output) const {
    using namespace sorvel::document;
    // Checked when read, the list can only meet an output that fails.
    return write_text(checked_, compact ? Layout::Compact : Layout::Indented, output) ==
               WriteFault::None &&
           output.write("\n", 1);
}

void Configuration::print(bool compact) const {
    StandardOutput output;
    if (!write(compact, output))
        fail("cannot write to standard output");
}

// The file gets the indented layout whatever the options say, and the result of write() is passed
// on so that the replacement learns of a failed output.
void Configuration::store_in(const std::string &path) const {
    replace_state_file(path,
                       [this](sorvel::document::Output &output) { return write(false, output); });
}

// The returned record is borrowed from document, which is why the caller supplies it and must keep
// it alive while using the record.
json_t *record_json(const Service &service, const Selector &selector,
                    sorvel::json_document &document) {
    sorvel::device_list devices = service.read_devices();
    resolve_selector(selector, devices); // fails naming what is not there
    document = configuration_document(service, devices);
    return find_record_json(document.get(), selector);
}

int show_command(const Options &options) {
    Service service(options.bus);
    // Without a selector the whole configuration is printed, otherwise just the selected record.
    if (options.arguments.empty()) {
        Configuration(service).print(options.compact);
        return exit_ok;
    }
    sorvel::json_document document;
    print_json(record_json(service, parse_selector(options.arguments[0]), document),
               options.compact);
    return exit_ok;
}

int get_command(const Options &options) {
    // Parsed before the Service is created, so a malformed selector is reported without needing
    // the bus.
    Selector selector = parse_selector(options.arguments[0]);
    const std::string &key = options.arguments[1];
    Service service(options.bus);
    sorvel::json_document document;
    json_t *record = record_json(service, selector, document);
    json_t *value = json_object_get(record, key.c_str());
    // A key that is absent gives a null value, which passes both tests and is dealt with below.
    if (json_is_array(value) || json_is_object(value))
        fail(key + " of " + selector.text + " is a list of records: sorvelctl show " +
             selector.text + " prints it");
    if (!value) {
        // Only keys that get can print are suggested; lists and nested objects are left out,
        // giving for example "id, name".
        std::string keys;
        const char *name;
        json_t *member;
        json_object_foreach(record, name, member) {
            if (!json_is_array(member) && !json_is_object(member))
                keys += (keys.empty() ? "" : ", ") + std::string(name);
        }
        usage_error(selector.text + " has no " + key + " (it has: " + keys + ")");
    }
    // A string is printed without JSON quotes and goes through printable first. Other values keep
    // their JSON form, such as 42 or true, and json_text supplies their newline.
    if (json_is_string(value))
        std::printf("%s\n", tools::printable(json_string_value(value)).c_str());
    else
        std::fputs(json_text(value, true).c_str(), stdout);
    return exit_ok;
}

int caps_command(const Options &options) {
    Service service(options.bus);
    sorvel::capability_list capabilities = service.read_capabilities();
    sorvel::json_document document(json_array());
    if (!document)
        fail("out of memory while building the capability list");
    // Each device is attached to the document before its inputs and outputs are filled in.
    for (const sorvel_device_cap &device : capabilities) {
        json_t *device_json = append(document.get(), json_object());
        set(device_json, "id", json_string(device.id ? device.id : ""));
        connection_caps_to_json(set(device_json, "inputs", json_array()),
                                sorvel::view(device.inputs));
        connection_caps_to_json(set(device_json, "outputs", json_array()),
                                sorvel::view(device.outputs));
    }
    print_json(document.get(), options.compact);
    return exit_ok;
}

int apply_command(const Options &options, WriteReport &report) {
    // Asked first: the service builds its reply while the document is read.
    TrialStart trial(options, report);
    DeviceReading reading(options.bus);
    // Written by id against the reading, no record needs its paths.
    sorvel::device_list wanted =
        load_device_document(options.arguments[0], sorvel::document::Paths::Checked);
    // Collected after the document has loaded, so a document that fails to load ends the command
    // before trial.write is reached.
    sorvel::device_list current = reading.devices();
    trial.write(reading.service(), wanted.get(), current);
    return exit_ok;
}

// current must be a reading of this same service, because it serves both as the base of the plan
// and as the state that the pass starts from.
void write_devices(const Service &service, sorvel_device **wanted,
                   const sorvel::device_list &current, const Options &options,
                   WriteReport &report) {
    PlannedWrites planned = plan_writes(wanted, current.get());
    // Checked before anything is sent: if the service lacks a wanted record, no write is made at
    // all.
    if (planned.missing)
        fail(describe_missing(*planned.missing));

    std::size_t count = planned.writes.size();
    report.planned(count);
    std::string writes = std::to_string(count) + (count == 1 ? " write" : " writes");
    // Returns before the verification too, which would otherwise report the unwritten values as
    // differences.
    if (options.dry_run) {
        for (const sorvel::plan::Write &write : planned.writes)
            report.write(WriteResult::WouldWrite, write);
        report.note("dry run: " + writes + ", nothing written");
        return;
    }
    if (count == 0) {
        report.note("nothing to change: the service already holds these values");
    } else {
        // The same pass as the library's writer, on the reading just planned,
        // with writes in flight; a failure undoes only what this pass wrote,
        // not other clients' changes.
        PassReport pass(report);
        PassOutcome outcome = sorvel::writer::run_write_pass(
            service.bus(), false, wanted, current.get(), sorvel::writer::RestoreScope::OwnWrites,
            sorvel::writer::max_window, pass);
        // Only Restored confirms that the undo is complete; after RestoreSent or RestoreFailed the
        // report must not say so.
        if (outcome == PassOutcome::Restored)
            report.put_back_everything();
        // A pass that was fully undone is still a failure, since the document was not applied. The
        // message joins the cause with the state the service was left in.
        if (outcome != PassOutcome::Written)
            fail(pass.cause(service) + "; " + pass.restore_summary(outcome));
        report.note("applied " + writes);
    }

    // Also reached when there was nothing to write, so the values are then confirmed by a second
    // reading.
    if (options.verify)
        verify_devices(service, wanted, report);
}

void verify_devices(const Service &service, sorvel_device **wanted, WriteReport &report) {
    sorvel::device_list after = service.read_devices();
    // Planning against the new reading doubles as the comparison: a write that would still be
    // needed is a value that differs. These writes are reported and not sent.
    PlannedWrites differences = plan_writes(wanted, after.get());
    if (differences.missing)
        fail("after the apply, " + describe_missing(*differences.missing));
    for (const sorvel::plan::Write &write : differences.writes)
        report.write(WriteResult::StillDiffers, write);
    report.verified(differences.writes.empty());
    if (!differences.writes.empty()) {
        // Pushes out buffered standard output before fail() ends the command.
        std::fflush(stdout);
        fail(std::to_string(differences.writes.size()) +
             " values still differ from the document after the apply (the service changed or kept "
             "them)");
    }
    report.note("verified: the service holds every value written");
}

// Undoes the given writes and returns the summary for the caller to show. Restored is the only
// outcome that returns; the others fail with the same kind of summary, without a cause.
std::string write_back_devices(const Service &service,
                               const std::vector<sorvel::plan::Write> &writes,
                               sorvel_device **first_reading, const sorvel::device_list &now,
                               WriteReport &report) {
    PassReport pass(report);
    PassOutcome outcome = sorvel::writer::write_back(service.bus(), writes.data(), writes.size(),
                                                     first_reading, now.get(), pass);
    if (outcome != PassOutcome::Restored)
        fail(pass.restore_summary(outcome));
    return pass.restore_summary(outcome);
}

} // namespace sorvelctl
