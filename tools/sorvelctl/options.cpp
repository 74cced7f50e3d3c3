/*
 * Turns the arguments of a sorvelctl call into a CommandLine and builds the help texts, both from
 * one table of commands and one of options. split_words pairs options with their values and marks
 * the unknown ones without failing; parse_command_line goes over its words, lets the row of each
 * option store the value, finds the command, and then checks that options and arguments go
 * together. A mistake ends in usage_error, before the command is run. The help functions read the
 * same rows, so a new row takes part in parsing and help at once.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "failure.h"
#include "remote.h"
#include "report.h"
#include "state.h"
#include "trial.h"

namespace sorvelctl {

namespace {

// ---- Texts that more than one command's help shows ------------------------

#define SELECTOR_TEXT                                                                              \
    "Selector (every part is an \"id\" as show prints it; status lists them):\n"                   \
    "  DEVICE[/in:CONNECTION|/out:CONNECTION[/CONNECTION_TYPE[/SIGNALING_TYPE[/CHANNEL]]]]\n"      \
    "  e.g. speaker                        the device \"speaker\"\n"                               \
    "       speaker/out:line               its output connection \"line\"\n"                       \
    "       speaker/out:line/analog/stereo/left\n"                                                 \
    "                                      the channel \"left\" below it\n"

// Shown by set, apply, restore, rollback and the general help, so a change of wording has to hold
// for all of them. Each of these texts ends in a newline, and a further "\n" between two of them
// makes the empty line.
#define WRITES_TEXT                                                                                \
    "Each write is printed as it is made (with --dry-run, each write that would\n"                 \
    "be made), in order: OBJECT_PATH INTERFACE.PROPERTY: CURRENT -> NEW\n"                         \
    "When a write fails, the values this pass wrote follow in the same form,\n"                    \
    "after \"put back: \", \"sent back, unconfirmed: \" or \"not put back: \"; a value\n"          \
    "another client has set since is left as it is, after \"left as another\n"                     \
    "client set it: \".\n"                                                                         \
    "With --json, one JSON object a line for each write, then a summary object\n"                  \
    "(see sorvelctl(1)).\n"

// SORVEL_STATE_FILE has to be a string literal: the compiler joins it with its neighbours, which a
// variable would not allow.
#define STATE_FILE_TEXT "The state file is FILE, by default " SORVEL_STATE_FILE ".\n"

// Shown by set, apply and restore, the commands that take --confirm-within.
#define TRIAL_TEXT                                                                                 \
    "With --confirm-within SECONDS the change is on trial: sorvelctl confirm keeps\n"              \
    "it; sorvelctl rollback, or the deadline passing, puts back each value it wrote\n"             \
    "that is still as written. Until then the follower of the state file stores\n"                 \
    "nothing, so a reboot comes back to the settings before the trial. The trial is\n"             \
    "held beside the state file (--state FILE, by default " SORVEL_STATE_FILE "),\n"               \
    "one at a time.\n"

// The defaults of the two delays are given in the help of --delay and --max-delay, not here, so
// they are changed in one place.
#define FOLLOW_TEXT                                                                                \
    "With --follow, store keeps running: after each change of the service it waits\n"              \
    "until changes pause for --delay, or have gone on for --max-delay, then stores\n"              \
    "the configuration when it differs from the file's. It tells systemd it is ready\n"            \
    "after the first store; SIGTERM or SIGINT stores what is pending and ends it.\n"

// Joined from the shared texts at compile time, as the details of the other commands are. The key
// list stands here by itself and is not derived from the code that does the writes.
constexpr const char *set_details = SELECTOR_TEXT
    "\n"
    "Keys, by the record the selector ends at:\n"
    "  device           name=TEXT enabled=true|false|toggle\n"
    "  connection       name=TEXT enabled=true|false|toggle connection_type_selected=ID\n"
    "  connection type  signaling_type_selected=ID\n"
    "  signaling type   power_type=TEXT\n"
    "  channel          gain=INTEGER gain+=N gain-=N mute=true|false|toggle\n"
    "gain is a 32-bit integer; gain+=N and gain-=N change the gain that the\n"
    "service holds by N, and toggle turns over the value it holds.\n"
    "\n" WRITES_TEXT "\n" TRIAL_TEXT;

// ---- Values of options ------------------------------------------------------

uint64_t parse_seconds(const std::string &option, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    // strtod leaves end at the first character it could not use, so "5s" is refused for its rest
    // and "" for its value of 0.
    double seconds = std::strtod(text.c_str(), &end);
    // Beyond a year is as good as never, and stays far from overflow.
    if (errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 366.0 * 24 * 3600)
        usage_error(option + " needs a positive number of seconds, not \"" + text + "\"");
    // In microseconds: 0.25 gives 250000. Something smaller than one microsecond would be cut to
    // 0, so 1 is the least an accepted value becomes.
    return std::max<uint64_t>(1, static_cast<uint64_t>(seconds * 1e6));
}

unsigned long parse_positive(const std::string &option, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    unsigned long number =
        text.empty() || text[0] == '-' ? 0 : std::strtoul(text.c_str(), &end, 10);
    // The test for 0 has to stay first: when strtoul was not called end is still null, and *end
    // must not be reached. errno catches a number too large for unsigned long.
    if (number == 0 || errno != 0 || *end != '\0')
        usage_error(option + " needs a positive number, not \"" + text + "\"");
    return number;
}

// One function for each flag, made from the pointer to its member, with the signature that store
// in the option table needs. The value is ignored, as parse_command_line has already refused one
// for an option that takes none.
template <bool Options::*flag> void set_flag(CommandLine &line, const std::string &) {
    line.options.*flag = true;
}

// -H and -M: the other machine, checked with the rest of the bus choice.
template <std::string BusChoice::*machine>
void set_machine(CommandLine &line, const std::string &value) {
    // "--host=" gives an empty value, which is a value as far as parse_command_line is concerned,
    // so it is refused here. The member pointer tells which of the two options the message has to
    // name.
    if (value.empty())
        usage_error(std::string(machine == &BusChoice::host ? "--host" : "--machine") +
                    " needs the name of a machine");
    line.options.bus.*machine = value;
}

// ---- The tables -------------------------------------------------------------

const CommandRow commands[] = {
    {.name = "status",
     .arguments = "",
     .completes = "",
     .min_arguments = 0,
     .max_arguments = 0,
     .arguments_error = "status takes no argument",
     .summary = "print each device, connection and channel, one line a record, with its selector",
     .run = status_command},
    {.name = "show",
     .arguments = "[SELECTOR]",
     .completes = "selector",
     .min_arguments = 0,
     .max_arguments = 1,
     .arguments_error = "show takes at most one selector",
     .summary = "print the device list as a JSON document, or the record SELECTOR names",
     .details = "Prints the document as apply reads it; with SELECTOR, only the JSON object of\n"
                "that record.\n\n" SELECTOR_TEXT,
     .run = show_command},
    {.name = "get",
     .arguments = "SELECTOR KEY",
     .completes = "selector key",
     .min_arguments = 2,
     .max_arguments = 2,
     .arguments_error = "get needs a selector and a key, e.g. get DEVICE name",
     .summary = "print one value of the record SELECTOR names, bare",
     .details = "Prints the value of KEY (a key of the record's JSON object as show prints it)\n"
                "alone: a number, true or false, or the text. For scripts:\n"
                "  g=$(sorvelctl get mixer/in:vocal/analog/balanced/mono gain)\n\n" SELECTOR_TEXT,
     .run = get_command},
    {.name = "caps",
     .arguments = "",
     .completes = "",
     .min_arguments = 0,
     .max_arguments = 0,
     .arguments_error = "caps takes no argument",
     .summary = "print what each device supports, as JSON (sorvel-sim --caps reads it)",
     .run = caps_command},
    {.name = "set",
     .arguments = "SELECTOR KEY=VALUE...",
     .completes = "selector assignment",
     .min_arguments = 2,
     .max_arguments = SIZE_MAX,
     .arguments_error = "set needs a selector and at least one KEY=VALUE (see sorvelctl help set)",
     .summary = "change values of one record",
     .details = set_details,
     .run_writes = set_command},
    {.name = "apply",
     .arguments = "FILE|-",
     .completes = "file",
     .min_arguments = 1,
     .max_arguments = 1,
     .arguments_error = "apply needs one document: a file name, or - for standard input",
     .summary =
         "write a JSON document (as printed by show) to the service: only values that differ are "
         "written",
     .details =
         "Records are matched by \"id\"; a record the service does not have writes nothing.\n"
         "\n" WRITES_TEXT "\n" TRIAL_TEXT,
     .run_writes = apply_command},
    {.name = "watch",
     .arguments = "connection|channel SELECTOR",
     .completes = "watched selector",
     .min_arguments = 2,
     .max_arguments = 2,
     .arguments_error =
         "watch needs connection or channel and a selector (see sorvelctl help watch)",
     .summary = "print one JSON line per change notification of one connection or channel, until "
                "Ctrl-C or --count",
     .details =
         "Each line holds the object path and the changed values under the document's keys:\n"
         "  {\"object_path\":\"...\",\"properties\":{\"gain\":-6,\"mute\":true}}\n\n" SELECTOR_TEXT,
     .run = watch_command},
    {.name = "mix",
     .arguments = "[SELECTOR]",
     .completes = "selector",
     .min_arguments = 0,
     .max_arguments = 1,
     .arguments_error = "mix takes at most one selector",
     .summary =
         "show every channel full-screen, live, and change gain, mute, enabled and connection "
         "type with keys",
     .details = "Every channel of the records under SELECTOR (all of them without it) is a strip,\n"
                "grouped by device and connection; a change another client makes appears at once.\n"
                "Each key writes as set does, only what differs, with the restore on a failure:\n"
                "  arrows, h j k l  move         + -  gain by 1   PgUp PgDn  gain by 10\n"
                "  m  mute   e  the connection enabled   t  its next connection type\n"
                "  u  undo the last change   ?  the keys   q  quit\n"
                "Standard input and output must be a terminal.\n\n" SELECTOR_TEXT,
     .run = mix_command},
    {.name = "store",
     .arguments = "[FILE|-]",
     .completes = "file",
     .min_arguments = 0,
     .max_arguments = 1,
     .arguments_error = "store takes at most one state file",
     .summary =
         "write the document of show to the state file, replacing it atomically (-: print it); "
         "with --follow, again after each burst of changes",
     .details = STATE_FILE_TEXT "\n" FOLLOW_TEXT,
     .run = store_command},
    {.name = "restore",
     .arguments = "[FILE|-]",
     .completes = "file",
     .min_arguments = 0,
     .max_arguments = 1,
     .arguments_error = "restore takes at most one state file",
     .summary = "write the state file back to the service: records the service does not have are "
                "skipped with a warning; a state file not written yet is no error",
     .details = STATE_FILE_TEXT "\n" WRITES_TEXT "\n" TRIAL_TEXT,
     .run_writes = restore_command},
    {.name = "confirm",
     .arguments = "",
     .completes = "",
     .min_arguments = 0,
     .max_arguments = 0,
     .arguments_error = "confirm takes no argument (the state file is --state FILE)",
     .summary = "keep the change on trial that apply or set --confirm-within made",
     .details = "The trial beside the state file ends; the follower stores the settings again.\n",
     .run_writes = confirm_command},
    {.name = "rollback",
     .arguments = "",
     .completes = "",
     .min_arguments = 0,
     .max_arguments = 0,
     .arguments_error = "rollback takes no argument (the state file is --state FILE)",
     .summary = "put back what the change on trial wrote, where it is still as the trial wrote it",
     .details = "A value another client changed during the trial is left as that client set it,\n"
                "and named; each value the trial wrote gets one result.\n"
                "\n" WRITES_TEXT,
     .run_writes = rollback_command},
    {.name = "help",
     .arguments = "[COMMAND]",
     .completes = "command",
     .min_arguments = 0,
     .max_arguments = 1,
     .arguments_error = "help takes at most one command",
     .summary = "print this help, or the help of COMMAND"},
};

// A row without commands is an option of every command; otherwise commands lists their names with
// one space between them, as takes_option splits it. A row with value takes a value, and one
// without is a flag, whose store gets an empty text. store runs while the line is still being
// read, so it cannot rely on the command being known. The help shows the rows in this order.
const OptionRow options[] = {
    {.name = "help",
     .short_name = 'h',
     .help = "print this help; after a command, that command's help",
     .store = [](CommandLine &line, const std::string &) { line.help = true; }},
    {.name = "version",
     .short_name = 'V',
     .help = "print the version",
     .store = [](CommandLine &line, const std::string &) { line.version = true; }},
    {.name = "quiet",
     .short_name = 'q',
     .help = "print only errors (what status, show, get, caps, watch and --json print stays)",
     .store = set_flag<&Options::quiet>},
    {.name = "system",
     .help = "use the system bus (the default; DBUS_SYSTEM_BUS_ADDRESS is honoured)",
     .store = [](CommandLine &line,
                 const std::string &) { line.options.bus.kind = BusChoice::System; }},
    {.name = "session",
     .help = "use the session bus",
     .store = [](CommandLine &line,
                 const std::string &) { line.options.bus.kind = BusChoice::Session; }},
    {.name = "address",
     .value = "ADDRESS",
     .help = "use the bus at a D-Bus address, e.g. unix:path=/run/bus",
     .store =
         [](CommandLine &line, const std::string &value) {
             // "--address=" passes the test for a missing value with an empty text, so it is
             // caught here.
             if (value.empty())
                 usage_error("--address needs a D-Bus address such as unix:path=/run/bus");
             // --system, --session and --address all set kind, so the last one on the line
             // decides.
             line.options.bus.kind = BusChoice::Address;
             line.options.bus.address = value;
         }},
    {.name = "host",
     .short_name = 'H',
     .value = "[USER@]HOST[:PORT]",
     .help = "use the system bus of HOST, through ssh and systemd-stdio-bridge there (files stay "
             "local)",
     .store = set_machine<&BusChoice::host>},
    {.name = "machine",
     .short_name = 'M',
     .value = "CONTAINER",
     .help = "use the system bus of a local container, through systemd-machined",
     .store = set_machine<&BusChoice::machine>},
    {.name = "timeout",
     .value = "SECONDS",
     .help = "wait at most this long for each answer of the service (default 25, the bus's own "
             "default)",
     .store =
         [](CommandLine &line, const std::string &value) {
             // The name is passed along for the message: parse_seconds gets the text of the value
             // and does not know which option it came with.
             line.options.bus.timeout_usec = parse_seconds("--timeout", value);
         }},
    {.name = "compact",
     .commands = "show caps",
     .help = "print the JSON on one line",
     .store = set_flag<&Options::compact>},
    {.name = "dry-run",
     .commands = "apply set restore",
     .help = "list the writes, write nothing",
     .store = set_flag<&Options::dry_run>},
    {.name = "verify",
     .commands = "apply set",
     .help = "read again afterwards and report every value that still differs",
     .store = set_flag<&Options::verify>},
    {.name = "json",
     .short_name = 'j',
     .commands = "apply set restore confirm rollback",
     .help = "print one JSON object per write and a summary object, instead of the lines",
     .store = set_flag<&Options::json>},
    {.name = "count",
     .value = "N",
     .commands = "watch",
     .help = "stop after N notifications",
     .store =
         [](CommandLine &line, const std::string &value) {
             // Whole numbers from 1 up; "--count 0" is a usage error, not a request for no limit.
             line.options.count = parse_positive("--count", value);
         }},
    {.name = "strict",
     .commands = "store restore",
     .help =
         "fail, writing nothing, when FILE names a record the service does not have (store: with "
         "--follow, for the restore onto a returning service)",
     .store = set_flag<&Options::strict>},
    {.name = "wait",
     .value = "SECONDS",
     .commands = "restore",
     .help = "wait up to SECONDS for the service to appear on the bus",
     .store =
         [](CommandLine &line, const std::string &value) {
             // Whole seconds, unlike the options read by parse_seconds: "--wait 1.5" is refused,
             // as strtoul stops at the dot.
             line.options.wait_seconds = parse_positive("--wait", value);
         }},
    {.name = "follow",
     .commands = "store",
     .help = "keep the file equal to the service's configuration until SIGTERM or SIGINT",
     .store = set_flag<&Options::follow>},
    {.name = "delay",
     .value = "SECONDS",
     .commands = "store",
     .help = "with --follow, store once changes pause this long (default 1; fractions allowed)",
     .store =
         [](CommandLine &line, const std::string &value) {
             // Kept in microseconds, so "--delay 0.5" is stored as 500000.
             line.options.delay_usec = parse_seconds("--delay", value);
         }},
    {.name = "max-delay",
     .value = "SECONDS",
     .commands = "store",
     .help = "with --follow, store at least this often while changes go on (default 10)",
     .store =
         [](CommandLine &line, const std::string &value) {
             line.options.max_delay_usec = parse_seconds("--max-delay", value);
         }},
    {.name = "verbose",
     .commands = "store",
     .help = "with --follow, say also what it hears and why it stores or not",
     .store = set_flag<&Options::verbose>},
    {.name = "confirm-within",
     .value = "SECONDS",
     .commands = "apply set restore",
     .help = "put the change on trial: rolled back unless sorvelctl confirm comes within SECONDS",
     .store =
         [](CommandLine &line, const std::string &value) {
             // Besides starting a trial, this value is what the checks at the end of
             // parse_command_line look for when --state, --replace or --dry-run is given.
             line.options.confirm_within_usec = parse_seconds("--confirm-within", value);
         }},
    {.name = "state",
     .value = "FILE",
     .commands = "apply set restore confirm rollback status",
     .help = "the state file the trial is held beside (default " SORVEL_STATE_FILE ")",
     .store = [](CommandLine &line, const std::string &value) { line.options.state_file = value; }},
    {.name = "replace",
     .commands = "apply set restore",
     .help = "with --confirm-within, roll back a pending trial first instead of refusing",
     .store = set_flag<&Options::replace>},
};

// ---- Help -------------------------------------------------------------------

constexpr std::size_t help_width = 79;
// Leaves 79 - 27 = 52 characters for the text beside an item, and has to stay below help_width.
constexpr std::size_t help_indent = 27; // where the text of an item starts

// Appends text to out, whose last line is column characters long, wrapped
// at help_width with its further lines indented by indent.
void append_wrapped(std::string &out, std::size_t column, std::size_t indent,
                    const std::string &text) {
    // True while the current line has no word of this text yet. No space is put before such a
    // word, and it is not moved to another line, so a word longer than the width is written whole
    // and the loop goes on.
    bool line_start = true;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find(' ', start), text.size());
        std::string_view word = std::string_view(text).substr(start, end - start);
        start = end + 1;
        // The 1 is the space before the word. At column 74 a word of 4 letters ends at 79 and
        // stays; at column 75 it would end at 80 and goes to the next line.
        if (!line_start && column + 1 + word.size() > help_width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        line_start = false;
    }
    // The text ends its line itself, so callers add a newline only where they want an empty line.
    out += "\n";
}

// "  ITEM   text text..." with the text beside the item, or below it when
// the item is too wide.
std::string help_item(const std::string &item, const std::string &text) {
    std::string out = "  " + item;
    // At least two spaces have to separate item and text, so an item line of up to 25 characters,
    // its indent included, keeps the text beside it, and a longer one sends it to the next line.
    if (out.size() + 2 > help_indent)
        out += "\n";
    // The length of the last line. Without a newline rfind gives npos, and npos + 1 is 0, so the
    // whole text counts; after the newline added above it is 0. Either way it is at most
    // help_indent, and the subtraction below does not wrap.
    std::size_t column = out.size() - (out.rfind('\n') + 1);
    out.append(help_indent - column, ' ');
    append_wrapped(out, help_indent, help_indent, text);
    return out;
}

// "apply, set, restore"
std::string commands_of(const OptionRow &option) {
    // commands must not be null. option_help tests that first, and parse_command_line gets here
    // after takes_option said no, which it does not say of an option without a list.
    std::string list;
    for (const char *c = option.commands; *c; ++c)
        list += *c == ' ' ? std::string(", ") : std::string(1, *c);
    return list;
}

std::string option_item(const OptionRow &option) {
    // Four spaces stand in for "-h, " where there is no short name, so the long names line up.
    std::string item = option.short_name ? std::string("-") + option.short_name + ", " : "    ";
    item += std::string("--") + option.name;
    if (option.value)
        item += std::string(" ") + option.value;
    return item;
}

std::string command_item(const CommandRow &command) {
    // arguments is an empty text, not null, for a command that takes none; the test saves the
    // space that would follow the name.
    return *command.arguments ? std::string(command.name) + " " + command.arguments
                              : std::string(command.name);
}

std::string option_help(const OptionRow &option, bool name_commands) {
    std::string text = option.help;
    // The general help puts the commands in front, as in "show, caps: print the JSON on one line".
    // The help of one command leaves them out, as its heading names it already.
    if (name_commands && option.commands)
        text = commands_of(option) + ": " + text;
    return help_item(option_item(option), text);
}

std::string common_options_help() {
    std::string out;
    // These options are listed both in the general help and in that of every command; the others
    // are left to the callers.
    for (const OptionRow &option : options)
        if (!option.commands)
            out += option_help(option, false);
    return out;
}

// The closest of names to text within two edits, for "did you mean".
std::string closest(const std::string &text, const std::vector<std::string> &names) {
    std::string best;
    // One more than the two edits allowed, so a name at distance 3 does not pass the strict
    // comparison below. When none passes, the result is empty and the callers offer no guess.
    std::size_t best_distance = 3;
    for (const std::string &name : names) {
        // Levenshtein distance, one row at a time.
        std::vector<std::size_t> row(name.size() + 1);
        // The row for none of the letters of text: j insertions make the first j letters of name.
        for (std::size_t j = 0; j <= name.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= text.size(); ++i) {
            // diagonal holds the value of the row before, one column to the left, which row itself
            // no longer has once that column is overwritten.
            std::size_t diagonal = row[0];
            // Deleting the i letters read so far leaves the empty name.
            row[0] = i;
            for (std::size_t j = 1; j <= name.size(); ++j) {
                // Saved before it is overwritten, as it is the diagonal of the next column. The
                // three choices below are to drop a letter of text, to add one of name, and to
                // keep or replace one, which costs nothing when the two are equal.
                std::size_t above = row[j];
                row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (text[i - 1] == name[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        // The strict comparison keeps the earlier of two equally close names. "stat" is two edits
        // from both "status" and "set", and status, the first in the table, is suggested.
        if (row[name.size()] < best_distance) {
            best_distance = row[name.size()];
            best = name;
        }
    }
    return best;
}

std::string command_names() {
    // In the order of the table, for the messages that cannot offer a guess.
    std::string names;
    for (const CommandRow &command : commands)
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    return names;
}

[[noreturn]] void unknown_command(const std::string &name) {
    std::vector<std::string> names;
    for (const CommandRow &command : commands)
        names.push_back(command.name);
    // With a name close enough the message asks about that one; otherwise it lists all the
    // commands.
    std::string guess = closest(name, names);
    usage_error("unknown command \"" + name + "\" (" +
                (guess.empty() ? "commands: " + command_names() : "did you mean " + guess + "?") +
                "; see sorvelctl --help)");
}

[[noreturn]] void unknown_option(const std::string &text) {
    std::vector<std::string> names;
    // With the dashes, as the text compared has them too; they are equal on both sides and add
    // nothing to the distance.
    for (const OptionRow &option : options)
        names.push_back(std::string("--") + option.name);
    // rfind from position 0 is a test for the beginning. Just long options get a guess, since a
    // single letter would be close to nothing or to anything.
    std::string guess = text.rfind("--", 0) == 0 ? closest(text, names) : std::string();
    usage_error("unknown option " + text + " (" +
                (guess.empty() ? std::string() : "did you mean " + guess + "? ") +
                "see sorvelctl --help)");
}

const OptionRow *find_option(std::string_view name, char short_name) {
    // A short_name of 0 asks for a search by long name. Any other searches by letter and ignores
    // name, and rows without a short name hold 0, so they do not match a letter.
    for (const OptionRow &option : options)
        if (short_name ? option.short_name == short_name : name == option.name)
            return &option;
    return nullptr;
}

} // namespace

// A view of the table, which lasts as long as the program, so its rows can be pointed to without
// copying, as CommandLine does.
std::span<const CommandRow> command_table() { return commands; }
std::span<const OptionRow> option_table() { return options; }

// Null for an unknown name. The whole name has to match: a beginning such as "stat" is not taken
// as an abbreviation.
const CommandRow *find_command(std::string_view name) {
    for (const CommandRow &command : commands)
        if (name == command.name)
            return &command;
    return nullptr;
}

bool takes_option(const OptionRow &option, const CommandRow &command) {
    if (!option.commands)
        return true;
    // Compared word by word. A search for part of the text would find "store" inside "restore" and
    // let store take --wait.
    std::string_view list = option.commands;
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = std::min(list.find(' ', start), list.size());
        if (list.substr(start, end - start) == command.name)
            return true;
        // Steps over the space. After the last name end is list.size(), so start passes the end
        // and the loop stops.
        start = end + 1;
    }
    return false;
}

// Finds no fault itself: an unknown option is marked and a missing value left empty, so that the
// caller can decide what to make of an unfinished line. parse_command_line turns both into usage
// errors.
std::vector<Word> split_words(const std::vector<std::string> &arguments) {
    std::vector<Word> words;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // A lone "-" is an argument, the standard input of apply and restore, and so is an empty
        // text. After "--" everything is one, even what begins with a dash.
        if (options_end || argument.size() < 2 || argument[0] != '-') {
            words.push_back({nullptr, false, argument, std::nullopt});
            continue;
        }
        if (argument == "--") {
            options_end = true;
            continue;
        }
        // The value of an option that takes one: after "=", the rest of a
        // short option's group, or the next argument.
        auto take_value = [&](Word &word, std::optional<std::string> attached) {
            if (attached)
                word.value = std::move(attached);
            else if (word.option && word.option->value && i + 1 < arguments.size())
                word.value = arguments[++i];
        };
        if (argument[1] == '-') {
            // The first equals sign divides: "--address=unix:path=/run/bus" has the value
            // "unix:path=/run/bus". Without one, substr up to npos takes the whole argument as the
            // name.
            std::size_t equals = argument.find('=');
            Word word{nullptr, false, argument.substr(0, equals), std::nullopt};
            word.option = find_option(std::string_view(word.text).substr(2), 0);
            word.unknown_option = !word.option;
            // An equals sign with nothing after it still attaches a value, the empty text, so the
            // next argument is not taken for it.
            take_value(word, equals == std::string::npos
                                 ? std::nullopt
                                 : std::optional<std::string>(argument.substr(equals + 1)));
            words.push_back(std::move(word));
            continue;
        }
        // One word for each letter: "-qj" gives -q and -j.
        for (std::size_t k = 1; k < argument.size(); ++k) {
            Word word{find_option({}, argument[k]), false, std::string("-") + argument[k],
                      std::nullopt};
            word.unknown_option = !word.option;
            bool takes_value = word.option && word.option->value;
            // The rest of the group is the value: "-qHstudio" is -q and -H with "studio". An
            // equals sign has no meaning here, so "-H=studio" has the value "=studio". When the
            // letter is the last of the group, take_value turns to the next argument.
            take_value(word, takes_value && k + 1 < argument.size()
                                 ? std::optional<std::string>(argument.substr(k + 1))
                                 : std::nullopt);
            words.push_back(std::move(word));
            // The letters that follow were the value and must not be read as options.
            if (takes_value)
                break;
        }
    }
    return words;
}

// The result has a command unless help or version is set; main relies on this when it calls run.
// With either of them the checks of options and arguments are left out.
CommandLine parse_command_line(const std::vector<std::string> &arguments) {
    CommandLine line;
    std::vector<const OptionRow *> given;
    for (const Word &word : split_words(arguments)) {
        if (word.unknown_option)
            unknown_option(word.text);
        if (!word.option) {
            // The first word that is no option is the command and the later ones its arguments, so
            // options may stand before the command, after it or between its arguments.
            if (line.options.command.empty())
                line.options.command = word.text;
            else
                line.options.arguments.push_back(word.text);
            continue;
        }
        const OptionRow &option = *word.option;
        if (!option.value && word.value)
            usage_error(word.text + " takes no value");
        // Asks whether a value was given, not whether it is empty; a store function that needs
        // some text tests that itself.
        if (option.value && !word.value)
            usage_error(word.text + " needs a value");
        // Stored in the order of the line, so an option given twice keeps its last value. A bad
        // value is reported from here, ahead of an unknown command.
        option.store(line, word.value.value_or(""));
        given.push_back(&option);
    }
    if (line.options.command.empty()) {
        // Leaves command null, and print_help then shows the general help.
        if (line.help || line.version)
            return line;
        usage_error("no command given (" + command_names() + "; see sorvelctl --help)");
    }
    line.command = find_command(line.options.command);
    if (!line.command)
        unknown_command(line.options.command);
    // Ahead of the checks below, so that "sorvelctl set --help" works without a selector. An
    // unknown command has been refused all the same.
    if (line.help || line.version)
        return line;
    // Done after the loop because an option may come before the command it has to fit, as in
    // "sorvelctl --json set ...".
    for (const OptionRow *option : given)
        if (!takes_option(*option, *line.command))
            usage_error("--" + std::string(option->name) + " does not apply to " +
                        line.command->name + " (only to " + commands_of(*option) + ")");
    // Without the command itself. The row of set has SIZE_MAX as its upper bound, so it takes any
    // number of assignments.
    std::size_t count = line.options.arguments.size();
    if (count < line.command->min_arguments || count > line.command->max_arguments)
        usage_error(line.command->arguments_error);
    if (line.options.dry_run && line.options.verify)
        usage_error("--dry-run writes nothing, so there is nothing to --verify");
    const std::string &name = line.options.command;
    // The names are tested because confirm, rollback and status take --state by itself, to find
    // the trial; for these three commands it means nothing without a trial to start.
    if ((name == "apply" || name == "set" || name == "restore") &&
        !line.options.confirm_within_usec && (line.options.replace || line.options.state_file))
        usage_error("--state and --replace go with --confirm-within");
    if (line.options.dry_run && line.options.confirm_within_usec)
        usage_error("--dry-run writes nothing, so there is nothing to put on trial");
    // Last, and for lines that are to be carried out: a line with --help or --version has returned
    // by now.
    check_remote_choice(line.options.bus);
    return line;
}

std::string general_help() {
    std::string out = "Usage: sorvelctl [OPTIONS] COMMAND [ARGUMENTS]\n"
                      "\n"
                      "Reads and changes the audio configuration of the service com.velk.Sorvel.\n"
                      "\n"
                      "Commands:\n";
    // Both loops follow the order of the tables, so moving a row moves its line in the help.
    for (const CommandRow &command : commands)
        out += help_item(command_item(command), command.summary);
    // The common options come first without command names; the loop below adds the others, each
    // with the commands that take it in front.
    out += "\n" STATE_FILE_TEXT "\n" SELECTOR_TEXT "\nOptions:\n" + common_options_help();
    for (const OptionRow &option : options)
        if (option.commands)
            out += option_help(option, true);
    out += "\n" WRITES_TEXT "\n"
           "Exit status: 0 success, 1 the operation failed, 2 usage error.\n"
           "See sorvelctl help COMMAND, sorvelctl(1) and sorvel-sim(1).\n";
    return out;
}

std::string command_help(const CommandRow &command) {
    std::string out = "Usage: sorvelctl [OPTIONS] " + command_item(command) + "\n\n";
    std::string summary = command.summary;
    // The table keeps summaries in lower case for the command list; here the text is a sentence,
    // so it gets a capital and a full stop. It must not be empty. The cast to unsigned char is
    // there because toupper is undefined for a negative char.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    append_wrapped(out, 0, 0, summary + ".");
    // Null for commands such as status, whose summary says it all. The details carry their own
    // line breaks and are not wrapped.
    if (command.details)
        out += std::string("\n") + command.details;
    // The options limited to certain commands, this one among them. They are collected first, so
    // that the heading is left out when there are none, as for get or mix.
    std::string own;
    for (const OptionRow &option : options)
        if (option.commands && takes_option(option, command))
            own += option_help(option, false);
    if (!own.empty())
        out += "\nOptions of " + std::string(command.name) + ":\n" + own;
    out += "\nOptions of every command:\n" + common_options_help();
    out += "\nSee sorvelctl(1).\n";
    return out;
}

} // namespace sorvelctl
