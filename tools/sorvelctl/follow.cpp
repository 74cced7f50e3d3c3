// sorvelctl store --follow: hears the service's change notifications and its
// objects added and removed, waits until a burst of them pauses for --delay
// (or has gone on for --max-delay), reads the configuration and replaces the
// state file when the document differs from the one it holds.
#include "follow.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <systemd/sd-daemon.h>

#include "bus_handles.h"
#include "contract.h"
#include "failure.h"
#include "owner_change.h"
#include "printable.h"
#include "state_file.h"

namespace sorvelctl {

namespace {

namespace contract = sorvel::contract;

// How late the store may come after its time, so that the loop can wake
// for several timers at once; a store never comes early.
constexpr uint64_t timer_accuracy_usec = 10'000;

// The whole text of the file at path, or nothing when it cannot be read.
std::optional<std::string> file_text(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    if (!file || !(text << file.rdbuf()))
        return std::nullopt;
    return text.str();
}

bool is_service_object_signal(sd_bus_message *message) {
    return sd_bus_message_is_signal(message, contract::properties_interface,
                                    contract::properties_changed) > 0 ||
           sd_bus_message_is_signal(message, contract::object_manager_interface,
                                    contract::interfaces_added) > 0 ||
           sd_bus_message_is_signal(message, contract::object_manager_interface,
                                    contract::interfaces_removed) > 0;
}

class Follower {
public:
    Follower(const Options &options, const std::string &path, uint64_t delay_usec,
             uint64_t max_delay_usec)
        : options_(options), path_(path), delay_usec_(delay_usec), max_delay_usec_(max_delay_usec),
          service_(options.bus), stored_(file_text(path)) {}
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    int run();

private:
    static int on_object_signal(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept;
    static int on_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept;
    static int on_timer(sd_event_source *, uint64_t, void *userdata) noexcept;
    static int on_stop_signal(sd_event_source *source, const signalfd_siginfo *,
                              void *userdata) noexcept;

    void listen();
    // A change heard now: the store is due once changes pause.
    void changed();
    // When the pending store is due: once changes have paused for the delay,
    // or the first of them is the longest delay old, but never sooner than
    // the delay after the last store.
    uint64_t store_due() const;
    void arm_timer(uint64_t at);
    // Reads the configuration and writes it when it differs from the file's.
    // A failure is one line; it is tried again at the next change.
    bool store() noexcept;

    uint64_t now() const;
    void say(const std::string &text) const noexcept;
    static void complain(const std::string &text) noexcept;

    const Options &options_;
    const std::string path_;
    const uint64_t delay_usec_, max_delay_usec_;
    Service service_;
    tools::event event_;
    tools::slot object_signals_, owner_changes_;
    tools::event_source timer_, stop_signals_[2];
    contract::ServiceOwner owner_{};
    // The document the file holds; nothing when that is not known.
    std::optional<std::string> stored_;
    bool pending_ = false;
    bool stopping_ = false;
    uint64_t first_change_ = 0, last_change_ = 0, last_store_ = 0;
};

int Follower::run() {
    listen();
    // The first store is as a plain store: it fails when there is nothing to read.
    last_store_ = now();
    std::string text = configuration_text(service_, false);
    if (text != stored_) {
        replace_state_file(path_, text);
        say("stored the configuration in " + path_);
    } else {
        say(path_ + " holds the configuration already");
    }
    stored_ = std::move(text);
    sd_notify(0, "READY=1");
    say("following the changes of " + std::string(contract::service) + " on " +
        service_.bus_name());

    int r = sd_event_loop(event_.get());
    if (r < 0)
        fail("the event loop failed: " + std::string(std::strerror(-r)));
    if (!stopping_)
        fail("lost the connection to " + service_.bus_name());
    // What came in before the signal decides what is pending.
    while (sd_bus_process(service_.bus(), nullptr) > 0) {
    }
    if (pending_ && owner_.name[0] && !store())
        return exit_failed;
    return exit_ok;
}

// Matches first, then the owner, so that nothing in between is missed.
void Follower::listen() {
    sd_event *raw_event = nullptr;
    int r = sd_event_new(&raw_event);
    event_ = tools::event(raw_event);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    // The loop takes them through a signalfd, which needs them blocked.
    if (r >= 0)
        r = sigprocmask(SIG_BLOCK, &stop_set, nullptr) < 0 ? -errno : 0;
    const int stop_signal_numbers[] = {SIGTERM, SIGINT};
    for (int k = 0; k < 2 && r >= 0; ++k) {
        sd_event_source *source = nullptr;
        r = sd_event_add_signal(event_.get(), &source, stop_signal_numbers[k], on_stop_signal,
                                this);
        stop_signals_[k] = tools::event_source(source);
    }
    sd_event_source *timer = nullptr;
    if (r >= 0)
        r = sd_event_add_time(event_.get(), &timer, CLOCK_MONOTONIC, 0, timer_accuracy_usec,
                              on_timer, this);
    timer_ = tools::event_source(timer);
    // Under a storm of changes the timer still comes first.
    if (r >= 0)
        r = sd_event_source_set_priority(timer, SD_EVENT_PRIORITY_IMPORTANT);
    if (r >= 0)
        r = sd_event_source_set_enabled(timer, SD_EVENT_OFF);
    if (r < 0)
        fail("cannot set up the event loop: " + std::string(std::strerror(-r)));

    sd_bus *bus = service_.bus();
    sd_bus_slot *objects = nullptr, *owners = nullptr;
    r = sd_bus_add_match(bus, &objects, contract::service_object_signals, on_object_signal, this);
    object_signals_ = tools::slot(objects);
    if (r >= 0)
        r = sd_bus_add_match(bus, &owners, contract::service_owner_changes, on_owner_changed, this);
    owner_changes_ = tools::slot(owners);
    if (r >= 0)
        r = sd_bus_attach_event(bus, event_.get(), SD_EVENT_PRIORITY_NORMAL);
    // The loop ends when the bus goes away.
    if (r >= 0)
        r = sd_bus_set_exit_on_disconnect(bus, 1);
    if (r < 0)
        fail("cannot follow the changes of " + std::string(contract::service) + " on " +
             service_.bus_name() + ": " + std::strerror(-r));
    if (!owner_.look_up(bus))
        fail("cannot ask " + service_.bus_name() + " who owns " + contract::service);
}

int Follower::on_object_signal(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Follower *>(userdata);
    if (self->owner_.sent(message) && is_service_object_signal(message))
        self->changed();
    return 0;
}

int Follower::on_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Follower *>(userdata);
    if (!self->owner_.follow(message))
        return 0;
    if (self->owner_.name[0]) {
        // A new owner's configuration is read as a change.
        self->say(std::string(contract::service) + " is on the bus again");
        self->changed();
        return 0;
    }
    // Its going is no configuration: the file stays.
    self->pending_ = false;
    sd_event_source_set_enabled(self->timer_.get(), SD_EVENT_OFF);
    self->say(std::string(contract::service) + " left the bus; " + self->path_ +
              " is kept as it is");
    return 0;
}

int Follower::on_timer(sd_event_source *, uint64_t, void *userdata) noexcept {
    auto *self = static_cast<Follower *>(userdata);
    if (!self->pending_)
        return 0;
    uint64_t due = self->store_due();
    if (self->now() < due)
        self->arm_timer(due);
    else
        self->store();
    return 0;
}

int Follower::on_stop_signal(sd_event_source *source, const signalfd_siginfo *,
                             void *userdata) noexcept {
    static_cast<Follower *>(userdata)->stopping_ = true;
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

void Follower::changed() {
    uint64_t at = now();
    last_change_ = at;
    if (pending_)
        return; // the timer is set; it looks at the last change when it fires
    pending_ = true;
    first_change_ = at;
    arm_timer(store_due());
}

uint64_t Follower::store_due() const {
    uint64_t paused = last_change_ + delay_usec_;
    uint64_t longest = first_change_ + max_delay_usec_;
    return std::max(last_store_ + delay_usec_, std::min(paused, longest));
}

void Follower::arm_timer(uint64_t at) {
    sd_event_source_set_time(timer_.get(), at);
    sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
}

bool Follower::store() noexcept {
    pending_ = false;
    last_store_ = now();
    try {
        std::string text = configuration_text(service_, false);
        if (text == stored_) {
            say("the configuration is as stored; " + path_ + " is not written");
            return true;
        }
        replace_state_file(path_, text);
        stored_ = std::move(text);
        say("stored the configuration in " + path_);
        return true;
    } catch (const Failure &failure) {
        complain(failure.message + "; " + path_ + " is kept as it was until the next change");
    } catch (const std::bad_alloc &) {
        complain("out of memory while storing the configuration");
    }
    return false;
}

uint64_t Follower::now() const {
    uint64_t usec = 0;
    sd_event_now(event_.get(), CLOCK_MONOTONIC, &usec);
    return usec;
}

// What --verbose prints, one line on standard output.
void Follower::say(const std::string &text) const noexcept {
    if (!options_.verbose)
        return;
    try {
        std::printf("%s\n", tools::printable(text).c_str());
        std::fflush(stdout);
    } catch (const std::bad_alloc &) {
    }
}

void Follower::complain(const std::string &text) noexcept {
    try {
        std::fprintf(stderr, "sorvelctl: %s\n", tools::printable(text).c_str());
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

int follow_command(const Options &options, const std::string &path) {
    if (path == "-")
        usage_error("store --follow needs a state file, not standard output");
    uint64_t delay = options.delay_usec.value_or(default_delay_usec);
    uint64_t max_delay = options.max_delay_usec.value_or(default_max_delay_usec);
    if (max_delay < delay)
        usage_error("--max-delay must not be shorter than --delay (defaults 10 and 1 s)");
    Follower follower(options, path, delay, max_delay);
    return follower.run();
}

} // namespace sorvelctl
