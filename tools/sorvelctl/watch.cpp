// sorvelctl watch connection|channel SELECTOR: one JSON line per change
// notification, until SIGINT, SIGTERM or --count notifications.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "commands.h"
#include "failure.h"
#include "notified_keys.h"
#include "selector.h"

namespace sorvelctl {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

// Without SA_RESTART, so that a wait in progress returns at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The longest a wait blocks before the stop flag is looked at again: a signal
// that lands between the look and the wait ends the watch within this time.
constexpr uint64_t stop_check_usec = 200 * 1000;

enum class Watched { Connection, Channel };

struct Printer {
    Watched watched;
    unsigned long printed = 0;
    bool output_failed = false;
};

// The JSON value of one changed property, by the member its type selects.
json_t *property_value(const tools::NotifiedKey &key, const sorvel_property &property) {
    switch (key.property.type) {
    case 'b':
        return json_boolean(property.value.b);
    case 'i':
        return json_integer(property.value.i);
    }
    return json_string(property.value.s ? property.value.s : "");
}

// Runs inside sd_bus_process: prints without throwing.
void print_notification(Printer &printer, const char *object_path,
                        sorvel::property_list properties) noexcept {
    sorvel::json_document line(json_object());
    json_t *changed = json_object();
    bool built = line && changed &&
                 json_object_set_new(line.get(), "object_path", json_string(object_path)) == 0 &&
                 json_object_set_new(line.get(), "properties", changed) == 0;
    for (const sorvel_property &property : properties)
        if (const tools::NotifiedKey *key = tools::notified_key(property.name))
            built = built &&
                    json_object_set_new(changed, key->key, property_value(*key, property)) == 0;
    char *text = built ? json_dumps(line.get(), JSON_COMPACT) : nullptr;
    if (!text || std::printf("%s\n", text) < 0 || std::fflush(stdout) != 0)
        printer.output_failed = true;
    std::free(text);
    ++printer.printed;
}

} // namespace

int watch_command(const Options &options) {
    const std::string &kind = options.arguments[0];
    if (kind != "connection" && kind != "channel")
        usage_error("watch connection SELECTOR or watch channel SELECTOR, not \"" + kind + "\"");
    Printer printer{kind == "channel" ? Watched::Channel : Watched::Connection};
    Selector selector = parse_selector(options.arguments[1]);
    Depth wanted_depth = printer.watched == Watched::Channel ? Depth::Channel : Depth::Connection;
    if (selector.depth() != wanted_depth)
        usage_error("watch " + kind + " needs a selector that ends at a " + kind +
                    (printer.watched == Watched::Channel
                         ? " (DEVICE/in:CONNECTION/CONNECTION_TYPE/SIGNALING_TYPE/CHANNEL)"
                         : " (DEVICE/in:CONNECTION or DEVICE/out:CONNECTION)"));

    Service service(options.bus);
    sorvel::device_list devices = service.read_devices();
    Selection selection = resolve_selector(selector, devices);

    auto on_change = [&printer](const char *object_path, sorvel::property_list properties) {
        print_notification(printer, object_path, properties);
    };
    sorvel::subscription subscription =
        printer.watched == Watched::Channel
            ? sorvel::subscription::to_channel(service.bus(), *selection.channel, on_change)
            : sorvel::subscription::to_connection(service.bus(), *selection.connection, on_change);
    if (!subscription)
        fail("cannot subscribe to the changes of " + selector.text + " on " + service.bus_name());
    const char *path = printer.watched == Watched::Channel ? selection.channel->object_path
                                                           : selection.connection->object_path;
    if (!options.quiet)
        std::fprintf(stderr, "sorvelctl: watching %s (%s); stop with Ctrl-C\n",
                     path ? path : selector.text.c_str(), kind.c_str());

    catch_stop_signals();
    while (!stop_requested && !printer.output_failed &&
           (!options.count || printer.printed < *options.count)) {
        int r = sd_bus_process(service.bus(), nullptr);
        if (r > 0)
            continue;
        if (r == 0)
            r = sd_bus_wait(service.bus(), stop_check_usec);
        if (r < 0 && r != -EINTR)
            fail(service.lost_connection(r));
    }
    if (printer.output_failed)
        fail("cannot write to standard output");
    return exit_ok;
}

} // namespace sorvelctl
