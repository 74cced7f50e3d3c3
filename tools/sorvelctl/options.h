// The command line of sorvelctl: the options a command runs with, one table of
// commands and one of options, written with designated initializers; a field
// a row leaves out is empty.
// The parser, --help, "sorvelctl help COMMAND", "COMMAND --help" and the
// shell completion all read them, so a new option is one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service.h"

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

struct CommandRow {
    const char *name;
    const char *arguments; // for the usage line: "SELECTOR KEY=VALUE..."
    // What each argument is, for the completion: "selector", "key" (of the
    // record before), "assignment" (KEY=VALUE), "watched" (connection or
    // channel), "file" or "command"; the last one given repeats.
    const char *completes;
    std::size_t min_arguments;
    std::size_t max_arguments;
    const char *arguments_error;   // the usage error when their count is outside those bounds
    const char *summary;           // the line of sorvelctl --help
    const char *details = nullptr; // what sorvelctl help COMMAND adds, if anything
    // Exactly one is set: write commands report through a WriteReport.
    int (*run)(const Options &options) = nullptr;
    int (*run_writes)(const Options &options, WriteReport &report) = nullptr;

    bool is_help() const { return !run && !run_writes; }
};

struct CommandLine;

struct OptionRow {
    const char *name;               // "dry-run" for --dry-run
    char short_name = 0;            // 'j' for -j, or 0
    const char *value = nullptr;    // its value's name ("SECONDS"), or nullptr for a flag
    const char *commands = nullptr; // the commands that take it, space-separated; nullptr: every
                                    // command
    const char *help;
    void (*store)(CommandLine &line, const std::string &value);
};

std::span<const CommandRow> command_table();
std::span<const OptionRow> option_table();

const CommandRow *find_command(std::string_view name);
bool takes_option(const OptionRow &option, const CommandRow &command);

struct CommandLine {
    Options options;
    const CommandRow *command = nullptr;
    bool help = false;
    bool version = false;
};

// The words of a command line as the parser sees them, one option or one
// positional argument each ("-qj" is two).
struct Word {
    const OptionRow *option = nullptr; // nullptr: a positional argument, or an unknown option
    bool unknown_option = false;
    std::string text;                 // as written: "--dry-run", "-q", "speaker"
    std::optional<std::string> value; // the option's value, or a flag's "=..." (an error)
};

// Splits arguments (argv without the program). An option whose value is
// missing at the end has no value.
std::vector<Word> split_words(const std::vector<std::string> &arguments);

// Parses and checks a command line; a usage error throws Failure.
CommandLine parse_command_line(const std::vector<std::string> &arguments);

std::string general_help();
std::string command_help(const CommandRow &command);

} // namespace sorvelctl
