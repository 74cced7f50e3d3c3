// The simulator's own test control interface, beside the service's contract
// (contract.h), which it shares with the library and sorvelctl: it injects
// write faults and reports the writes received.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "tools/common/bus_handles.h"

namespace sim {

inline constexpr const char *control_path = "/com/velk/SorvelSim";
inline constexpr const char *control_interface = "com.velk.SorvelSim.Control";
// A signal that is never sent: the vessel in which a reply body is measured.
inline constexpr const char *measure_signal = "Measure";

// The error that answers a write.
struct Fault {
    std::string error_name;
    std::string error_message;
};

// Refuses every write whose object path, interface and property match; an
// empty field matches anything.
struct Refusal {
    std::string object_path;
    std::string interface;
    std::string property;
    Fault fault;
};

class Control {
public:
    explicit Control(bool verbose) : verbose_(verbose) {}
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;

    // Registers the control object on bus. Returns 0, or a negative errno.
    int publish(sd_bus *bus);

    void refuse(Refusal refusal);
    // The n-th write from now (1: the next one) is answered with fault.
    void fail_write(uint64_t n, Fault fault);
    // Answers every write held for its fault, in the order received, and
    // holds no more. Returns 0, or a negative errno.
    int release_held_writes();
    // For a stop: answers the held writes and refuses every write from now.
    int stop_taking_writes();

    // Logs a Set call on an audio object and answers it with an injected
    // fault where one applies. Returns 1 when answered, 0 to let sd-bus carry
    // it out, or a negative errno.
    int record_write(sd_bus_message *call);
    // Called by a property setter once it has stored a new value: the write
    // being dispatched on bus is logged as accepted.
    void accept_write(sd_bus *bus);

private:
    struct Write {
        tools::message call; // the Set call itself, kept for its value
        uint64_t bytes;      // what it adds to the reply of GetWrites
        bool accepted;
    };
    struct PendingFailure {
        uint64_t at; // the number of the write it answers
        Fault fault;
    };
    // A write a fault answers, waiting for that answer.
    struct HeldWrite {
        tools::message call;
        Fault fault;
    };

    // The fault that answers the write just counted, if any; a one-shot
    // failure is used up.
    std::optional<Fault> take_fault(const char *path, const char *interface, const char *property);
    // Drops the oldest writes until the log is within its bounds.
    void trim_write_log();

    static int on_refuse_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_fail_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_clear_faults(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_hold_failed_writes(sd_bus_message *call, void *userdata,
                                     sd_bus_error *error) noexcept;
    static int on_release_held_writes(sd_bus_message *call, void *userdata,
                                      sd_bus_error *error) noexcept;
    static int on_get_writes(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_get_write_senders(sd_bus_message *call, void *userdata,
                                    sd_bus_error *error) noexcept;
    static int on_get_dropped_writes(sd_bus_message *call, void *userdata,
                                     sd_bus_error *error) noexcept;
    static int on_clear_writes(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_emit_properties_changed(sd_bus_message *call, void *userdata,
                                          sd_bus_error *error) noexcept;

    static const sd_bus_vtable vtable[];

    bool verbose_;
    std::vector<Refusal> refusals_;
    std::vector<PendingFailure> failures_;
    bool hold_failed_writes_ = false;
    bool stopping_ = false;
    std::vector<HeldWrite> held_writes_;
    // The most recent writes, within both bounds, so that memory stays
    // bounded and the reply of GetWrites always fits in a bus message.
    static constexpr size_t write_log_entries = 10000;
    static constexpr uint64_t write_log_bytes = 16 * 1024 * 1024;
    std::deque<Write> writes_;
    uint64_t write_log_size_ = 0; // the bytes of writes_
    uint64_t writes_dropped_ = 0; // from the log since the start or ClearWrites
    uint64_t writes_received_ = 0;
};

} // namespace sim
