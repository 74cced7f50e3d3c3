// The audio objects of a document on the bus: one vtable per interface, whose
// getters read the document's records and whose setters change them and
// announce the change.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include <sorvel/device.h>

namespace sim {

class Control;

class ObjectTable {
public:
    // One interface of one object, handed to its vtable callbacks.
    struct Published {
        ObjectTable *table;
        void *record;
        const char *path;
        const char *interface;
        const sd_bus_vtable *vtable;
    };
    // The published interfaces of one object.
    using Object = std::vector<const Published *>;

    // control logs the writes that the setters accept.
    explicit ObjectTable(Control &control) : control_(control) {}
    ObjectTable(const ObjectTable &) = delete;
    ObjectTable &operator=(const ObjectTable &) = delete;

    // Registers every object of devices on bus; the records must outlive the
    // table. Returns 0, or a negative errno.
    int publish(sd_bus *bus, sorvel_device **devices);

    bool contains(const char *path) const { return object_index_.contains(path); }
    // Every object, in document order.
    const std::vector<Object> &objects() const { return objects_; }

    // Called by a property setter once it has stored a new value: the write
    // is logged as accepted and the change announced.
    int accept_write(sd_bus *bus, const char *path, const char *interface, const char *property);

private:
    int publish_object(sd_bus *bus, const char *path, const char *interface,
                       const sd_bus_vtable *vtable, void *record);
    int publish_connections(sd_bus *bus, sorvel_connection **connections, const char *interface);

    Control &control_;
    std::deque<Published> published_; // stable addresses for the bus
    std::vector<Object> objects_;
    std::map<std::string, size_t> object_index_;
};

} // namespace sim
