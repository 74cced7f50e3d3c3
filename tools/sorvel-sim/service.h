// The simulated service on the bus: the audio objects of a document, the
// capability object, and the control object that injects write faults and
// reports the writes received.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <systemd/sd-bus.h>

#include "control.h"
#include "document.h"
#include "objects.h"

namespace sim {

class Service {
public:
    // The document must outlive the service; its records hold the live values.
    Service(Document &document, bool verbose);
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Registers every object on bus. Returns 0, or a negative errno.
    int publish(sd_bus *bus);
    // Whether the replies that carry the whole configuration (the object list
    // and the capabilities) fit in one bus message; when one does not, or
    // cannot be built, returns false and sets problem to one line.
    bool replies_fit(sd_bus *bus, std::string &problem);

    void refuse(Refusal refusal) { control_.refuse(std::move(refusal)); }
    // The n-th write from now (1: the next one) is answered with fault.
    void fail_write(uint64_t n, Fault fault) { control_.fail_write(n, std::move(fault)); }
    // For a stop: answers the writes held for their faults and refuses every
    // write from now. Returns 0, or a negative errno.
    int stop_taking_writes() { return control_.stop_taking_writes(); }

private:
    static int on_message(sd_bus_message *message, void *userdata, sd_bus_error *error) noexcept;

    Document &document_;
    Control control_;
    ObjectTable objects_{control_};
};

} // namespace sim
