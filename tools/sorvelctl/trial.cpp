/*
 * Puts device settings on trial: a record beside the state file holds the earlier settings, the
 * writes and a deadline, and a detached process puts the old values back when the deadline passes.
 * TrialStart takes the lock, settles an earlier record, stores the new one, starts that process
 * and then writes the devices, so a stop halfway still leaves a record to roll back from. The
 * record file is the shared state: unlinking it ends the trial and tells the waiting process to
 * leave. It is changed under TrialLock, but the quick looks read it without the lock.
 */
#include "trial.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-id128.h>

#include "failure.h"
#include "tools/common/json_file.h"
#include "tools/common/printable.h"
#include "report.h"
#include "state.h"
#include "state_file.h"
#include "write_devices.h"
#include "planned_writes.h"

namespace sorvelctl {

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string record_path(const std::string &state_path) { return state_path + ".trial"; }

// FOLDER/.NAME.trial.lock beside FOLDER/NAME.
std::string lock_path(const std::string &state_path) {
    // rfind gives npos without a slash, and npos + 1 wraps to 0, so the folder part is then empty:
    // "a/state.json" becomes "a/.state.json.trial.lock" and "state.json" becomes
    // ".state.json.trial.lock". The lock is a file of its own because the record is replaced and
    // unlinked, and a lock on it would go with the old file.
    std::size_t name_start = state_path.rfind('/') + 1; // 0 without a folder
    return state_path.substr(0, name_start) + "." + state_path.substr(name_start) + ".trial.lock";
}

// Whole microseconds, the rest of the nanoseconds cut off: 2 s and 1999 ns give 2000001.
uint64_t clock_usec(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

std::string this_boot() {
    sd_id128_t boot{};
    // The sd-id128 calls return a negative errno rather than setting errno, hence strerror(-r).
    if (int r = sd_id128_get_boot(&boot); r < 0)
        fail("cannot read the boot id: " + std::string(std::strerror(-r)));
    char text[SD_ID128_STRING_MAX];
    return sd_id128_to_string(boot, text);
}

// The first 12 of the 32 hex digits of a random id, short enough to type and still 48 bits, so
// that a holder can tell its own trial from a later one beside the same state file.
std::string new_trial_id() {
    sd_id128_t id{};
    if (int r = sd_id128_randomize(&id); r < 0)
        fail("cannot make a trial id: " + std::string(std::strerror(-r)));
    char text[SD_ID128_STRING_MAX];
    return std::string(sd_id128_to_string(id, text)).substr(0, 12);
}

// Cuts the time to whole seconds, then formats it in UTC or local time. Gives "?" when the time
// cannot be broken down or the result does not fit in 64 bytes, so that messages never fail for
// the sake of a date.
std::string time_text(uint64_t realtime_usec, const char *format, bool utc) {
    time_t seconds = static_cast<time_t>(realtime_usec / 1000000);
    tm parts{};
    if (!(utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts)))
        return "?";
    char text[64];
    return std::strftime(text, sizeof text, format, &parts) ? text : "?";
}

// Reads the whole file at path without following a link; false with errno set.
bool read_whole(const std::string &path, std::string &text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO put at path, and O_NOFOLLOW makes a link
    // there fail with ELOOP.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char chunk[64 * 1024];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, and callers tell a missing record from an unreadable one by
            // it.
            int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

// The record's text as parsed; a reason in why when it is no record.
std::optional<TrialRecord> parse_record(const std::string &text, std::string &why) {
    tools::JsonProblem problem;
    sorvel::json_document document(tools::parse_json_document(text, problem));
    if (!document) {
        why = "not JSON: " + problem.text;
        return std::nullopt;
    }
    json_t *root = document.get();
    // json_string_value gives null for a missing key as well as for a value that is no string, so
    // both end as nullopt. The same holds for a root that is not an object.
    auto text_of = [root](const char *key) {
        const char *value = json_string_value(json_object_get(root, key));
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto number_of = [root](const char *key) {
        json_t *value = json_object_get(root, key);
        // Negative numbers are refused here, since the cast would turn -1 into a deadline that
        // never comes.
        return json_is_integer(value) && json_integer_value(value) >= 0
                   ? std::optional<uint64_t>(static_cast<uint64_t>(json_integer_value(value)))
                   : std::nullopt;
    };
    TrialRecord record;
    auto id = text_of("trial"), command = text_of("command"), boot = text_of("boot_id");
    auto boottime = number_of("deadline_boottime_usec");
    auto realtime = number_of("deadline_realtime_usec");
    json_t *before = json_object_get(root, "before");
    json_t *writes = json_object_get(root, "writes");
    if (!id || !command || !boot || !boottime || !realtime || !json_is_object(before) ||
        !json_is_array(writes)) {
        why = "a key is missing or of another type";
        return std::nullopt;
    }
    record.id = *id;
    record.command = *command;
    record.boot_id = *boot;
    record.deadline_boottime_usec = *boottime;
    record.deadline_realtime_usec = *realtime;
    // json_object_get only lends its values. The extra reference keeps before and writes alive
    // once document, and root with it, is released at the return.
    record.before = sorvel::json_document(json_incref(before));
    record.writes = sorvel::json_document(json_incref(writes));
    return record;
}

// A value of a write as --json gives it, as the write pass takes it; the string
// is borrowed from value.
std::optional<sorvel::plan::Value> plan_value(json_t *value) {
    using sorvel::plan::Type;
    // Checked before the cast, so that 2147483648 is refused rather than cut down to another
    // number.
    if (json_is_integer(value) && json_integer_value(value) >= INT32_MIN &&
        json_integer_value(value) <= INT32_MAX)
        return sorvel::plan::Value{Type::Int32, static_cast<int32_t>(json_integer_value(value)), 0,
                                   nullptr};
    if (json_is_boolean(value))
        return sorvel::plan::Value{Type::Boolean, 0,
                                   static_cast<unsigned char>(json_is_true(value)), nullptr};
    // JSON null is a string value without text: json_string_value gives nullptr for it. A key that
    // is missing altogether matches none of these tests and ends as nullopt.
    if (json_is_string(value) || json_is_null(value))
        return sorvel::plan::Value{Type::String, 0, 0, json_string_value(value)};
    return std::nullopt;
}

// The writes of a record, borrowing its strings.
std::vector<sorvel::plan::Write> recorded_writes(const TrialRecord &trial) {
    std::vector<sorvel::plan::Write> writes;
    std::size_t index;
    json_t *entry;
    json_array_foreach(trial.writes.get(), index, entry) {
        const char *path = json_string_value(json_object_get(entry, "path"));
        const char *interface = json_string_value(json_object_get(entry, "interface"));
        const char *property = json_string_value(json_object_get(entry, "property"));
        auto from = plan_value(json_object_get(entry, "from"));
        auto to = plan_value(json_object_get(entry, "to"));
        // One unreadable entry fails the whole list. roll_back calls this before it opens the bus,
        // so a damaged record leads to no writes rather than to some of them.
        if (!path || !interface || !property || !from || !to || from->type != to->type)
            fail("write " + std::to_string(index) + " of the record of " + trial.name() +
                 " cannot be read");
        writes.push_back({path, interface, property, *from, *to});
    }
    return writes;
}

// Copies the three strings, so that places compare by their text and not by pointer, and stay
// valid after the plan they came from is gone.
auto place_of(const sorvel::plan::Write &write) {
    return std::make_tuple(std::string(write.object_path), std::string(write.interface),
                           std::string(write.property));
}

// Rolls back quietly what an earlier trial left; its one line on standard error.
void roll_back_earlier(const TrialLock &lock, const TrialRecord &trial, const Options &options,
                       const std::string &why) {
    // The rollback belongs to the earlier trial, so the json and dry_run of the command now
    // running must not carry over to it. That command's own quiet still decides whether the line
    // below is shown.
    Options quiet = options;
    quiet.json = false;
    quiet.quiet = true;
    quiet.dry_run = false;
    WriteReport report(quiet);
    std::string summary = roll_back(lock, trial, quiet, report);
    if (!options.quiet)
        std::fprintf(
            stderr, "sorvelctl: %s\n",
            tools::printable(trial.name() + " " + why + ", so it was rolled back: " + summary)
                .c_str());
}

// ---- The holder ------------------------------------------------------------

// Waits in the holder until the boot clock reaches deadline; false when the
// record at path, open as fd, is gone first.
bool wait_for_deadline(int fd, const std::string &path, uint64_t deadline) {
    // The watch only makes the wait end sooner. Without one, poll is given no descriptors and
    // serves as a plain sleep, and the loop finds a removed record at its next turn.
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch >= 0 &&
        inotify_add_watch(watch, path.c_str(), IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        close(watch);
        watch = -1;
    }
    for (;;) {
        struct stat status {};
        // Unlinking the record, or renaming another over it, takes its link count to 0 while fd
        // keeps the inode alive. That open fd also holds back IN_DELETE_SELF, so it is IN_ATTRIB
        // that reports the unlink.
        if (fstat(fd, &status) == 0 && status.st_nlink == 0)
            return false;
        // The clock is read again each turn because CLOCK_BOOTTIME runs on during suspend while
        // the timeout of poll does not; the cap of a minute bounds how late the deadline is
        // noticed after a resume. The wait is rounded up to a millisecond: with 1 usec left it is
        // 1 ms, where rounding down would give 0 and a busy loop.
        uint64_t now = clock_usec(CLOCK_BOOTTIME);
        if (now >= deadline)
            return true;
        // Woken at least once a minute, should the watch be missing.
        uint64_t wait_ms = std::min<uint64_t>((deadline - now + 999) / 1000, 60'000);
        pollfd events{watch, POLLIN, 0};
        // The events are read just to empty the queue, or poll would return at once from then on.
        // What they say does not matter, as the loop looks at the link count itself.
        if (poll(&events, watch >= 0 ? 1 : 0, static_cast<int>(wait_ms)) > 0) {
            char buffer[4096];
            while (read(watch, buffer, sizeof buffer) < 0 && errno == EINTR) {
            }
        }
    }
}

// The holder's life, in its own session: at the deadline, rolls the trial back
// unless it ended first.
[[noreturn]] void hold(const Options &options, const std::string &state_path, const std::string &id,
                       uint64_t deadline, int ready) {
    // The holder must outlive the terminal, and a starter that died before reading the pipe must
    // show as a failed write, not as a fatal signal.
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0) // holds no folder busy; state_path is absolute
        _exit(exit_failed);
    openlog("sorvelctl", LOG_PID, LOG_USER);
    const std::string path = record_path(state_path);
    // Opened while the starter still holds the trial lock, so this is the record just written. The
    // descriptor stays open until the process ends, and the shared lock with it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_SH) != 0)
        _exit(exit_failed);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
        _exit(exit_failed);
    // Sent last, once the record is held and the standard streams are detached. An exit before
    // this point closes the pipe without a byte, which start_holder reads as a failure.
    if (write(ready, "r", 1) != 1)
        _exit(exit_failed);
    close(ready);
    if (!wait_for_deadline(fd, path, deadline))
        _exit(exit_ok);
    try {
        // Taken only now, since holding it through the wait would block confirm and rollback. If
        // the starting command is still writing, this waits for it to finish.
        TrialLock lock(state_path);
        std::optional<TrialRecord> trial = lock.record();
        // The trial may have been confirmed, rolled back or replaced between the deadline and the
        // lock. Another id means a newer trial, which has a holder of its own. _exit runs no
        // destructors, but the kernel drops the lock as the process ends.
        if (!trial || trial->id != id)
            _exit(exit_ok);
        Options quiet = options;
        quiet.json = false;
        quiet.quiet = true;
        WriteReport report(quiet);
        std::string summary = roll_back(lock, *trial, quiet, report);
        syslog(
            LOG_NOTICE, "%s",
            tools::printable(trial->name() + " rolled back at its deadline: " + summary).c_str());
        _exit(exit_ok);
    } catch (const Failure &failure) {
        syslog(LOG_ERR, "%s",
               tools::printable("trial " + id + " not rolled back at its deadline: " +
                                failure.message + " (the next trial, confirm or rollback does it)")
                   .c_str());
    } catch (...) {
        syslog(LOG_ERR, "trial %s not rolled back at its deadline", id.c_str());
    }
    _exit(exit_failed);
}

// Starts the holder of trial, detached from this process, its group and its
// session, and waits until it holds the record.
void start_holder(const Options &options, const std::string &given_state_path,
                  const TrialRecord &trial) {
    // hold changes to "/", so a relative name has to be made absolute first: "state.json" in /srv
    // becomes "/srv/state.json".
    std::string state_path = given_state_path;
    if (state_path[0] != '/') {
        char *folder = getcwd(nullptr, 0);
        if (!folder)
            fail("cannot start the holder of the trial: " + errno_text());
        state_path = std::string(folder) + "/" + state_path;
        std::free(folder);
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail("cannot start the holder of the trial: " + errno_text());
    // Text still buffered would be copied by fork, and could come out twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        // Only the pipe goes on: not this command's bus connection nor its output.
        if (dup2(pipe_fds[1], 3) < 0 || close_range(4, ~0U, 0) != 0 || setsid() < 0)
            _exit(exit_failed);
        // The second fork leaves a holder that leads no session, so it cannot gain a controlling
        // terminal, and that is no child of the command. The process in between exits at once and
        // is reaped below. The descriptors closed above include the inherited trial lock; a copy
        // kept here would hold that lock after the command ended, and the holder would wait for
        // itself at the deadline.
        pid_t holder = fork();
        if (holder == 0)
            hold(options, state_path, trial.id, trial.deadline_boottime_usec, 3);
        _exit(holder < 0 ? exit_failed : exit_ok);
    }
    // The parent's own write end must go, or the read below would never see the end of the pipe
    // when the holder fails.
    close(pipe_fds[1]);
    char ready = 0;
    ssize_t n;
    while ((n = read(pipe_fds[0], &ready, 1)) < 0 && errno == EINTR) {
    }
    close(pipe_fds[0]);
    if (child > 0)
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    // One byte means that the holder is waiting; n is 0 when it exited before saying so.
    if (child < 0 || n != 1)
        fail("cannot start the holder of the trial" +
             (child < 0 ? ": " + errno_text() : std::string()));
}

} // namespace

// ---- The record ------------------------------------------------------------

std::string TrialRecord::name() const { return "trial " + id + " (" + command + ")"; }

// CLOCK_BOOTTIME starts again at each boot, so deadline_boottime_usec means something only while
// this is true. Ask this before past_deadline.
bool TrialRecord::of_this_boot() const { return boot_id == this_boot(); }

bool TrialRecord::past_deadline() const {
    return clock_usec(CLOCK_BOOTTIME) >= deadline_boottime_usec;
}

// Uses the wall clock time kept for display. Setting the system clock can make it differ from the
// moment of the rollback, which follows the boot clock.
std::string TrialRecord::deadline_text() const {
    return time_text(deadline_realtime_usec, "%Y-%m-%d %H:%M:%S %Z", false);
}

std::string TrialRecord::deadline_json() const {
    return time_text(deadline_realtime_usec, "%Y-%m-%dT%H:%M:%SZ", true);
}

// Waits without a limit for the lock and holds it for the life of the object. The destructor does
// not run when a constructor throws, so the failures after the open close fd_ themselves.
TrialLock::TrialLock(const std::string &state_path) : state_path_(state_path) {
    const std::string path = lock_path(state_path);
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        make_folders(path.substr(0, slash));
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ < 0)
        fail("cannot open the trial lock " + path + ": " + errno_text());
    // Nobody else may hold up the trials of this file.
    struct stat status {};
    // Checks the file that was opened, not the path, which could change in between. A mode of 0600
    // passes; 0640 fails, because whoever can open the file can also flock it.
    if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        close(fd_);
        fail("refusing the trial lock " + path +
             ": it must be a file of this user that nobody else can open");
    }
    while (flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) {
            close(fd_);
            fail("cannot lock " + path + ": " + errno_text());
        }
}

