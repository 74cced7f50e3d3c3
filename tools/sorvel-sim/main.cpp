// sorvel-sim: stands in for the audio service "com.velk.Sorvel" on a D-Bus
// bus, publishing the configuration of a JSON document.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <sorvel/sorvel.hpp>

#include "src/handles/handles.h"
#include "document.h"
#include "tools/common/printable.h"
#include "service.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Which way connect takes to the bus; address is the one that also needs Options::address.
enum class BusKind { system, session, address };

// The character pointers refer to argv or to literals and are not copied; both last for the whole
// run.
struct Options {
    BusKind bus = BusKind::system;
    const char *address = nullptr;
    const char *name = "com.velk.Sorvel";
    std::vector<sim::Refusal> refusals;
    std::vector<uint64_t> failed_writes;
    bool verbose = false;
    const char *caps = nullptr;
    const char *config = nullptr;
};

void print_help() {
    std::printf(
        "Usage: sorvel-sim [OPTION]... CONFIG.json\n"
        "Publish the audio configuration of CONFIG.json as the service \"com.velk.Sorvel\".\n"
        "\n"
        "      --system               use the system bus (default; honours "
        "DBUS_SYSTEM_BUS_ADDRESS)\n"
        "      --session              use the session bus\n"
        "      --address ADDRESS      connect to the bus at ADDRESS\n"
        "      --name NAME            own NAME instead of com.velk.Sorvel\n"
        "      --refuse PATH:INTERFACE.PROPERTY\n"
        "                             refuse writes of that property with AccessDenied\n"
        "                             (an empty PATH matches every object; repeatable)\n"
        "      --fail-write N         fail the N-th write (1: the first one; repeatable)\n"
        "      --caps CAPS.json       answer GetDevicesCapabilities with the list of CAPS.json\n"
        "                             (as sorvelctl caps prints it) instead of CONFIG's\n"
        "      --verbose              log each write to standard error\n"
        "      --help                 show this help and exit\n"
        "      --version              show the version and exit\n"
        "\n"
        "The simulator runs until SIGTERM or SIGINT. See sorvel-sim(1).\n");
}

// Ends the process with status 2, which sets a wrong command line apart from the status 1 of a
// failed run. Callers rely on it not returning and use the checked values right after it.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "sorvel-sim: %s\nTry 'sorvel-sim --help' for more information.\n",
                 tools::printable(message).c_str());
    std::exit(exit_usage);
}

// PATH:INTERFACE.PROPERTY; PATH may be empty.
sim::Refusal parse_refusal(const char *argument) {
    std::string text = argument;
    // The first colon ends the path and the last dot starts the property, since an interface name
    // has dots of its own. For "/a:b.c.D" colon is 2 and dot is 6, which gives "/a", "b.c" and
    // "D".
    size_t colon = text.find(':');
    size_t dot = text.rfind('.');
    if (colon == std::string::npos || dot == std::string::npos || dot < colon)
        usage_error("--refuse needs PATH:INTERFACE.PROPERTY, not \"" + text + "\"");
    sim::Refusal refusal{text.substr(0, colon),
                         text.substr(colon + 1, dot - colon - 1),
                         text.substr(dot + 1),
                         {SD_BUS_ERROR_ACCESS_DENIED, ""}};
    // An empty path skips this check because it stands for every object. Interface and property
    // have no such form here: an empty one fails the name checks that follow.
    if (!refusal.object_path.empty() && !sd_bus_object_path_is_valid(refusal.object_path.c_str()))
        usage_error("--refuse: \"" + refusal.object_path + "\" is not a valid object path");
    if (!sd_bus_interface_name_is_valid(refusal.interface.c_str()))
        usage_error("--refuse: \"" + refusal.interface + "\" is not a valid interface name");
    if (!sd_bus_member_name_is_valid(refusal.property.c_str()))
        usage_error("--refuse: \"" + refusal.property + "\" is not a valid property name");
    // Filled in late because the message quotes the property, which is known to be a valid name
    // only now.
    refusal.fault.error_message = "Writing " + refusal.property + " is refused";
    return refusal;
}

uint64_t parse_count(const char *text) {
    char *end;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would be
    // mistaken for one of this call.
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    // Refuses overflow, no digits at all, trailing characters as in "3x", and zero, since writes
    // count from 1. The sign needs its own test because strtoull accepts "-1" and would wrap it to
    // the largest value.
    if (errno || end == text || *end || n == 0 || text[0] == '-')
        usage_error(std::string("--fail-write needs a count from 1, not \"") + text + "\"");
    return n;
}

