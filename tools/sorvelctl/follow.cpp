// sorvelctl store --follow: hears the service's change notifications and its
// objects added and removed, waits until a burst of them pauses for --delay
// (or has gone on for --max-delay), reads the configuration and replaces the
// state file when the document differs from the one it holds: the text is
// held against the file's as it is written, piece by piece, and written to
// the file only when they differ. A service that returns gets the file
// restored onto it first.
#include "follow.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "src/handles/handles.h"
#include "src/contract/contract.h"
#include "failure.h"
#include "src/contract/owner_change.h"
#include "tools/common/printable.h"
#include "reading.h"
#include "trial.h"
#include "report.h"
#include "state.h"

namespace sorvelctl {

namespace {

namespace contract = sorvel::contract;

// How late a store may come after its time, so that the loop can wake for
// several timers at once; a store never comes early.
constexpr uint64_t timer_accuracy_usec = 10'000;

// Holds the text it takes against a file's, piece by piece; the writing
// ends at the first difference, or at a failed read.
class FileComparison final : public sorvel::document::Output {
public:
    explicit FileComparison(int fd) : fd_(fd) {}

    bool write(const char *bytes, std::size_t size) noexcept override {
        while (size > 0) {
            std::size_t part = std::min(size, sizeof chunk_);
            if (!read_exactly(part) || std::memcmp(chunk_, bytes, part) != 0)
                return false;
            bytes += part;
            size -= part;
        }
        return true;
    }
    // Whether the file has no more bytes.
    bool at_end() noexcept { return read_into(chunk_, 1) == 0; }

private:
    ssize_t read_into(char *at, std::size_t size) noexcept {
        ssize_t n;
        while ((n = read(fd_, at, size)) < 0 && errno == EINTR) {
        }
        return n;
    }
    bool read_exactly(std::size_t size) noexcept {
        for (std::size_t done = 0; done < size;) {
            ssize_t n = read_into(chunk_ + done, size - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    char chunk_[64 * 1024];
};

// Whether path names a regular file that holds the text of configuration, byte
// for byte; false too when it cannot be read.
bool file_holds(const std::string &path, const Reading &reading) {
    // Not blocked by a FIFO put there; a regular file reads as without the flag.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status {};
    bool holds = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (holds) {
        auto comparison = std::make_unique<FileComparison>(fd);
        holds = reading.write(false, *comparison) && comparison->at_end();
    }
    close(fd);
    return holds;
}

bool is_change_signal(sd_bus_message *message) {
    return sd_bus_message_is_signal(message, contract::properties_interface,
                                    contract::properties_changed) > 0 ||
           sd_bus_message_is_signal(message, contract::object_manager_interface,
                                    contract::interfaces_added) > 0 ||
           sd_bus_message_is_signal(message, contract::object_manager_interface,
                                    contract::interfaces_removed) > 0;
}

// What --verbose prints: one line on standard output.
class Narrator {
public:
    explicit Narrator(bool verbose) : verbose_(verbose) {}

    void say(const std::string &text) const noexcept {
        if (verbose_)
            print(text.c_str());
    }
    // For the bus's callbacks, which must not throw.
    void say(const char *text) const noexcept {
        if (verbose_)
            print(text);
    }

private:
    static void print(const char *text) noexcept {
        try {
            std::printf("%s\n", tools::printable(text).c_str());
            std::fflush(stdout);
        } catch (const std::bad_alloc &) {
        }
    }

    bool verbose_;
};

// How long the follower pauses, in all, between its tries to reach the bus
// again after losing it, and the longest pause; then it ends as a failure,
// for systemd to start it again.
constexpr uint64_t reconnect_for_usec = 5'000'000;
constexpr uint64_t longest_reconnect_pause_usec = 1'000'000;

// The pauses before a failed store is tried again: doubling from the first
// to the longest.
constexpr uint64_t first_retry_usec = 1'000'000;
constexpr uint64_t longest_retry_usec = 60'000'000;

std::string values_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " value" : " values");
}

// The states beside following the changes: a restore is due once a new
// owner of the service's name is seen, and until it has run nothing is
// stored; after it, the follower is held at the reading the restore left,
// and stores only a reading that differs from it, that is, a change it did
// not write itself. A failed store is tried again, more slowly each time,
// until it lands. A lost bus is reached again, and the service on it is
// restored as a returning one.
class Follower {
public:
    Follower(const Options &options, const std::string &path, uint64_t delay_usec,
             uint64_t max_delay_usec)
        : options_(options), path_(path), delay_usec_(delay_usec), max_delay_usec_(max_delay_usec),
          narrator_(options.verbose && !options.quiet) {}
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    int run();

private:
    static int on_change(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept;
    static int on_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept;
    static int on_timer(sd_event_source *, uint64_t, void *userdata) noexcept;
    static int on_restore_due(sd_event_source *, void *userdata) noexcept;
    static int on_stop_signal(sd_event_source *source, const signalfd_siginfo *,
                              void *userdata) noexcept;

    // Connects to the bus and follows the service's changes and owners on it.
    void connect();
    void set_up_loop();
    void listen();
    // The bus went away: connects again, pausing longer between tries;
    // false when a stop signal comes first. Fails when the bus stays away.
    bool reconnect();

    // A change heard now: a store is due once changes pause.
    void changed() noexcept;
    // When the pending store is due: once changes have paused for the delay,
    // or the first of them waited the longest delay, but never sooner than
    // the delay (or the pause before a retry) after the last store.
    uint64_t store_due() const noexcept;
    void arm_timer(uint64_t at) noexcept;
    // Reads the configuration and writes it when it differs from the file's.
    // A failure is one line on standard error and is tried again.
    bool store() noexcept;
    // Whether reading may be stored now: not while a restore is due, nor once
    // the service's name has an owner whose coming is not heard yet, nor while
    // the follower is held at the reading its last restore left. May take
    // reading over as that reading.
    bool may_store(sorvel::device_list &reading) noexcept;
    // Adds the file's records that reading lacks and writes the document when
    // the file holds another; one line when it writes. Whether it wrote.
    bool keep(sorvel::device_list reading);
    void retry(const std::string &failure) noexcept;

    // A new owner of the service's name: its restore runs once what the bus
    // has queued is heard, so that an owner that has gone already gets none.
    void restore_due() noexcept;
    // Restores the file onto the service's owner, once per owner; then holds
    // the follower at the reading that the restore left.
    void restore() noexcept;

    uint64_t now() const noexcept;

    const Options &options_;
    const std::string path_;
    const uint64_t delay_usec_, max_delay_usec_;
    const Narrator narrator_;
    std::optional<Service> service_;
    sorvel::handles::event event_;
    sorvel::handles::event_source timer_, restore_source_, stop_signals_[2];
    sorvel::handles::slot change_signals_, owner_changes_;
    contract::ServiceOwner owner_{};
    bool pending_ = false;
    bool stopping_ = false;
    uint64_t first_change_ = 0, last_change_ = 0, last_store_ = 0;
    uint64_t retry_usec_ = 0; // the pause before the next try; 0 after a store that landed
    std::string last_failure_;
    bool restore_is_due_ = false;
    std::string restored_owner_; // the owner the last restore went to
    bool held_ = false;
    sorvel::device_list held_at_; // null until a reading after the restore is had
};

int Follower::run() {
    connect();
    // The first store is as store's own: it fails when there is nothing to read.
    last_store_ = now();
    if (trial_pending(path_)) {
        narrator_.say("a trial is pending; " + path_ + " keeps the settings before it");
        changed(); // stored once the trial ends
    } else if (!keep(service_->query_devices())) {
        narrator_.say(path_ + " holds the configuration already");
    }
    sd_notify(0, "READY=1");
    narrator_.say("following the changes of " + std::string(contract::service) + " on " +
                  service_->bus_name());

    for (;;) {
        int r = sd_event_loop(event_.get());
        if (r < 0)
            fail("the event loop failed: " + std::string(std::strerror(-r)));
        if (stopping_)
            break;
        if (!reconnect())
            return exit_ok;
    }
    // What came before the signal decides what is pending.
    while (sd_bus_process(service_->bus(), nullptr) > 0) {
    }
    if (pending_ && owner_.name[0] && !store())
        return exit_failed;
    return exit_ok;
}

void Follower::connect() {
    service_.emplace(options_.bus);
    set_up_loop();
    listen();
}

void Follower::set_up_loop() {
    sd_event *raw_event = nullptr;
    int r = sd_event_new(&raw_event);
    event_ = sorvel::handles::event(raw_event);
    // The loop takes the stop signals through a signalfd, which needs them blocked.
    const int stop_signal_numbers[] = {SIGTERM, SIGINT};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : stop_signal_numbers)
        sigaddset(&blocked, number);
    if (r >= 0 && sigprocmask(SIG_BLOCK, &blocked, nullptr) < 0)
        r = -errno;
    for (int k = 0; k < 2 && r >= 0; ++k) {
        sd_event_source *source = nullptr;
        r = sd_event_add_signal(event_.get(), &source, stop_signal_numbers[k], on_stop_signal,
                                this);
        stop_signals_[k] = sorvel::handles::event_source(source);
    }
    sd_event_source *timer = nullptr;
    if (r >= 0)
        r = sd_event_add_time(event_.get(), &timer, CLOCK_MONOTONIC, 0, timer_accuracy_usec,
                              on_timer, this);
    timer_ = sorvel::handles::event_source(timer);
    // Under a storm of changes the timer still comes first.
    if (r >= 0)
        r = sd_event_source_set_priority(timer, SD_EVENT_PRIORITY_IMPORTANT);
    if (r >= 0)
        r = sd_event_source_set_enabled(timer, SD_EVENT_OFF);
    // After everything the bus has queued.
    sd_event_source *restore_source = nullptr;
    if (r >= 0)
        r = sd_event_add_defer(event_.get(), &restore_source, on_restore_due, this);
    restore_source_ = sorvel::handles::event_source(restore_source);
    if (r >= 0)
        r = sd_event_source_set_priority(restore_source, SD_EVENT_PRIORITY_IDLE);
    if (r >= 0)
        r = sd_event_source_set_enabled(restore_source, SD_EVENT_OFF);
    if (r < 0)
        fail("cannot set up the event loop: " + std::string(std::strerror(-r)));
}

// The matches first, then the owner, so that no change of owner in between is missed.
void Follower::listen() {
    sd_bus *bus = service_->bus();
    int r = service_->add_change_matches(change_signals_, on_change, owner_changes_,
                                         on_owner_changed, this);
    if (r >= 0)
        r = sd_bus_attach_event(bus, event_.get(), SD_EVENT_PRIORITY_NORMAL);
    // The loop ends when the bus goes away.
    if (r >= 0)
        r = sd_bus_set_exit_on_disconnect(bus, 1);
    if (r < 0)
        fail("cannot follow the changes of " + std::string(contract::service) + " on " +
             service_->bus_name() + ": " + std::strerror(-r));
    if (!owner_.look_up(bus))
        fail("cannot ask " + service_->bus_name() + " who owns " + contract::service);
}

bool Follower::reconnect() {
    const std::string lost = service_->lost_connection();
    std::fprintf(stderr, "sorvelctl: %s; connecting again for up to %s s\n",
                 tools::printable(lost).c_str(), seconds_text(reconnect_for_usec).c_str());
    // What was pending cannot be read any more; the file keeps what was stored.
    change_signals_.reset();
    owner_changes_.reset();
    timer_.reset();
    restore_source_.reset();
    for (sorvel::handles::event_source &source : stop_signals_)
        source.reset();
    service_.reset();
    event_.reset();
    pending_ = false;
    restore_is_due_ = false;
    restored_owner_.clear(); // a new bus names its connections anew
    held_ = false;
    held_at_.reset();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    uint64_t paused = 0;
    for (uint64_t pause = 100'000;; pause = std::min(2 * pause, longest_reconnect_pause_usec)) {
        const timespec wait{static_cast<time_t>(pause / 1000000),
                            static_cast<long>(pause % 1000000) * 1000};
        if (sigtimedwait(&stop_signals, nullptr, &wait) > 0)
            return false;
        paused += pause;
        try {
            connect();
            break;
        } catch (const Failure &) {
            service_.reset();
            if (paused >= reconnect_for_usec)
                fail(lost);
        }
    }
    std::printf("connected to %s again\n", service_->bus_name().c_str());
    std::fflush(stdout);
    if (owner_.name[0])
        restore_due();
    return true;
}

int Follower::on_change(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Follower *>(userdata);
    if (self->owner_.sent(message) && is_change_signal(message))
        self->changed();
    return 0;
}

int Follower::on_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Follower *>(userdata);
    if (!self->owner_.follow(message))
        return 0;
    if (self->owner_.name[0]) {
        self->narrator_.say("the service is on the bus");
        self->restore_due();
        return 0;
    }
    // Its going is no configuration: the file stays.
    self->pending_ = false;
    sd_event_source_set_enabled(self->timer_.get(), SD_EVENT_OFF);
    self->narrator_.say("the service left the bus; the state file is kept as it is");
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

int Follower::on_restore_due(sd_event_source *, void *userdata) noexcept {
    static_cast<Follower *>(userdata)->restore();
    return 0;
}

int Follower::on_stop_signal(sd_event_source *source, const signalfd_siginfo *,
                             void *userdata) noexcept {
    auto *self = static_cast<Follower *>(userdata);
    self->stopping_ = true;
    // Detached, the bus stays open when the loop ends, for the last store.
    sd_bus_detach_event(self->service_->bus());
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

void Follower::changed() noexcept {
    last_change_ = now();
    if (pending_)
        return; // the timer looks at the last change when it fires
    pending_ = true;
    first_change_ = last_change_;
    arm_timer(store_due());
    try {
        narrator_.say("changes heard; storing once they pause for " + seconds_text(delay_usec_) +
                      " s, within " + seconds_text(max_delay_usec_) + " s at most");
    } catch (const std::bad_alloc &) {
    }
}

uint64_t Follower::store_due() const noexcept {
    uint64_t paused = last_change_ + delay_usec_;
    uint64_t longest = first_change_ + max_delay_usec_;
    return std::max(last_store_ + std::max(delay_usec_, retry_usec_), std::min(paused, longest));
}

void Follower::arm_timer(uint64_t at) noexcept {
    sd_event_source_set_time(timer_.get(), at);
    sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
}

bool Follower::store() noexcept {
    pending_ = false;
    last_store_ = now();
    try {
        if (trial_pending(path_))
            roll_back_if_due(options_, path_);
        if (trial_pending(path_)) {
            // The file keeps the settings before the trial; asked again until it ends.
            pending_ = true;
            arm_timer(last_store_ + delay_usec_);
            narrator_.say("a trial is pending; " + path_ + " keeps the settings before it");
            return true;
        }
        sorvel::device_list reading = service_->query_devices();
        if (!may_store(reading)) {
            narrator_.say("the configuration is as the restore left it; " + path_ +
                          " is not written");
            return true;
        }
        if (!keep(std::move(reading)))
            narrator_.say("the configuration is as stored; " + path_ + " is not written");
        retry_usec_ = 0;
        last_failure_.clear();
        return true;
    } catch (const Failure &failure) {
        retry(failure.message);
    } catch (const std::bad_alloc &) {
        retry("out of memory while storing the configuration");
    }
    return false;
}

bool Follower::may_store(sorvel::device_list &reading) noexcept {
    if (restore_is_due_)
        return false;
    // The reading may come from an owner whose coming the follower has not
    // heard yet: its restore comes first.
    contract::ServiceOwner replier{};
    if (!replier.look_up(service_->bus()) || std::strcmp(replier.name, owner_.name) != 0)
        return false;
    if (!held_)
        return true;
    if (!held_at_) {
        held_at_ = std::move(reading);
        return false;
    }
    if (sorvel_device_devices_equal(held_at_.get(), reading.get()))
        return false;
    held_ = false;
    held_at_.reset();
    return true;
}

bool Follower::keep(sorvel::device_list reading) {
    add_lacking_records(reading, path_);
    const Reading checked(*service_, std::move(reading));
    if (file_holds(path_, checked))
        return false;
    checked.store_in(path_);
    std::printf("stored the configuration in %s (%s)\n", tools::printable(path_).c_str(),
                values_text(count_values(checked.devices())).c_str());
    std::fflush(stdout);
    return true;
}

void Follower::retry(const std::string &failure) noexcept {
    retry_usec_ =
        retry_usec_ == 0 ? first_retry_usec : std::min(2 * retry_usec_, longest_retry_usec);
    pending_ = true;
    first_change_ = last_change_ = now();
    arm_timer(store_due());
    // Said once, not at each try.
    if (failure == last_failure_)
        return;
    try {
        last_failure_ = failure;
    } catch (const std::bad_alloc &) {
    }
    std::fprintf(stderr, "sorvelctl: %s; %s is kept as it was, and the store is tried again\n",
                 tools::printable(failure).c_str(), tools::printable(path_).c_str());
}

void Follower::restore_due() noexcept {
    restore_is_due_ = true;
    pending_ = false;
    sd_event_source_set_enabled(timer_.get(), SD_EVENT_OFF);
    sd_event_source_set_enabled(restore_source_.get(), SD_EVENT_ONESHOT);
}

void Follower::restore() noexcept {
    restore_is_due_ = false;
    if (!owner_.name[0] || restored_owner_ == owner_.name)
        return;
    try {
        restored_owner_ = owner_.name;
        held_ = true;
        held_at_.reset();
        Options restoring = options_;
        restoring.command = "restore";
        restoring.arguments = {path_};
        restoring.json = restoring.quiet = restoring.dry_run = restoring.verify = false;
        restoring.wait_seconds.reset();
        WriteReport report(restoring, WriteReport::Lines::WarningsOnly);
        try {
            restore_command(restoring, report);
            std::printf("restored %s onto %s's new owner %s (%s written, %zu %s skipped)\n",
                        tools::printable(path_).c_str(), contract::service, owner_.name,
                        values_text(report.written()).c_str(), report.skipped_records(),
                        report.skipped_records() == 1 ? "record" : "records");
            std::fflush(stdout);
        } catch (const Failure &failure) {
            std::fprintf(stderr,
                         "sorvelctl: cannot restore %s onto %s's new owner %s: %s; nothing is "
                         "stored until another change\n",
                         tools::printable(path_).c_str(), contract::service, owner_.name,
                         tools::printable(failure.message).c_str());
        }
        held_at_ = service_->query_devices();
    } catch (const Failure &) {
        // No reading now: the first one after it is what the follower is held at.
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "sorvelctl: out of memory while restoring %s\n",
                     tools::printable(path_).c_str());
    }
}

uint64_t Follower::now() const noexcept {
    uint64_t usec = 0;
    sd_event_now(event_.get(), CLOCK_MONOTONIC, &usec);
    return usec;
}

} // namespace

int follow_command(const Options &options, const std::string &path) {
    if (path == "-")
        usage_error("store --follow needs a state file, not standard output");
    uint64_t delay = options.delay_usec.value_or(default_delay_usec);
    uint64_t max_delay = options.max_delay_usec.value_or(default_max_delay_usec);
    if (max_delay < delay)
        usage_error("--max-delay (" + seconds_text(max_delay) + " s) must not be shorter than " +
                    "--delay (" + seconds_text(delay) + " s)");
    Follower follower(options, path, delay, max_delay);
    return follower.run();
}

} // namespace sorvelctl
