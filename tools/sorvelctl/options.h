// The command line of sorvelctl: one table of commands and one of options.
// The parser, --help, "sorvelctl help COMMAND", "COMMAND --help" and the
// shell completion all read them, so a new option is one row.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace sorvelctl {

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
    const char *arguments_error; // the usage error when their count is outside those bounds
    const char *summary;         // the line of sorvelctl --help
    const char *details;         // what sorvelctl help COMMAND adds, or nullptr
    // Exactly one is set: write commands report through a WriteReport.
    int (*run)(const Options &options);
    int (*run_writes)(const Options &options, WriteReport &report);

    bool is_help() const { return !run && !run_writes; }
};

struct CommandLine;

struct OptionRow {
    const char *name;     // "dry-run" for --dry-run
    char short_name;      // 'j' for -j, or 0
    const char *value;    // its value's name ("SECONDS"), or nullptr for a flag
    const char *commands; // the commands that take it, space-separated; nullptr: every command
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
