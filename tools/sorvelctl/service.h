// The bus connection that the options chose, and reading from the service
// through it with errors worded for the user.
#pragma once

#include <string>

#include <sorvel/sorvel.hpp>

namespace sorvelctl {

struct BusChoice {
    enum Kind { System, Session, Address } kind = System;
    std::string address; // for Address
};

class Service {
public:
    // Connects to the chosen bus; fails with a line that says how to reach one.
    explicit Service(const BusChoice &choice);

    sd_bus *bus() const { return bus_.get(); }
    // "the system bus", "the session bus", "the bus at ADDRESS".
    const std::string &bus_name() const { return bus_name_; }

    // The current configuration; fails when there is none to read.
    sorvel::device_list read_devices() const;
    // The capability list; fails when there is none to read.
    sorvel::capability_list read_capabilities() const;

    // Fails with the reason a call to the service found nothing: no service
    // on the bus, or a service that answered without what was asked for.
    [[noreturn]] void fail_unanswered(const std::string &what) const;

    // Whether com.velk.Sorvel has an owner on the bus.
    bool service_has_owner() const;

private:

    sorvel::bus bus_;
    std::string bus_name_;
};

} // namespace sorvelctl