// Closing the descriptor releases the lock. The file stays: were it unlinked, a waiter could lock
// the old inode while a newcomer locks a new file, and both would go on.
TrialLock::~TrialLock() { close(fd_); }

// nullopt means that there is no record. One that exists but cannot be read or parsed throws, so
// that callers do not take it for no trial and write over it.
std::optional<TrialRecord> TrialLock::record() const {
    const std::string path = record_path(state_path_);
    std::string text, why;
    if (!read_whole(path, text)) {
        if (errno == ENOENT)
            return std::nullopt;
        why = errno_text();
    }
    // why doubles as the flag: it is filled already when the read failed, and otherwise
    // parse_record fills it when it finds no record. An empty file thus fails as not JSON.
    std::optional<TrialRecord> trial = why.empty() ? parse_record(text, why) : std::nullopt;
    if (!trial)
        fail("cannot read the trial record " + path + " (" + why + "); sorvelctl restore " +
             state_path_ + " brings back the settings stored before it; remove it to go on");
    return trial;
}

void TrialLock::write(const TrialRecord &trial) const {
    sorvel::json_document record(json_object());
    json_t *root = record.get();
    // The _new calls take over the value and fail on null, so a string that could not be made also
    // ends the chain. before and writes are added with json_object_set, which takes a reference of
    // its own and leaves trial its share.
    bool built =
        root && json_object_set_new(root, "trial", json_string(trial.id.c_str())) == 0 &&
        json_object_set_new(root, "command", json_string(trial.command.c_str())) == 0 &&
        json_object_set_new(root, "boot_id", json_string(trial.boot_id.c_str())) == 0 &&
        json_object_set_new(root, "deadline_boottime_usec",
                            json_integer(static_cast<json_int_t>(trial.deadline_boottime_usec))) ==
            0 &&
        json_object_set_new(root, "deadline_realtime_usec",
                            json_integer(static_cast<json_int_t>(trial.deadline_realtime_usec))) ==
            0 &&
        json_object_set(root, "before", trial.before.get()) == 0 &&
        json_object_set(root, "writes", trial.writes.get()) == 0;
    char *text = built ? json_dumps(root, JSON_INDENT(2)) : nullptr;
    if (!text)
        fail("out of memory while writing the trial record");
    std::string owned = std::string(text) + "\n";
    std::free(text);
    replace_state_file(record_path(state_path_), [&owned](sorvel::document::Output &output) {
        return output.write(owned.data(), owned.size());
    });
}

