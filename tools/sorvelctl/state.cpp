#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bus_handles.h"
#include "contract.h"
#include "document.h"
#include "failure.h"
#include "owner_change.h"
#include "printable.h"
#include "report.h"

namespace sorvelctl {

namespace {

std::string state_file(const Options &options) {
    return options.arguments.empty() ? std::string(default_state_file) : options.arguments[0];
}

std::string errno_text() { return std::strerror(errno); }

// ---- store: replacing a file atomically -----------------------------------

std::string folder_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// mkdir -p; folders it makes get mode 0755.
void make_folders(const std::string &folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string prefix = folder.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot create the folder " + prefix + ": " + errno_text());
        if (slash == std::string::npos)
            return;
    }
}

// The temporary file beside the target, removed unless it was renamed over it.
class TemporaryFile {
public:
    // FOLDER/.NAME.XXXXXX for FOLDER/NAME.
    explicit TemporaryFile(const std::string &target) {
        std::size_t name_start = target.rfind('/') + 1; // 0 without a folder
        std::string name =
            target.substr(0, name_start) + "." + target.substr(name_start) + ".XXXXXX";
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0)
            fail("cannot create a temporary file in " + folder_of(target) + ": " + errno_text());
        path_ = name;
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0)
            close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }

    // Writes text, gives the file mode and flushes it to disk.
    void write_all(const std::string &text, mode_t mode) {
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("cannot write " + path_ + ": " + errno_text());
            done += static_cast<std::size_t>(n);
        }
        if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0)
            fail("cannot flush " + path_ + " to disk: " + errno_text());
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            fail("cannot write " + path_ + ": " + errno_text());
    }

    void rename_over(const std::string &target) {
        if (rename(path_.c_str(), target.c_str()) != 0)
            fail("cannot rename " + path_ + " to " + target + ": " + errno_text());
        path_.clear();
    }

private:
    int fd_ = -1;
    std::string path_;
};

void flush_folder(const std::string &folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool flushed = fd >= 0 && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (!flushed)
        fail("cannot flush the folder " + folder + " to disk: " + std::strerror(error));
}

// Replaces path with text so that a crash at any moment leaves the old file
// or the new one there, never a part: a temporary file in the same folder,
// flushed, renamed over path, then the folder flushed.
void replace_file(const std::string &path, const std::string &text) {
    std::string folder = folder_of(path);
    make_folders(folder);
    // The file keeps its mode; a new one gets what the umask leaves of 0666.
    struct stat old_file {};
    mode_t mask = umask(0);
    umask(mask);
    mode_t mode = stat(path.c_str(), &old_file) == 0 ? old_file.st_mode & 07777 : 0666 & ~mask;
    TemporaryFile temporary(path);
    temporary.write_all(text, mode);
    temporary.rename_over(path);
    flush_folder(folder);
}

// ---- restore: the records the service lacks --------------------------------

struct Skipped {
    std::string what; // "device \"ghost\""
    std::string why;
};

void release(sorvel_device *record) { sorvel_device_free_device(record); }
void release(sorvel_connection *record) { sorvel_device_free_connection(record); }
void release(sorvel_connection_type *record) { sorvel_device_free_connection_type(record); }
void release(sorvel_signaling_type *record) { sorvel_device_free_signaling_type(record); }
void release(sorvel_channel *record) { sorvel_device_free_channel(record); }

// Removes from a device list what the service does not have, so that the rest
// can be written: records whose id the service lacks, with all below them,
// and selections of a connection type or signaling type it lacks (the
// service would refuse them). Places are named as selectors.
class Pruner {
public:
    std::vector<Skipped> skipped;

    void devices(sorvel_device **wanted, sorvel_device **current) {
        keep_known(wanted, current, "device", "",
                   [this](sorvel_device &want, sorvel_device &have, const std::string &place) {
                       connections(want.inputs, have.inputs, "input", place + "/in:");
                       connections(want.outputs, have.outputs, "output", place + "/out:");
                   });
    }

private:
    void connections(sorvel_connection **wanted, sorvel_connection **current, const char *kind,
                     const std::string &prefix) {
        keep_known(
            wanted, current, kind, prefix,
            [this](sorvel_connection &want, sorvel_connection &have, const std::string &place) {
                keep_known(want.connection_types, have.connection_types, "connection type",
                           place + "/",
                           [this](sorvel_connection_type &type, sorvel_connection_type &have_type,
                                  const std::string &type_place) {
                               connection_type(type, have_type, type_place);
                           });
                keep_known_selection(want.connection_type_selected, have.connection_types,
                                     "connection_type_selected", place, "connection type");
            });
    }

    void connection_type(sorvel_connection_type &want, sorvel_connection_type &have,
                         const std::string &place) {
        keep_known(want.signaling_types, have.signaling_types, "signaling type", place + "/",
                   [this](sorvel_signaling_type &signaling, sorvel_signaling_type &have_signaling,
                          const std::string &signaling_place) {
                       keep_known(signaling.channels, have_signaling.channels, "channel",
                                  signaling_place + "/",
                                  [](sorvel_channel &, sorvel_channel &, const std::string &) {});
                   });
        keep_known_selection(want.signaling_type_selected, have.signaling_types,
                             "signaling_type_selected", place, "signaling type");
    }

