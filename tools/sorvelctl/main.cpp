// sorvelctl: the audio configuration of com.velk.Sorvel from the command line.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "commands.h"
#include "failure.h"
#include "printable.h"
#include "state.h"

namespace sorvelctl {

namespace {

constexpr const char *help_text = R"(Usage: sorvelctl [OPTIONS] COMMAND [ARGUMENTS]

Reads and changes the audio configuration of the service com.velk.Sorvel.

Commands:
  show                     print the device list as a JSON document
  caps                     print what each device supports, as JSON
  apply FILE|-             write a JSON document (as printed by show) to the
                           service: only values that differ are written
  set SELECTOR KEY=VALUE...
                           change values of one record
  watch connection|channel SELECTOR
                           print one JSON line per change notification of one
                           connection or channel, until Ctrl-C or --count
  store [FILE|-]           write the document of show to the state file,
                           replacing it atomically (-: print it); with
                           --follow, again after each burst of changes
  restore [FILE]           write the state file back to the service: records
                           the service does not have are skipped with a
                           warning; a state file not written yet is no error

The state file is FILE, by default )" SORVEL_STATE_FILE R"(.

Selector (every part is an "id" as show prints it):
  DEVICE[/in:CONNECTION|/out:CONNECTION[/CONNECTION_TYPE[/SIGNALING_TYPE[/CHANNEL]]]]
  e.g. speaker                        the device "speaker"
       speaker/out:line               its output connection "line"
       speaker/out:line/analog/stereo/left
                                      the channel "left" below it

Keys of set, by the record the selector ends at:
  device           name=TEXT enabled=true|false
  connection       name=TEXT enabled=true|false connection_type_selected=ID
  connection type  signaling_type_selected=ID
  signaling type   power_type=TEXT
  channel          gain=INTEGER (32-bit) mute=true|false

Options:
  --system           use the system bus (the default; DBUS_SYSTEM_BUS_ADDRESS
                     is honoured)
  --session          use the session bus
  --address ADDRESS  use the bus at a D-Bus address, e.g. unix:path=/run/bus
  --timeout SECONDS  wait at most this long for each answer of the service
                     (default 25, the bus's own default)
  --compact          show, caps: print the JSON on one line
  --dry-run          apply, set, restore: list the writes, write nothing
  --verify           apply, set: read again afterwards and report every value
                     that still differs
  --count N          watch: stop after N notifications
  --strict           restore: fail, writing nothing, when FILE names a record
                     the service does not have
  --wait SECONDS     restore: wait up to SECONDS for the service to appear on
                     the bus
  --follow           store: keep the file equal to the service's configuration
                     until SIGTERM or SIGINT, which store what is pending
  --delay SECONDS    store --follow: store once changes pause this long
                     (default 1; fractions allowed)
  --max-delay SECONDS
                     store --follow: store at least this often while changes
                     go on (default 10)
  --verbose          store --follow: say what is stored and when
  --help             print this help
  --version          print the version

apply, set and restore print each write as it is made, --dry-run each write
it would make, in order: OBJECT_PATH INTERFACE.PROPERTY: CURRENT -> NEW
When a write fails, the values put back follow in the same form, after
"put back: ", "sent back, unconfirmed: " or "not put back: ".

Exit status: 0 success, 1 the operation failed, 2 usage error.
See sorvelctl(1) and sorvel-sim(1).
)";

const std::map<std::string, std::vector<std::string>> command_options = {
    {"show", {"--compact"}},
    {"caps", {"--compact"}},
    {"apply", {"--dry-run", "--verify"}},
    {"set", {"--dry-run", "--verify"}},
    {"watch", {"--count"}},
    {"store", {"--follow", "--delay", "--max-delay", "--verbose"}},
    {"restore", {"--dry-run", "--strict", "--wait"}},
};

uint64_t parse_seconds(const std::string &option, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    double seconds = std::strtod(text.c_str(), &end);
    // Beyond a year is as good as never, and stays far from overflow.
    if (errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 366.0 * 24 * 3600)
        usage_error(option + " needs a positive number of seconds, not \"" + text + "\"");
    return std::max<uint64_t>(1, static_cast<uint64_t>(seconds * 1e6));
}

// The yes/no options of commands, each setting its field of Options.
const std::map<std::string, bool Options::*> command_flags = {
    {"--compact", &Options::compact}, {"--dry-run", &Options::dry_run},
    {"--verify", &Options::verify},   {"--strict", &Options::strict},
    {"--follow", &Options::follow},   {"--verbose", &Options::verbose},
};

unsigned long parse_positive(const std::string &option, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    unsigned long number =
        text.empty() || text[0] == '-' ? 0 : std::strtoul(text.c_str(), &end, 10);
    if (number == 0 || errno != 0 || *end != '\0')
        usage_error(option + " needs a positive number, not \"" + text + "\"");
    return number;
}

Options parse_options(int argc, char **argv, bool &help, bool &version) {
    Options options;
    std::vector<std::string> given; // the command-specific options used
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (options_end || argument.rfind("--", 0) != 0) {
            if (options.command.empty())
                options.command = argument;
            else
                options.arguments.push_back(argument);
            continue;
        }
        std::string name = argument, inline_value;
        bool has_inline_value = false;
        if (std::size_t equals = argument.find('='); equals != std::string::npos) {
            name = argument.substr(0, equals);
            inline_value = argument.substr(equals + 1);
            has_inline_value = true;
        }
        auto value = [&]() -> std::string {
            if (has_inline_value)
                return inline_value;
            if (i + 1 >= argc)
                usage_error(name + " needs a value");
            return argv[++i];
        };
        if (name != "--address" && name != "--count" && name != "--wait" && name != "--timeout" &&
            name != "--delay" && name != "--max-delay" && has_inline_value)
            usage_error(name + " takes no value");
        if (name == "--") {
            options_end = true;
        } else if (name == "--help") {
            help = true;
        } else if (name == "--version") {
            version = true;
        } else if (name == "--system") {
            options.bus.kind = BusChoice::System;
        } else if (name == "--session") {
            options.bus.kind = BusChoice::Session;
        } else if (name == "--address") {
            options.bus.kind = BusChoice::Address;
            options.bus.address = value();
            if (options.bus.address.empty())
                usage_error("--address needs a D-Bus address such as unix:path=/run/bus");
        } else if (name == "--timeout") {
            options.bus.timeout_usec = parse_seconds(name, value());
        } else if (name == "--delay" || name == "--max-delay") {
            (name == "--delay" ? options.delay_usec : options.max_delay_usec) =
                parse_seconds(name, value());
            given.push_back(name);
        } else if (auto flag = command_flags.find(name); flag != command_flags.end()) {
            options.*(flag->second) = true;
            given.push_back(name);
        } else if (name == "--count") {
            options.count = parse_positive(name, value());
            given.push_back(name);
        } else if (name == "--wait") {
            options.wait_seconds = parse_positive(name, value());
            given.push_back(name);
        } else {
            usage_error("unknown option " + name + " (see sorvelctl --help)");
        }
    }
    if (help || version)
        return options;
    if (options.command.empty())
        usage_error("no command given (show, caps, apply, set, watch, store or restore; see "
                    "sorvelctl --help)");
    auto allowed = command_options.find(options.command);
    if (allowed == command_options.end())
        usage_error("unknown command \"" + options.command +
                    "\" (show, caps, apply, set, watch, store or restore)");
    for (const std::string &option : given)
        if (std::find(allowed->second.begin(), allowed->second.end(), option) ==
            allowed->second.end())
            usage_error(option + " does not apply to " + options.command);
    if (options.dry_run && options.verify)
        usage_error("--dry-run writes nothing, so there is nothing to --verify");
    return options;
}

int run(const Options &options) {
    const std::string &command = options.command;
    if ((command == "show" || command == "caps") && !options.arguments.empty())
        usage_error(command + " takes no argument");
    if (command == "apply" && options.arguments.size() != 1)
        usage_error("apply needs one document: a file name, or - for standard input");
    if ((command == "store" || command == "restore") && options.arguments.size() > 1)
        usage_error(command + " takes at most one state file");
    if (command == "show")
        return show_command(options);
    if (command == "caps")
        return caps_command(options);
    if (command == "apply")
        return apply_command(options);
    if (command == "set")
        return set_command(options);
    if (command == "store")
        return store_command(options);
    if (command == "restore")
        return restore_command(options);
    return watch_command(options);
}

} // namespace

} // namespace sorvelctl

int main(int argc, char **argv) {
    using namespace sorvelctl;
    try {
        bool help = false, version = false;
        Options options = parse_options(argc, argv, help, version);
        if (help) {
            std::fputs(help_text, stdout);
            return exit_ok;
        }
        if (version) {
            std::printf("sorvelctl %s\n", SORVEL_VERSION);
            return exit_ok;
        }
        int status = run(options);
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            fail("cannot write to standard output");
        return status;
    } catch (const Failure &failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "sorvelctl: %s\n", tools::printable(failure.message).c_str());
        return failure.status;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "sorvelctl: out of memory\n");
        return exit_failed;
    }
}