// A record that is gone already counts as removed. The unlink is also what wakes the holder and
// sends it home.
void TrialLock::remove() const {
    const std::string path = record_path(state_path_);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("cannot remove the trial record " + path + ": " + errno_text());
}

// Fails for a remote bus, because the record, its lock and the holder live on this machine. A
// command that also works remotely, as status does, has to test remote() before calling this.
std::string trial_state_file(const Options &options) {
    if (!options.bus.remote().empty())
        usage_error("a trial is held beside the state file on this machine, so " + options.command +
                    (options.command == "apply" || options.command == "set" ? " --confirm-within"
                                                                            : std::string()) +
                    " does not go with --host or --machine (run sorvelctl there over ssh)");
    if (options.state_file && options.state_file->empty())
        usage_error("--state needs a state file name, not \"\"");
    return options.state_file.value_or(default_state_file);
}

// The caller holds lock and has read trial under it. The record is removed only after the
// write-back returns, so when that throws, the trial stays and a later rollback can try again.
std::string roll_back(const TrialLock &lock, const TrialRecord &trial, const Options &options,
                      WriteReport &report) {
    std::vector<sorvel::plan::Write> writes = recorded_writes(trial);
    sorvel::device_list before = sorvel::device_list::from_json(trial.before.get());
    if (!before)
        fail("the settings before " + trial.name() + " cannot be read from its record");
    Service service(options.bus);
    sorvel::device_list now = service.query_devices();
    std::string summary = write_back_devices(service, writes, before.get(), now, report);

    // A value the trial wrote that holds its earlier value again: one result for it too.
    std::set<std::tuple<std::string, std::string, std::string>> differing;
    // Lists the places where the settings read before the write-back differ from the earlier ones.
    // If the trial took a gain from 3 to 5 and someone has set it back to 3, its place is not in
    // the set and it is reported below as AsBefore, with 3 for both values.
    for (const sorvel::plan::Write &step : plan_writes(before.get(), now.get()).writes)
        differing.insert(place_of(step));
    for (const sorvel::plan::Write &write : writes)
        if (!differing.count(place_of(write)))
            report.write(WriteResult::AsBefore, {write.object_path, write.interface, write.property,
                                                 write.current, write.current});
    lock.remove();
    report.trial(trial.id, trial.deadline_json());
    return summary;
}