Options parse_options(int argc, char **argv) {
    enum {
        // Starting above the range of a character keeps these values clear of the '?' that
        // getopt_long returns for an option it cannot take.
        opt_system = 256,
        opt_session,
        opt_address,
        opt_name,
        opt_refuse,
        opt_fail_write,
        opt_caps,
        opt_verbose,
        opt_help,
        opt_version
    };
    static const option long_options[] = {
        {"system", no_argument, nullptr, opt_system},
        {"session", no_argument, nullptr, opt_session},
        {"address", required_argument, nullptr, opt_address},
        {"name", required_argument, nullptr, opt_name},
        {"refuse", required_argument, nullptr, opt_refuse},
        {"fail-write", required_argument, nullptr, opt_fail_write},
        {"caps", required_argument, nullptr, opt_caps},
        {"verbose", no_argument, nullptr, opt_verbose},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // Silences getopt's own messages, so that errors are told once, through usage_error.
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
        switch (option) {
        case opt_system:
            options.bus = BusKind::system;
            break;
        case opt_session:
            options.bus = BusKind::session;
            break;
        case opt_address:
            // Each bus option overwrites the choice of the one before, so the last wins: after
            // "--address A --session" the session bus is used and the address is ignored.
            options.bus = BusKind::address;
            options.address = optarg;
            break;
        case opt_name:
            // A name that starts with a colon is a unique name, which the bus itself assigns and
            // nobody can request, though the validity check accepts it.
            if (!sd_bus_service_name_is_valid(optarg) || optarg[0] == ':')
                usage_error(std::string("\"") + optarg + "\" is not a valid well-known bus name");
            options.name = optarg;
            break;
        case opt_refuse:
            options.refusals.push_back(parse_refusal(optarg));
            break;
        case opt_fail_write:
            options.failed_writes.push_back(parse_count(optarg));
            break;
        case opt_caps:
            options.caps = optarg;
            break;
        case opt_verbose:
            options.verbose = true;
            break;
        // Help and version leave at once, so they work without a CONFIG.json, and arguments after
        // them are not looked at.
        case opt_help:
            print_help();
            std::exit(EXIT_SUCCESS);
        case opt_version:
            std::printf("sorvel-sim %s\n", SORVEL_VERSION);
            std::exit(EXIT_SUCCESS);
        default:
            usage_error(std::string("unknown or incomplete option \"") + argv[optind - 1] + "\"");
        }
    }
    // Exactly one argument must be left after the options. For "sorvel-sim a.json" argc is 2 and
    // optind is 1; with no file optind equals argc.
    if (optind + 1 != argc)
        usage_error(optind == argc ? "no CONFIG.json given" : "only one CONFIG.json may be given");
    options.config = argv[optind];
    return options;
}

// Expects r as sd-bus and sd-event return it, a negative errno, and flips the sign for strerror.
// Returns the exit status, so that run can return the call directly.
int fail(const char *what, int r) {
    std::fprintf(stderr, "sorvel-sim: %s: %s\n", what, std::strerror(-r));
    return exit_failure;
}

// What a stop signal needs to finish the work in hand.
struct Stopping {
    sd_bus *bus;
    sim::Service &service;
    const char *name;
};

// Answers every call received so far.
void answer_received_calls(sd_bus *bus) {
    // A positive result means that some work was done and more may wait. Zero, nothing left to do,
    // ends the loop, and so does an error.
    while (sd_bus_process(bus, nullptr) > 0)
        ;
}

// SIGTERM or SIGINT: finishes every call already received while the name is
// still owned, so that the changes it announces reach the subscribers; then
// refuses writes, held ones included, gives up the name so that no new call
// comes, answers what came meanwhile, sends everything queued and ends the
// loop.
int on_stop_signal(sd_event_source *source, const signalfd_siginfo *, void *userdata) {
    auto *stopping = static_cast<Stopping *>(userdata);
    answer_received_calls(stopping->bus);
    // This comes after the first round of answers, so writes received before the signal are still
    // carried out, and before the name is given up, so that held writes get their answer.
    stopping->service.stop_taking_writes();
    // Waits for the reply of the bus, and calls that arrive during that wait are queued; the
    // second round below is there for them.
    sd_bus_release_name(stopping->bus, stopping->name);
    answer_received_calls(stopping->bus);
    // Replies and signals may still sit in the send queue, and once the loop ends nothing else in
    // run writes them out.
    sd_bus_flush(stopping->bus);
    // The status given here becomes the result of sd_event_loop in run, where zero marks an
    // orderly stop.
    return sd_event_exit(sd_event_source_get_event(source), EXIT_SUCCESS);
}

