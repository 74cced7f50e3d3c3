#include "service.h"

#include <cstdio>
#include <cstring>

#include "bus_handles.h"
#include "contract.h"
#include "failure.h"

namespace sorvelctl {

namespace {
constexpr const char *service_name = sorvel::contract::service;
}

Service::Service(const BusChoice &choice) : timeout_usec_(choice.timeout_usec) {
    int error = 0;
    switch (choice.kind) {
    case BusChoice::System:
        bus_name_ = "the system bus";
        bus_ = sorvel::bus::system(&error);
        break;
    case BusChoice::Session:
        bus_name_ = "the session bus";
        bus_ = sorvel::bus::session(&error);
        break;
    case BusChoice::Address:
        bus_name_ = "the bus at " + choice.address;
        bus_ = sorvel::bus::at_address(choice.address.c_str(), &error);
        break;
    }
    if (!bus_) {
        std::string hint =
            choice.kind == BusChoice::System
                ? " (is dbus running? DBUS_SYSTEM_BUS_ADDRESS or --address names another bus)"
            : choice.kind == BusChoice::Session ? " (is DBUS_SESSION_BUS_ADDRESS set?)"
                                                : " (check the address)";
        fail("cannot connect to " + bus_name_ + ": " + std::strerror(-error) + hint);
    }
    // The library's calls on this connection take its time-out as theirs.
    if (int r = sd_bus_set_method_call_timeout(bus(), timeout_usec_); r < 0)
        fail("cannot set the time-out of the connection to " + bus_name_ + ": " +
             std::strerror(-r));
}

std::string seconds_text(uint64_t usec) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(usec) / 1e6);
    return seconds;
}

std::string Service::no_answer() const {
    return "did not answer within " + seconds_text(timeout_usec_) + " s";
}

bool Service::service_has_owner() const {
    tools::bus_error error;
    sd_bus_message *raw_reply = nullptr;
    int r =
        sd_bus_call_method(bus(), sorvel::contract::bus_daemon, sorvel::contract::bus_daemon_path,
                           sorvel::contract::bus_daemon_interface, sorvel::contract::name_has_owner,
                           error.get(), &raw_reply, "s", service_name);
    tools::message reply(raw_reply);
    int has_owner = 0;
    if (r >= 0 && sd_bus_message_read(reply.get(), "b", &has_owner) < 0)
        has_owner = 0;
    return has_owner != 0;
}

void Service::fail_unanswered(const std::string &what,
                              std::chrono::steady_clock::time_point asked) const {
    if (sd_bus_is_open(bus()) <= 0)
        fail("lost the connection to " + bus_name_);
    // A call that fails only once its whole time-out has passed got no answer.
    if (std::chrono::steady_clock::now() - asked >= std::chrono::microseconds(timeout_usec_))
        fail("the audio service on " + bus_name_ + " " + no_answer() +
             " (--timeout sets how long to wait)");
    if (!service_has_owner())
        fail("no audio service on " + bus_name_ + " (is " + service_name + " running?)");
    fail("the audio service on " + bus_name_ + " " + what);
}

sorvel::device_list Service::read_devices() const {
    auto asked = std::chrono::steady_clock::now();
    sorvel::device_list devices = sorvel::device_list::read(bus());
    if (!devices)
        fail_unanswered("reported no device, or its reply could not be read", asked);
    return devices;
}

sorvel::capability_list Service::read_capabilities() const {
    auto asked = std::chrono::steady_clock::now();
    sorvel::capability_list capabilities = sorvel::capability_list::read(bus());
    if (!capabilities)
        fail_unanswered("reported no device capabilities, or its reply could not be read", asked);
    return capabilities;
}

} // namespace sorvelctl