// Must not throw into its caller, so a failure becomes a line on standard error. A record that
// cannot be read or parsed is passed over in silence here.
void roll_back_if_due(const Options &options, const std::string &state_path) noexcept {
    try {
        // Looked at without the lock first, as the follower asks often.
        std::string text, why;
        if (!read_whole(record_path(state_path), text))
            return;
        std::optional<TrialRecord> seen = parse_record(text, why);
        if (!seen || !seen->of_this_boot() || !seen->past_deadline())
            return;
        // The first look was without the lock, so the record is read again under it. A different
        // id means that the trial seen has ended and another has begun, which is not this call's
        // to end.
        TrialLock lock(state_path);
        std::optional<TrialRecord> trial = lock.record();
        if (trial && trial->id == seen->id)
            roll_back_earlier(lock, *trial, options, "passed its deadline");
    } catch (const Failure &failure) {
        std::fprintf(stderr, "sorvelctl: %s\n",
                     tools::printable("the trial beside " + state_path +
                                      " is due, but not rolled back: " + failure.message)
                         .c_str());
    } catch (...) {
    }
}

// Answers true when in doubt: an error other than ENOENT, such as a folder that may not be
// searched, counts as pending. lstat does not follow links, so a dangling one counts too.
bool trial_pending(const std::string &state_path) noexcept {
    struct stat status {};
    return lstat(record_path(state_path).c_str(), &status) == 0 || errno != ENOENT;
}

