// The simulated service on the bus: the audio objects of a document, the
// capability object, and the control object that injects write faults and
// reports the writes received.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "document.h"
#include "wire_size.h"

namespace sim {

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

class Service {
public:
    // The document must outlive the service; its records hold the live values.
    Service(Document &document, bool verbose);
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;
    ~Service();

    // Registers every object on bus. Returns 0, or a negative errno.
    int publish(sd_bus *bus);
    // Whether the replies that carry the whole configuration (the object list
    // and the capabilities) fit in one bus message; when one does not, or
    // cannot be built, returns false and sets problem to one line.
    bool replies_fit(sd_bus *bus, std::string &problem);
    // Called by a property setter once it has stored a new text: 0 when the
    // object list still fits in one bus message, else an error that refuses
    // the write (the setter puts the old text back).
    int check_object_list(sd_bus *bus, sd_bus_error *error) noexcept;

    void refuse(Refusal refusal);
    // The n-th write from now (1: the next one) is answered with fault.
    void fail_write(uint64_t n, Fault fault);

    // Called by a property setter once it has stored a new value: records the
    // write as accepted and announces the change.
    int accept_write(sd_bus *bus, const char *path, const char *interface, const char *property);

    // One interface of one object, handed to its vtable callbacks.
    struct Published {
        Service *service;
        void *record;
        const char *path;
        const char *interface;
        const sd_bus_vtable *vtable;
    };

private:
    struct Write {
        sd_bus_message *call; // the Set call itself, kept for its value
        uint64_t bytes;       // what it adds to the reply of GetWrites
        bool accepted;
    };
    struct PendingFailure {
        uint64_t at; // the number of the write it answers
        Fault fault;
    };

    int publish_object(sd_bus *bus, const char *path, const char *interface,
                       const sd_bus_vtable *vtable, void *record);
    int publish_connections(sd_bus *bus, sorvel_connection **connections, const char *interface);
    // The fault that answers the write just counted, if any; a one-shot
    // failure is used up.
    std::optional<Fault> take_fault(const char *path, const char *interface, const char *property);

    int append_managed_objects(sd_bus_message *message);
    int append_capabilities(sd_bus_message *message);
    // The size of the body that append makes.
    int measure_reply(sd_bus *bus, int (Service::*append)(sd_bus_message *), BodySize &size);
    int record_write(sd_bus_message *call);
    // Drops the oldest writes until the log is within its bounds.
    void trim_write_log();

    static int on_message(sd_bus_message *message, void *userdata, sd_bus_error *error) noexcept;
    static int on_get_capabilities(sd_bus_message *call, void *userdata,
                                   sd_bus_error *error) noexcept;
    static int on_refuse_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_fail_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_clear_faults(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_get_writes(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_get_dropped_writes(sd_bus_message *call, void *userdata,
                                     sd_bus_error *error) noexcept;
    static int on_clear_writes(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_emit_properties_changed(sd_bus_message *call, void *userdata,
                                          sd_bus_error *error) noexcept;

    static const sd_bus_vtable capabilities_vtable[];
    static const sd_bus_vtable control_vtable[];

    Document &document_;
    bool verbose_;
    std::deque<Published> published_; // stable addresses for the bus
    // The published interfaces of each object, objects in document order.
    std::vector<std::vector<const Published *>> objects_;
    std::map<std::string, size_t> object_index_;
    std::vector<Refusal> refusals_;
    std::vector<PendingFailure> failures_;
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
