/*
 * Carries the service's configuration to and from a state file. Storing takes a reading of the
 * service and writes it to the file or to standard output; a helper can add to a reading the
 * records that the old file alone still has. Restoring loads the file, reads what the service has
 * now, prunes the loaded records down to what both have, and hands the rest to the trial to be
 * written. Pruning and merging match records by id, level by level from devices to channels, and
 * edit null-terminated pointer lists in place, so the list a record ends up in decides who frees
 * it.
 */
#include "state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <unistd.h>

#include "src/handles/handles.h"
#include "src/contract/contract.h"
#include "document.h"
#include "failure.h"
#include "follow.h"
#include "src/contract/owner_change.h"
#include "tools/common/printable.h"
#include "reading.h"
#include "report.h"
#include "trial.h"

namespace sorvelctl {

namespace {

// An empty argument is refused instead of being taken for a missing one, so a blank shell variable
// does not fall back to the default file. "-" passes through unchanged; the commands give it its
// meaning.
std::string state_file(const Options &options) {
    if (options.arguments.empty())
        return default_state_file;
    if (options.arguments[0].empty())
        usage_error(options.command + " needs a state file name, not \"\"");
    return options.arguments[0];
}

// ---- restore: the records the service lacks --------------------------------

struct Skipped {
    std::string what; // "device \"ghost\""
    std::string why;
};

// One name for the five record types, so that the template keep_known can free whichever type it
// was instantiated for.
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
    // In the order met. A missing device makes one entry, since the walk does not go into records
    // it drops.
    std::vector<Skipped> skipped;