// The first test avoids making a lock file, or its folder, where no record exists. A trial of this
// boot is left alone, and nothing is written to the devices.
void clear_void_trial(const std::string &state_path, WriteReport &report) {
    if (access(record_path(state_path).c_str(), F_OK) != 0)
        return;
    TrialLock lock(state_path);
    std::optional<TrialRecord> trial = lock.record();
    if (!trial || trial->of_this_boot())
        return;
    lock.remove();
    report.note("cleared " + trial->name() +
                " of an earlier boot: the settings before it are back");
}

// Reads without the lock, so it does not wait for a command that is busy with a trial. A record
// this user may not read gives nullopt, like no record at all.
std::optional<std::string> trial_status(const std::string &state_path) {
    std::string text, why;
    if (!read_whole(record_path(state_path), text))
        return errno == ENOENT || errno == EACCES
                   ? std::nullopt
                   : std::optional<std::string>("cannot read the trial record " +
                                                record_path(state_path) + ": " + errno_text());
    std::optional<TrialRecord> trial = parse_record(text, why);
    if (!trial)
        return "cannot read the trial record " + record_path(state_path) + " (" + why + ")";
    if (!trial->of_this_boot())
        return trial->name() + " of an earlier boot is void: the boot's restore brought back " +
               "the settings before it";
    uint64_t now = clock_usec(CLOCK_BOOTTIME);
    if (now >= trial->deadline_boottime_usec)
        return trial->name() + " passed its deadline at " + trial->deadline_text() +
               ": its rollback is due (the next trial, confirm or rollback makes it)";
    // now is below the deadline here, so the subtraction cannot wrap. Dividing and multiplying
    // again drops the part of a second: 59700000 usec left becomes 59000000.
    return trial->name() + " pending until " + trial->deadline_text() + " (" +
           seconds_text((trial->deadline_boottime_usec - now) / 1000000 * 1000000) +
           " s left): sorvelctl confirm keeps it, sorvelctl rollback puts back what it wrote";
}