sorvel::bus connect(const Options &options, int *error) {
    switch (options.bus) {
    case BusKind::system:
        return sorvel::bus::system(error);
    case BusKind::session:
        return sorvel::bus::session(error);
    case BusKind::address:
        // Leaves the switch for the address case below it, so the function returns on each path
        // while the compiler can still warn about a kind that is not handled.
        break;
    }
    return sorvel::bus::at_address(options.address, error);
}

int run(const Options &options) {
    sim::Document document;
    std::string problem;
    // The document is loaded first and --caps second, so the separate list replaces the
    // capabilities of CONFIG.json. Those are still checked, and a fault in them stops the start
    // even with --caps.
    if (!sim::load_document(options.config, document, problem) ||
        (options.caps && !sim::load_capabilities(options.caps, document.capabilities, problem))) {
        std::fprintf(stderr, "sorvel-sim: %s\n", tools::printable(problem).c_str());
        return exit_failure;
    }

    // Destroyed in reverse order: the bus first, then the service whose
    // callbacks it calls, then the records the service publishes.
    sim::Service service(document, options.verbose);
    // Faults are set up before anything is published, so the first write that arrives is already
    // subject to them, and the n of --fail-write counts from the start of the run.
    for (const sim::Refusal &refusal : options.refusals)
        service.refuse(refusal);
    for (uint64_t n : options.failed_writes)
        service.fail_write(
            n, {SD_BUS_ERROR_FAILED, "Write " + std::to_string(n) + " fails as requested"});

    sd_event *raw_event;
    int r = sd_event_new(&raw_event);
    if (r < 0)
        return fail("cannot make the event loop", r);
    // Declared before the bus, so it is destroyed after it and outlives the connection that gets
    // attached to it.
    sorvel::handles::event event(raw_event);

    // Blocked from the start, so that a stop signal waits for its handler.
    sigset_t stop_signals;
    // sd-event also demands this: it refuses to watch a signal that is not blocked.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

    sorvel::bus bus = connect(options, &r);
    if (r < 0)
        return fail("cannot connect to the bus", r);
    if ((r = service.publish(bus.get())) < 0)
        return fail("cannot publish the objects", r);
    // Runs after publish but before the name is requested, so a configuration whose replies do not
    // fit ends the program before clients can find it under that name.
    if (!service.replies_fit(bus.get(), problem)) {
        std::string line = std::string(options.config) + ": " + problem;
        std::fprintf(stderr, "sorvel-sim: %s\n", tools::printable(line).c_str());
        return exit_failure;
    }
    // With exit on disconnect, losing the bus ends the event loop with a nonzero status instead of
    // leaving the simulator running without a connection; the check after the loop reports it.
    if ((r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL)) < 0 ||
        (r = sd_bus_set_exit_on_disconnect(bus.get(), true)) < 0)
        return fail("cannot attach to the event loop", r);
    Stopping stopping{bus.get(), service, options.name};
    // No source pointer is kept, so the event loop owns both sources and frees them with itself.
    // Both signals share one handler and one Stopping.
    if ((r = sd_event_add_signal(event.get(), nullptr, SIGTERM, on_stop_signal, &stopping)) < 0 ||
        (r = sd_event_add_signal(event.get(), nullptr, SIGINT, on_stop_signal, &stopping)) < 0)
        return fail("cannot watch SIGTERM and SIGINT", r);

    // Owning the name comes last: once it is owned, every object is there.
    r = sd_bus_request_name(bus.get(), options.name, 0);
    // With no flags the request neither queues for the name nor replaces its owner, so a name held
    // by someone else comes back as this error. It gets a message of its own that says so plainly.
    if (r == -EEXIST) {
        std::fprintf(stderr, "sorvel-sim: the name %s is already owned on the bus\n", options.name);
        return exit_failure;
    }
    if (r < 0)
        return fail((std::string("cannot own the name ") + options.name).c_str(), r);

    // Blocks until the loop is told to exit. A negative result is a failure of the loop itself,
    // zero comes from on_stop_signal, and another value from the lost connection.
    r = sd_event_loop(event.get());
    if (r < 0)
        return fail("the event loop failed", r);
    if (r != 0) {
        std::fprintf(stderr, "sorvel-sim: lost the connection to the bus\n");
        return exit_failure;
    }
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char **argv) { return run(parse_options(argc, argv)); }