    // Shortens wanted and frees what it drops; current is just looked up in. The place grows on
    // the way down: device desk with input mic is named "desk", then "desk/in:mic".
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
                // Judged against the service's types, not the file's pruned list, so a selection
                // holds even where the file does not list the type it names.
                keep_known_selection(want.connection_type_selected, have.connection_types,
                                     "connection_type_selected", place, "connection type");
            });
    }

    void connection_type(sorvel_connection_type &want, sorvel_connection_type &have,
                         const std::string &place) {
        keep_known(want.signaling_types, have.signaling_types, "signaling type", place + "/",
                   [this](sorvel_signaling_type &signaling, sorvel_signaling_type &have_signaling,
                          const std::string &signaling_place) {
                       // Channels have no lists below them, so there is nothing to go on into.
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
        // kept is the next slot to fill and never runs ahead of i, so no pointer is overwritten
        // before it is read. With a, b, c and b unknown to the service: a stays in slot 0, b is
        // released, c moves from slot 2 to slot 1, and the null goes into slot 2.
        std::size_t kept = 0;
        for (std::size_t i = 0; wanted[i]; ++i) {
            T *want = wanted[i];
            std::string place = prefix + (want->id ? want->id : "(no id)");
            T *have = sorvel::find(sorvel::view(current), want->id);
            if (!have) {
                skipped.push_back(
                    {std::string(kind) + " \"" + place + "\"", "the service does not have it"});
                // The list is about to lose this pointer, so the record has to be freed here, with
                // everything below it.
                release(want);
                continue;
            }
            descend(*want, *have, place);
            wanted[kept++] = want;
        }
        // Without this the slots behind the kept records would still hold old pointers, and a
        // record that moved forward would be listed, and later freed, twice.
        wanted[kept] = nullptr;
    }

    template <typename T>
    void keep_known_selection(char *&selected, T **choices, const char *key,
                              const std::string &place, const char *kind) {
        // Null means that the file makes no selection here, which needs no check.
        if (!selected || sorvel::find(sorvel::view(choices), selected))
            return;
        // The message quotes the selected string, so it is put together before the string is
        // freed.
        skipped.push_back({std::string(key) + " \"" + selected + "\" of \"" + place + "\"",
                           std::string("the service has no such ") + kind});
        // selected refers to the record's own field. Setting it to null turns the selection into
        // one not given and keeps the record from freeing the string again.
        std::free(selected);
        selected = nullptr;
    }
};

// ---- store --follow: the records the service lacks, kept -------------------

sorvel_device **append(sorvel_device **records, sorvel_device *record) {
    // The caller has to go on with the list returned, not the one passed in; move_lacking takes
    // null for a lack of memory.
    return sorvel_device_add_device(records, record);
}
sorvel_connection **append(sorvel_connection **records, sorvel_connection *record) {
    return sorvel_device_add_connection(records, record);
}
sorvel_connection_type **append(sorvel_connection_type **records, sorvel_connection_type *record) {
    return sorvel_device_add_connection_type(records, record);
}
sorvel_signaling_type **append(sorvel_signaling_type **records, sorvel_signaling_type *record) {
    return sorvel_device_add_signaling_type(records, record);
}
sorvel_channel **append(sorvel_channel **records, sorvel_channel *record) {
    return sorvel_device_add_channel(records, record);
}

// Moves the records of kept whose id current lacks to the end of current,
// keeping their order; goes on into each pair of the same id with descend.
// What stays in kept is still kept's to release.
template <typename T, typename Descend> void move_lacking(T **&current, T **kept, Descend descend) {
    if (!kept)
        return;
    // left is the next slot to fill in kept. i is declared outside the loop because the code after
    // it must know where the loop stopped.
    std::size_t left = 0, i = 0;
    for (; kept[i]; ++i) {
        T *record = kept[i];
        // current already includes the records moved so far, so a second record with the same id
        // in kept finds the first and is merged into it instead of being appended again.
        T *have = record->id ? sorvel::find(sorvel::view(current), record->id) : nullptr;
        if (have || !record->id) {
            if (have)
                descend(*have, *record);
            // A matched record stays behind after its lists were merged, and so does one without
            // an id, which cannot be matched.
            kept[left++] = record;
            continue;
        }
        // Once appended, the record belongs to current and gets no slot in kept. If append fails,
        // current is still the old list and the record still belongs to kept.
        T **grown = append(current, record);
        if (!grown)
            break;
        current = grown;
    }
    // Must be asked before the next loop, which runs i to the end. If a was moved and append
    // failed at b, then b and c shift to slots 0 and 1 and the null goes into slot 2, so a is no
    // longer listed in kept.
    bool whole = !kept[i];
    while (kept[i])
        kept[left++] = kept[i++];
    kept[left] = nullptr;
    if (!whole)
        throw std::bad_alloc();
}

// In a matched pair just the lists are merged; names, selections and gains stay as the reading has
// them. A record that is moved takes all below it along, so the walk goes deeper for matched pairs
// alone.
void move_lacking_connections(sorvel_connection **&current, sorvel_connection **kept) {
    move_lacking(current, kept, [](sorvel_connection &have, sorvel_connection &keep) {
        move_lacking(have.connection_types, keep.connection_types,
                     [](sorvel_connection_type &have_type, sorvel_connection_type &keep_type) {
                         move_lacking(have_type.signaling_types, keep_type.signaling_types,
                                      [](sorvel_signaling_type &have_signaling,
                                         sorvel_signaling_type &keep_signaling) {
                                          move_lacking(have_signaling.channels,
                                                       keep_signaling.channels,
                                                       [](sorvel_channel &, sorvel_channel &) {});
                                      });
                     });
    });
}

// Counts whether a value is given, not what it is: a mute that points to false still counts as 1.
template <typename T> std::size_t set(const T *value) { return value ? 1 : 0; }

// ---- restore --wait: the service appearing on the bus ----------------------

uint64_t monotonic_usec() {
    // This clock does not jump when the time of day is set, so the wait keeps its length. 2 s and
    // 500000000 ns give 2500000.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// The service's name taking an owner.
int on_name_owner_changed(sd_bus_message *message, void *appeared, sd_bus_error *) {
    // An empty new owner means that the name lost its owner, which is not the event waited for.
    // Returning 0 leaves the message to other handlers.
    const char *new_owner = sorvel::contract::service_owner_change(message);
    if (new_owner && new_owner[0] != '\0')
        *static_cast<bool *>(appeared) = true;
    return 0;
}

// Waits until the service has an owner, following the bus's NameOwnerChanged
// signal; false when it has none after seconds.
bool wait_for_service(const Service &service, unsigned long seconds, bool quiet) {
    // Declared before the slot so that it outlives the match, whose callback writes to it through
    // a pointer.
    bool appeared = false;
    sd_bus_slot *raw_slot = nullptr;
    int r = sd_bus_add_match(service.bus(), &raw_slot, sorvel::contract::service_owner_changes,
                             on_name_owner_changed, &appeared);
    if (r < 0)
        fail("cannot follow the names on " + service.bus_name() + ": " + std::strerror(-r));
    sorvel::handles::slot slot(raw_slot);
    // Asked after the match is in place, so an owner that comes in between is seen.
    if (service.service_has_owner())
        return true;
    if (!quiet)
        std::fprintf(stderr, "sorvelctl: waiting up to %lu s for %s on %s\n", seconds,
                     sorvel::contract::service, tools::printable(service.bus_name()).c_str());

    // More than 18446744073709 s does not fit into 64 bits of microseconds and becomes the longest
    // possible wait.
    const uint64_t timeout = seconds > UINT64_MAX / 1000000 ? UINT64_MAX : seconds * 1000000;
    const uint64_t start = monotonic_usec();
    while (!appeared) {
        r = sd_bus_process(service.bus(), nullptr);
        // Messages already queued are worked off before the clock is looked at, so an owner that
        // has come is noticed even when the time is just up.
        if (r > 0)
            continue;
        uint64_t waited = monotonic_usec() - start;
        // This return also keeps timeout - waited below from wrapping round. With 0 seconds the
        // first idle pass ends the wait.
        if (r == 0 && waited >= timeout)
            return false;
        // Sleeps until the bus has something to do or the rest of the time is over: after 2 s of
        // 5, at most 3000000 microseconds.
        if (r == 0)
            r = sd_bus_wait(service.bus(), timeout - waited);
        // Covers both calls above. An interrupting signal just starts another round, and since
        // start stays fixed it does not lengthen the wait.
        if (r < 0 && r != -EINTR)
            fail(service.lost_connection(r));
    }
    return true;
}

} // namespace

int store_command(const Options &options) {
    std::string path = state_file(options);
    // Handed over before the check below, which refuses options that belong to --follow.
    if (options.follow)
        return follow_command(options, path);
    if (options.delay_usec || options.max_delay_usec || options.verbose || options.strict)
        usage_error("--delay, --max-delay, --strict and --verbose go with store --follow");
    if (path != "-" && trial_pending(path))
        fail("a trial is pending beside " + path +
             ", which keeps the settings before it until sorvelctl confirm or rollback ends it");
    Service service(options.bus);
    const Reading reading(service);
    // Returns before the message below, which would otherwise end up in the document on standard
    // output.
    if (path == "-") {
        reading.print(false);
        return exit_ok;
    }
    reading.store_in(path);
    if (!options.quiet)
        std::printf("stored the configuration in %s\n", tools::printable(path).c_str());
    return exit_ok;
}

void add_lacking_records(sorvel::device_list &reading, const std::string &path) {
    sorvel::device_list kept;
    try {
        kept = load_device_document(path);
    } catch (const Failure &) {
        return; // replaced by the reading
    }
    // The list may be replaced as it grows, so it is taken out of its owner and the final pointer
    // is put back on both ways out.
    sorvel_device **devices = reading.release();
    try {
        // If the file has desk and ghost and the reading has desk, ghost goes to the end of
        // devices, while the file's desk stays in kept and is freed with it.
        move_lacking(devices, kept.get(), [](sorvel_device &have, sorvel_device &keep) {
            move_lacking_connections(have.inputs, keep.inputs);
            move_lacking_connections(have.outputs, keep.outputs);
        });
    } catch (...) {
        // Without this the devices would have no owner while the exception passes through.
        reading.reset(devices);
        throw;
    }
    reading.reset(devices);
}

// Ids are not counted: a named device whose single channel has a gain and a mute, with nothing
// else set, gives 3.
std::size_t count_values(sorvel_device *const *devices) {
    std::size_t values = 0;
    for (const sorvel_device &device : sorvel::view(devices)) {
        values += set(device.name) + set(device.enabled);
        for (sorvel_connection *const *connections : {device.inputs, device.outputs})
            for (const sorvel_connection &connection : sorvel::view(connections)) {
                values += set(connection.name) + set(connection.enabled) +
                          set(connection.connection_type_selected);
                for (const sorvel_connection_type &type :
                     sorvel::view(connection.connection_types)) {
                    values += set(type.signaling_type_selected);
                    for (const sorvel_signaling_type &signaling :
                         sorvel::view(type.signaling_types)) {
                        values += set(signaling.power_type);
                        for (const sorvel_channel &channel : sorvel::view(signaling.channels))
                            values += set(channel.gain) + set(channel.mute);
                    }
                }
            }
    }
    return values;
}

int restore_command(const Options &options, WriteReport &report) {
    std::string path = state_file(options);
    // A missing file is a success with a note, so a restore before the first store does not fail.
    // Other errors from access are left for the loading below to meet.
    if (path != "-" && access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        report.note("nothing restored: " + tools::printable(path) +
                    " does not exist yet (sorvelctl store writes it)");
        return exit_ok;
    }
    // Asked first, so that the service builds its reply while the file is
    // read; with --wait only when the service is there already: asked when
    // absent, the bus would answer at once that it is.
    TrialStart trial(options, report);
    PendingReading reading(options.bus, options.wait_seconds ? PendingReading::IfServiceIsThere
                                                             : PendingReading::Now);
    // Packed while the reply is read beside it, made into records after.
    sorvel::document::PackedDevices document = load_packed_document(path);
    const Service &service = reading.service();
    // The branch reads wait_seconds without a test, so it relies on a request made with Now
    // counting as sent. The file is already loaded here, ahead of a wait that may be long.
    if (!reading.sent()) {
        if (!wait_for_service(service, *options.wait_seconds, options.quiet))
            fail(std::string(sorvel::contract::service) + " did not appear on " +
                 service.bus_name() + " within " + std::to_string(*options.wait_seconds) +
                 " s; nothing restored");
        reading.send();
    }
    sorvel::device_list current = reading.devices();
    sorvel::device_list wanted = unpack_devices(std::move(document));

    Pruner pruner;
    // current is not changed by this, as the write below needs it too.
    pruner.devices(wanted.get(), current.get());
    // Comes before the write, so that with --strict one missing record or selection leaves the
    // service untouched.
    if (options.strict && !pruner.skipped.empty()) {
        std::string names;
        for (const Skipped &skipped : pruner.skipped)
            names += (names.empty() ? "" : ", ") + skipped.what;
        fail(path + " holds what the service does not have: " + names +
             "; nothing restored (--strict)");
    }
    for (const Skipped &skipped : pruner.skipped)
        report.skipped(skipped.what, path, skipped.why);
    // wanted is lent as a bare pointer and stays owned here, while current is passed with its
    // owner.
    trial.write(service, wanted.get(), current);
    // Passed over for "-", which names no file, for a dry run, and when a time to confirm within
    // was given.
    if (path != "-" && !options.dry_run && !options.confirm_within_usec)
        clear_void_trial(path, report);
    return exit_ok;
}

} // namespace sorvelctl