    // Drops (in place, keeping the order) the records of wanted whose id
    // current lacks; goes on into each kept one with descend.
    template <typename T, typename Descend>
    void keep_known(T **wanted, T **current, const char *kind, const std::string &prefix,
                    Descend descend) {
        if (!wanted)
            return;
        std::size_t kept = 0;
        for (std::size_t i = 0; wanted[i]; ++i) {
            T *want = wanted[i];
            std::string place = prefix + (want->id ? want->id : "(no id)");
            T *have = sorvel::find(sorvel::view(current), want->id);
            if (!have) {
                skipped.push_back(
                    {std::string(kind) + " \"" + place + "\"", "the service does not have it"});
                release(want);
                continue;
            }
            descend(*want, *have, place);
            wanted[kept++] = want;
        }
        wanted[kept] = nullptr;
    }

    template <typename T>
    void keep_known_selection(char *&selected, T **choices, const char *key,
                              const std::string &place, const char *kind) {
        if (!selected || sorvel::find(sorvel::view(choices), selected))
            return;
        skipped.push_back({std::string(key) + " \"" + selected + "\" of \"" + place + "\"",
                           std::string("the service has no such ") + kind});
        std::free(selected);
        selected = nullptr;
    }
};

// ---- restore --wait: the service appearing on the bus ----------------------

uint64_t monotonic_usec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The service's name taking an owner.
int on_name_owner_changed(sd_bus_message *message, void *appeared, sd_bus_error *) {
    const char *new_owner = sorvel::contract::service_owner_change(message);
    if (new_owner && new_owner[0] != '\0')
        *static_cast<bool *>(appeared) = true;
    return 0;
}

// Waits until the service has an owner, following the bus's NameOwnerChanged
// signal; false when it has none after seconds.
bool wait_for_service(const Service &service, unsigned long seconds, bool quiet) {
    bool appeared = false;
    sd_bus_slot *raw_slot = nullptr;
    int r = sd_bus_add_match(service.bus(), &raw_slot, sorvel::contract::service_owner_changes,
                             on_name_owner_changed, &appeared);
    if (r < 0)
        fail("cannot follow the names on " + service.bus_name() + ": " + std::strerror(-r));
    tools::slot slot(raw_slot);
    // Asked after the match is in place, so an owner that comes in between is seen.
    if (service.service_has_owner())
        return true;
    if (!quiet)
        std::fprintf(stderr, "sorvelctl: waiting up to %lu s for %s on %s\n", seconds,
                     sorvel::contract::service, tools::printable(service.bus_name()).c_str());

    const uint64_t timeout = seconds > UINT64_MAX / 1000000 ? UINT64_MAX : seconds * 1000000;
    const uint64_t start = monotonic_usec();
    while (!appeared) {
        r = sd_bus_process(service.bus(), nullptr);
        if (r > 0)
            continue;
        uint64_t waited = monotonic_usec() - start;
        if (r == 0 && waited >= timeout)
            return false;
        if (r == 0)
            r = sd_bus_wait(service.bus(), timeout - waited);
        if (r < 0 && r != -EINTR)
            fail(service.lost_connection(r));
    }
    return true;
}

} // namespace

int store_command(const Options &options) {
    std::string path = state_file(options);
    Service service(options.bus);
    std::string text = configuration_text(service, false);
    replace_file(path, text);
    if (!options.quiet)
        std::printf("stored the configuration in %s\n", tools::printable(path).c_str());
    return exit_ok;
}

int restore_command(const Options &options, WriteReport &report) {
    std::string path = state_file(options);
    if (path != "-" && access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        report.note("nothing restored: " + tools::printable(path) +
                    " does not exist yet (sorvelctl store writes it)");
        return exit_ok;
    }
    sorvel::device_list wanted = load_device_document(path);

    Service service(options.bus);
    if (options.wait_seconds && !wait_for_service(service, *options.wait_seconds, options.quiet))
        fail(std::string(sorvel::contract::service) + " did not appear on " + service.bus_name() +
             " within " + std::to_string(*options.wait_seconds) + " s; nothing restored");
    sorvel::device_list current = service.read_devices();

    Pruner pruner;
    pruner.devices(wanted.get(), current.get());
    if (options.strict && !pruner.skipped.empty()) {
        std::string names;
        for (const Skipped &skipped : pruner.skipped)
            names += (names.empty() ? "" : ", ") + skipped.what;
        fail(path + " holds what the service does not have: " + names +
             "; nothing restored (--strict)");
    }
    for (const Skipped &skipped : pruner.skipped)
        report.skipped(skipped.what, path, skipped.why);
    write_devices(service, wanted.get(), current, options, report);
    return exit_ok;
}

} // namespace sorvelctl
