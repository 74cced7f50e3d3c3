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
        bool accepted;
    };
    struct PendingFailure {
        uint64_t at; // the number of the write it answers
        Fault fault;
    };

    int publish_object(sd_bus *bus, const char *path, const char *interface, const sd_bus_vtable *vtable,
                       void *record);
    int publish_connections(sd_bus *bus, sorvel_connection **connections, const char *interface);
    // The fault that answers the write just counted, if any; a one-shot
    // failure is used up.
    std::optional<Fault> take_fault(const char *path, const char *interface, const char *property);

    int reply_managed_objects(sd_bus_message *call);
    int record_write(sd_bus_message *call);

    static int on_message(sd_bus_message *message, void *userdata, sd_bus_error *error) noexcept;
    static int on_get_capabilities(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_refuse_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_fail_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_clear_faults(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_get_writes(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_clear_writes(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;
    static int on_emit_properties_changed(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept;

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
    std::vector<Write> writes_;
    uint64_t writes_received_ = 0;
};

} // namespace sim
