// sorvelctl watch connection|channel SELECTOR: one JSON line per change
// notification, until SIGINT, SIGTERM or --count notifications. It sleeps in
// poll() on the bus and on a signalfd for the stop signals, with no timer;
// its lines are buffered (a line at a time on a terminal) and flushed
// whenever the bus has nothing more queued.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "failure.h"
#include "notified_keys.h"
#include "selector.h"
#include "src/document/document_writer.h"

namespace sorvelctl {

namespace {

// SIGINT and SIGTERM, blocked and read from a descriptor instead, so that
// one that comes at any moment wakes the wait on the bus.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&mask_);
        sigaddset(&mask_, SIGINT);
        sigaddset(&mask_, SIGTERM);
        if (sigprocmask(SIG_BLOCK, &mask_, nullptr) == 0)
            fd_ = signalfd(-1, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd_ < 0)
            fail(std::string("cannot wait for the stop signals: ") + std::strerror(errno));
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    ~StopSignals() {
        close(fd_);
        sigprocmask(SIG_UNBLOCK, &mask_, nullptr);
    }
    int fd() const { return fd_; }
    // Whether a stop signal came; it is taken, so that none is left pending.
    bool take() const {
        signalfd_siginfo info;
        return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
    }

private:
    sigset_t mask_;
    int fd_ = -1;
};

// Waits until bus or signals has something; false when a stop signal came.
bool wait_for_bus(sd_bus *bus, const StopSignals &signals) {
    int events = sd_bus_get_events(bus);
    if (events < 0)
        return true; // sd_bus_process tells why
    uint64_t until = UINT64_MAX;
    int timeout_ms = -1;
    if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t now_usec =
            static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeout_ms = until <= now_usec ? 0 : static_cast<int>((until - now_usec + 999) / 1000);
    }
    pollfd fds[] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {signals.fd(), POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR)
        fail(std::string("cannot wait on the bus: ") + std::strerror(errno));
    return (fds[1].revents & POLLIN) == 0 || !signals.take();
}

enum class Watched { Connection, Channel };

// State shared between the subscription callback, which updates it through print_notification, and
// the loop in watch_command, which reads it to decide when to stop.
struct Printer {
    Watched watched;
    unsigned long printed = 0;
    bool output_failed = false;
};

// A line gathered in pieces and handed to standard output in one call; a
// piece larger than its room goes straight through.
class LineOutput final : public sorvel::document::Output {
public:
    bool write(const char *bytes, std::size_t size) noexcept override {
        if (used_ + size > sizeof buffer_ && !flush())
            return false;
        if (size > sizeof buffer_)
            return std::fwrite(bytes, 1, size, stdout) == size;
        std::memcpy(buffer_ + used_, bytes, size);
        used_ += size;
        return true;
    }
    bool flush() noexcept {
        bool written = std::fwrite(buffer_, 1, used_, stdout) == used_;
        used_ = 0;
        return written;
    }

private:
    char buffer_[512];
    std::size_t used_ = 0;
};

// Runs inside sd_bus_process: prints without throwing, through standard
// output's buffer, the line json_dumps(JSON_COMPACT) would make of
// {"object_path": ..., "properties": {KEY: VALUE, ...}}: each key once, where
// it first came, with the value it came with last.
void print_notification(Printer &printer, const char *object_path,
                        sorvel::property_list properties) noexcept {
    constexpr std::size_t key_count = std::size(tools::notified_keys);
    const sorvel_property *last[key_count] = {};
    std::size_t order[key_count];
    std::size_t keys = 0;
    for (const sorvel_property &property : properties)
        if (const tools::NotifiedKey *key = tools::notified_key(property.name)) {
            std::size_t k = static_cast<std::size_t>(key - tools::notified_keys);
            if (!last[k])
                order[keys++] = k;
            last[k] = &property;
        }
    LineOutput out;
    auto text = [&out](std::string_view piece) { return out.write(piece.data(), piece.size()); };
    auto string = [&out](const char *value) {
        return sorvel::document::write_string(out, value, std::strlen(value));
    };
    bool written = text("{\"object_path\":") && string(object_path ? object_path : "") &&
                   text(",\"properties\":{");
    for (std::size_t n = 0; n < keys && written; ++n) {
        const tools::NotifiedKey &key = tools::notified_keys[order[n]];
        const sorvel_property &property = *last[order[n]];
        written = text(n == 0 ? "\"" : ",\"") && text(key.key) && text("\":");
        switch (key.property.type) {
        case 'b':
            written = written && text(property.value.b ? "true" : "false");
            break;
        case 'i': {
            char digits[12];
            char *end = std::to_chars(digits, digits + sizeof digits, property.value.i).ptr;
            written = written && out.write(digits, static_cast<std::size_t>(end - digits));
            break;
        }
        default:
            written = written && string(property.value.s ? property.value.s : "");
        }
    }
    if (!written || !text("}}\n") || !out.flush())
        printer.output_failed = true;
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
    // Blocked before the line that says the watch has begun.
    StopSignals signals;
    if (!options.quiet)
        std::fprintf(stderr, "sorvelctl: watching %s (%s); stop with Ctrl-C\n",
                     path ? path : selector.text.c_str(), kind.c_str());

    bool stopped = false;
    while (!stopped && !printer.output_failed &&
           (!options.count || printer.printed < *options.count)) {
        int r = sd_bus_process(service.bus(), nullptr);
        if (r < 0)
            fail(service.lost_connection(r));
        if (r > 0)
            continue;
        if (std::fflush(stdout) != 0)
            printer.output_failed = true;
        else
            stopped = !wait_for_bus(service.bus(), signals);
    }
    if (std::fflush(stdout) != 0)
        printer.output_failed = true;
    if (printer.output_failed)
        fail("cannot write to standard output");
    return exit_ok;
}

} // namespace sorvelctl
