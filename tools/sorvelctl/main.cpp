// sorvelctl: the audio configuration of com.velk.Sorvel from the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "complete.h"
#include "failure.h"
#include "options.h"
#include "tools/common/printable.h"
#include "report.h"

namespace sorvelctl {

namespace {

// help [COMMAND], --help and COMMAND --help.
int print_help(const CommandLine &line) {
    // Null when the line held no command, which parse_command_line lets through for --help and
    // --version; the general help is printed then.
    const CommandRow *about = line.command;
    if (about && about->is_help()) {
        const std::vector<std::string> &named = line.options.arguments;
        // So "help" alone gives the general help, and "help mix" that of mix.
        about = named.empty() ? nullptr : find_command(named[0]);
        if (!named.empty() && !about)
            usage_error("help: unknown command \"" + named[0] + "\" (see sorvelctl --help)");
    }
    std::fputs(about ? command_help(*about).c_str() : general_help().c_str(), stdout);
    return exit_ok;
}

int run(const CommandLine &line) {
    // Not null here: a line without a command has help or version set, and main deals with both
    // before calling run.
    const CommandRow &command = *line.command;
    if (command.run)
        return command.run(line.options);
    // With --json, a write command ends with its summary, whatever ends it
    // but a usage error, which comes before any write.
    WriteReport report(line.options);
    try {
        // The row of help has no function at all, but main sends it to print_help, so a row that
        // gets here without run has run_writes.
        int status = command.run_writes(line.options, report);
        report.finish();
        return status;
    } catch (const Failure &failure) {
        if (failure.status != exit_usage)
            report.finish_failed(failure.message);
        // Passed on to main, which prints the message and turns the status into the exit status.
        throw;
    }
}

} // namespace

} // namespace sorvelctl

int main(int argc, char **argv) {
    using namespace sorvelctl;
    std::string remote; // starts each error line about another machine
    try {
        // Looked for before parsing, which would end an unfinished command line with a usage
        // error.
        if (argc > 1 && std::string(argv[1]) == complete_command)
            return complete_words(std::vector<std::string>(argv + 2, argv + argc));
        CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        // Set once parsing has succeeded, so an error in the command line itself names no machine.
        remote = line.options.bus.remote();
        if (line.version) {
            std::printf("sorvelctl %s\n", SORVEL_VERSION);
            return exit_ok;
        }
        int status = line.help || line.command->is_help() ? print_help(line) : run(line);
        // Output is buffered, so a full disk may show no sooner than at this flush; without the
        // test the command would report success.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            fail("cannot write to standard output");
        return status;
    } catch (const Failure &failure) {
        // What was printed before the failure comes out ahead of the error line when both streams
        // go to one place.
        std::fflush(stdout);
        std::string where = remote.empty() || failure.status == exit_usage ? "" : remote + ": ";
        std::fprintf(stderr, "sorvelctl: %s\n", tools::printable(where + failure.message).c_str());
        return failure.status;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "sorvelctl: out of memory\n");
        return exit_failed;
    }
}
