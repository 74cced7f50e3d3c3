// The commands of sorvelctl. Each returns the exit status or throws Failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document_writer.h"
#include "selector.h"
#include "service.h"
#include "writer.h"

namespace sorvelctl {

struct Options {
    BusChoice bus;
    bool quiet = false;
    bool json = false;
    bool compact = false;
    bool dry_run = false;
    bool verify = false;
    std::optional<unsigned long> count;
    bool strict = false;
    std::optional<unsigned long> wait_seconds;
    bool follow = false;
    std::optional<uint64_t> delay_usec; // store --follow
    std::optional<uint64_t> max_delay_usec;
    bool verbose = false;
    std::optional<uint64_t> confirm_within_usec; // apply, set: on trial
    std::optional<std::string> state_file;       // the trial's state file
    bool replace = false;                        // roll back a pending trial first
    std::string command;
    std::vector<std::string> arguments;
};

class WriteReport;

int status_command(const Options &options);
int show_command(const Options &options);
int get_command(const Options &options);
int caps_command(const Options &options);
int apply_command(const Options &options, WriteReport &report);
int set_command(const Options &options, WriteReport &report);
int watch_command(const Options &options);
int mix_command(const Options &options);

// What set writes: assignments as set takes them ("gain+=1", "mute=toggle")
// to the record selector names, planned against a reading made now.
void set_values(const Service &service, const std::string &selector,
                const std::vector<std::string> &assignments, const Options &options,
                WriteReport &report);

// A reading of the service's configuration that can be written as JSON,
// written straight from its records.
class Configuration {
public:
    // Reads it; fails saying why when it cannot be written.
    explicit Configuration(const Service &service);
    // Takes a reading of service's, which may have gained records since.
    Configuration(const Service &service, sorvel::device_list devices);

    // Writes it to output as the JSON text show prints, ending in a newline;
    // false when output refused it.
    bool write(bool compact, sorvel::document::Output &output) const;
    // Prints it on standard output; fails when that refuses it.
    void print(bool compact) const;
    // Replaces the state file at path with it, as store writes it.
    void store_in(const std::string &path) const;
    sorvel_device *const *devices() const { return devices_.get(); }

private:
    sorvel::device_list devices_;
    sorvel::document::CheckedDevices checked_; // of devices_, written without a second check
};

// The JSON object of the record selector names in a reading of service,
// borrowed from document, which receives the reading's JSON; fails naming
// what is not there.
json_t *record_json(const Service &service, const Selector &selector,
                    sorvel::json_document &document);

// For the completion: the KEY=, KEY+= and KEY-= forms that set takes for a
// record at depth, or when word holds "=", the KEY=VALUE words where the
// values are few (true, false, toggle; the ids a selection may name in
// current).
std::vector<std::string> complete_assignment(const std::string &word, Depth depth,
                                             const Selection &current);

// Writes wanted (the caller's list) against current, the reading it was
// planned against, reporting each write; shared by apply, set and restore.
// With --verify, then verify_devices.
void write_devices(const Service &service, sorvel_device **wanted,
                   const sorvel::device_list &current, const Options &options, WriteReport &report);
// Reads the service again and reports each value that differs from wanted;
// fails when one does.
void verify_devices(const Service &service, sorvel_device **wanted, WriteReport &report);
// Writes back what writes (steps an earlier pass made over first_reading)
// wrote, where now still holds it, reporting each value; returns the summary
// line, or fails with it when a value could not be put back.
std::string write_back_devices(const Service &service,
                               const std::vector<sorvel::plan::Write> &writes,
                               sorvel_device **first_reading, const sorvel::device_list &now,
                               WriteReport &report);

} // namespace sorvelctl