// ---- Starting a trial ------------------------------------------------------

TrialStart::TrialStart(const Options &options, WriteReport &report)
    : options_(options), report_(report) {
    if (!options.confirm_within_usec)
        return;
    const std::string state_path = trial_state_file(options);
    // Kept in lock_ until this object ends, so that no other command can start a trial between
    // this check and the writes. Rolling back an earlier trial changes the devices, so the
    // settings passed to write as current must be read after this constructor.
    lock_.emplace(state_path);
    std::optional<TrialRecord> earlier = lock_->record();
    if (!earlier)
        return;
    // The boot is asked first, as the deadline of another boot cannot be compared with this clock.
    // Such a record is just removed, without a write to the devices.
    if (!earlier->of_this_boot()) {
        lock_->remove();
        report.note("cleared " + earlier->name() + " of an earlier boot");
    } else if (earlier->past_deadline()) {
        roll_back_earlier(*lock_, *earlier, options, "passed its deadline");
    } else if (options.replace) {
        roll_back_earlier(*lock_, *earlier, options, "was pending (--replace)");
    } else {
        fail(earlier->name() + " is pending until " + earlier->deadline_text() +
             ": sorvelctl confirm or rollback ends it, or --replace rolls it back first");
    }
}

// Without --confirm-within there is no lock_, and this is a plain write pass. Otherwise the record
// and its holder come before the first write, so that a crash during the pass still leaves the
// means to undo it.
void TrialStart::write(const Service &service, sorvel_device **wanted,
                       const sorvel::device_list &current) {
    if (!lock_) {
        write_devices(service, wanted, current, options_, report_);
        return;
    }
    PlannedWrites planned = plan_writes(wanted, current.get());
    if (planned.missing)
        fail(describe_missing(*planned.missing));

    TrialRecord trial;
    trial.id = new_trial_id();
    trial.command = options_.command;
    trial.boot_id = this_boot();
    // Both deadlines count from here, so the write pass uses up part of the time. The boot clock
    // one decides; the other is for people to read.
    trial.deadline_boottime_usec = clock_usec(CLOCK_BOOTTIME) + *options_.confirm_within_usec;
    trial.deadline_realtime_usec = clock_usec(CLOCK_REALTIME) + *options_.confirm_within_usec;
    trial.before = current.to_json();
    trial.writes = sorvel::json_document(json_array());
    if (!trial.before || !trial.writes)
        fail("the configuration read from " + service.bus_name() +
             " cannot be kept in a trial record");
    for (const sorvel::plan::Write &step : planned.writes)
        if (json_array_append_new(trial.writes.get(), write_json(step).release()) != 0)
            fail("out of memory while writing the trial record");
    lock_->write(trial);
    try {
        start_holder(options_, lock_->state_path(), trial);
        // The check is left to the end, outside this try. If it threw in here, the handler would
        // remove the record while the new values were in place; outside, a failed check leaves the
        // trial pending and its rollback possible.
        Options without_verify = options_;
        without_verify.verify = false;
        write_devices(service, wanted, current, without_verify, report_);
    } catch (...) {
        lock_->remove(); // the pass put back what it wrote
        throw;
    }
    report_.trial(trial.id, trial.deadline_json());
    report_.note("on trial " + trial.id + ": sorvelctl confirm keeps it; sorvelctl rollback, or " +
                 trial.deadline_text() + " passing, puts back what it wrote");
    if (options_.verify)
        verify_devices(service, wanted, report_);
}

// The optional returned holds a record, or this has thrown. That record may be past its deadline
// or from an earlier boot, which is left to the caller to test.
std::optional<TrialRecord> pending_trial(const TrialLock &lock) {
    std::optional<TrialRecord> trial = lock.record();
    if (!trial)
        fail("no trial is pending beside " + lock.state_path() +
             " (apply, set or restore --confirm-within starts one)");
    return trial;
}

} // namespace sorvelctl
