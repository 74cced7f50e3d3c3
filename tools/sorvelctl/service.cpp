#include "service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

#include "src/contract/contract.h"
#include "src/reply/reply_reader.h"

namespace sorvelctl {

namespace {
constexpr const char *service_name = sorvel::contract::service;
constexpr const char *no_devices = "reported no device, or its reply could not be read";
} // namespace

Service::Service(const BusChoice &choice) : timeout_usec_(choice.timeout_usec) {
    int error = 0;
    std::string hint;
    if (!choice.host.empty()) {
        bus_name_ = "the system bus";
        bus_ = open_over_ssh(choice.host, timeout_usec_, ssh_errors_);
    } else if (!choice.machine.empty()) {
        bus_name_ = "the system bus";
        bus_ = open_in_container(choice.machine, &error);
        hint = error == -EINVAL
                   ? " (not a container name)"
                   : " (is the container running, and registered with systemd-machined?)";
    } else {
        switch (choice.kind) {
        case BusChoice::System:
            bus_name_ = "the system bus";
            bus_ = sorvel::bus::system(&error);
            hint = " (is dbus running? DBUS_SYSTEM_BUS_ADDRESS or --address names another bus)";
            break;
        case BusChoice::Session:
            bus_name_ = "the session bus";
            bus_ = sorvel::bus::session(&error);
            hint = " (is DBUS_SESSION_BUS_ADDRESS set?)";
            break;
        case BusChoice::Address:
            bus_name_ = "the bus at " + choice.address;
            bus_ = sorvel::bus::at_address(choice.address.c_str(), &error);
            hint = " (check the address)";
            break;
        }
    }
    if (!bus_)
        fail("cannot connect to " + bus_name_ + ": " + std::strerror(-error) + hint);
    // The library's calls on this connection take its time-out as theirs.
    if (int r = sd_bus_set_method_call_timeout(bus(), timeout_usec_); r < 0)
        fail("cannot set the time-out of the connection to " + bus_name_ + ": " +
             std::strerror(-r));
    finish_handshake(hint);
    // Warnings of an ssh link that works ("Permanently added ... to the list
    // of known hosts") are the user's to see.
    ssh_errors_.pass_on();
}

namespace {

// The outcome of the connect(2) that sd-bus started (0 when it succeeded or is
// not known by deadline): sd-bus reports a refused connection as a reset one.
int connect_outcome(sd_bus *bus, std::chrono::steady_clock::time_point deadline) {
    int fd = sd_bus_get_fd(bus);
    if (fd < 0)
        return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd connecting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (poll(&connecting, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0)
        return 0;
    return -error;
}

} // namespace

// sd-bus only starts the handshake when it opens a connection, and the first
// call waits for its end up to sd-bus's own 90 s, which no method-call
// time-out shortens: a bus daemon that accepts connections and then hangs
// (or an ssh link that never comes up) would hold every command that long.
void Service::finish_handshake(const std::string &hint) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_usec_);
    int r = connect_outcome(bus(), deadline);
    while (r >= 0 && sd_bus_is_ready(bus()) <= 0) {
        r = sd_bus_process(bus(), nullptr);
        if (r > 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (r == 0 && left.count() <= 0)
            r = -ETIMEDOUT;
        else if (r == 0)
            r = sd_bus_wait(bus(), static_cast<uint64_t>(left.count()));
        if (r == -EINTR)
            r = 0;
    }
    if (r >= 0)
        return;
    std::string why = ssh_errors_.over_ssh() ? ssh_errors_.link_failure(r, timeout_usec_)
                      : r == -ETIMEDOUT
                          ? "cannot connect to " + bus_name_ + ": its daemon " + no_answer() +
                                " (--timeout sets how long to wait)"
                          : "cannot connect to " + bus_name_ + ": " + std::strerror(-r) + hint;
    // Closed before the handle releases it, which would wait for the queued
    // Hello to be sent.
    sd_bus_close(bus());
    fail(why);
}

std::string seconds_text(uint64_t usec) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(usec) / 1e6);
    return seconds;
}

std::string Service::no_answer() const {
    return "did not answer within " + seconds_text(timeout_usec_) + " s";
}

std::string Service::lost_connection(int error) const {
    std::string reason = ssh_errors_.reason(timeout_usec_);
    return "lost the connection to " + bus_name_ +
           (error < 0 ? std::string(": ") + std::strerror(-error) : "") +
           (reason.empty() ? "" : " (" + reason + ")");
}

std::string Service::service_owner() const {
    sorvel::handles::bus_error error;
    sd_bus_message *raw_reply = nullptr;
    int r =
        sd_bus_call_method(bus(), sorvel::contract::bus_daemon, sorvel::contract::bus_daemon_path,
                           sorvel::contract::bus_daemon_interface, sorvel::contract::get_name_owner,
                           error.get(), &raw_reply, "s", service_name);
    sorvel::handles::message reply(raw_reply);
    const char *owner = nullptr;
    if (r < 0 || sd_bus_message_read(reply.get(), "s", &owner) < 0)
        return "";
    return owner;
}

void Service::fail_unanswered(const std::string &what, const Method &method,
                              const std::string &owner,
                              std::chrono::steady_clock::time_point asked) const {
    if (sd_bus_is_open(bus()) <= 0)
        fail(lost_connection());
    // A call that fails only once its whole time-out has passed got no answer.
    if (std::chrono::steady_clock::now() - asked >= std::chrono::microseconds(timeout_usec_))
        fail("the audio service on " + bus_name_ + " " + no_answer() +
             " (--timeout sets how long to wait)");
    if (owner.empty())
        fail("no audio service on " + bus_name_ + " (is " + service_name + " running?)");
    // The instance asked left; whoever owns the name now never had the call.
    if (service_owner() != owner)
        fail("the audio service on " + bus_name_ +
             " went away during the call (run the command "
             "again)");
    // The library does not say what its call met; the same call again does.
    sorvel::handles::bus_error error;
    sd_bus_message *raw_reply = nullptr;
    int r = sd_bus_call_method(bus(), service_name, method.path, method.interface, method.member,
                               error.get(), &raw_reply, "");
    sorvel::handles::message reply(raw_reply);
    if (r < 0 && sd_bus_error_has_name(error.get(), SD_BUS_ERROR_ACCESS_DENIED))
        fail("access denied: the policy of " + bus_name_ + " does not let this user call " +
             service_name);
    fail("the audio service on " + bus_name_ + " " + what);
}

int Service::add_change_matches(sorvel::handles::slot &changes, sd_bus_message_handler_t on_change,
                                sorvel::handles::slot &owners,
                                sd_bus_message_handler_t on_owner_changed, void *userdata) const {
    sd_bus_slot *change_slot = nullptr, *owner_slot = nullptr;
    int r = sd_bus_add_match(bus(), &change_slot, sorvel::contract::service_object_signals,
                             on_change, userdata);
    changes = sorvel::handles::slot(change_slot);
    if (r >= 0)
        r = sd_bus_add_match(bus(), &owner_slot, sorvel::contract::service_owner_changes,
                             on_owner_changed, userdata);
    owners = sorvel::handles::slot(owner_slot);
    return r;
}

const Service::Method Service::get_managed_objects{sorvel::contract::objects_path,
                                                   sorvel::contract::object_manager_interface,
                                                   sorvel::contract::get_managed_objects};

sorvel::device_list Service::query_devices() const {
    std::string owner = service_owner();
    auto asked = std::chrono::steady_clock::now();
    sorvel::device_list devices = sorvel::device_list::read(bus());
    if (!devices)
        fail_unanswered(no_devices, get_managed_objects, owner, asked);
    return devices;
}

sorvel::capability_list Service::query_capabilities() const {
    std::string owner = service_owner();
    auto asked = std::chrono::steady_clock::now();
    sorvel::capability_list capabilities = sorvel::capability_list::read(bus());
    if (!capabilities)
        fail_unanswered("reported no device capabilities, or its reply could not be read",
                        {sorvel::contract::capabilities_path,
                         sorvel::contract::capabilities_interface,
                         sorvel::contract::get_capabilities},
                        owner, asked);
    return capabilities;
}

PendingReading::PendingReading(const BusChoice &choice, Send when) {
    try {
        service_.emplace(choice);
    } catch (const Failure &failure) {
        connect_failure_ = failure;
        return;
    }
    // Asked first, as Service::query_devices does, for fail_unanswered.
    owner_ = service_->service_owner();
    if (when == Now || !owner_.empty())
        send_query();
}

const Service &PendingReading::service() const {
    if (connect_failure_)
        throw *connect_failure_;
    return *service_;
}

void PendingReading::send() {
    if (sent_)
        return;
    owner_ = service().service_owner();
    send_query();
}

void PendingReading::send_query() {
    sd_bus *bus = service_->bus();
    sent_ = true;
    asked_ = std::chrono::steady_clock::now();
    sd_bus_message *raw_call = nullptr;
    int r = sd_bus_message_new_method_call(
        bus, &raw_call, service_name, Service::get_managed_objects.path,
        Service::get_managed_objects.interface, Service::get_managed_objects.member);
    sorvel::handles::message call(raw_call);
    sd_bus_slot *raw_slot = nullptr;
    // 0: the connection's method-call time-out.
    if (r >= 0)
        r = sd_bus_call_async(bus, &raw_slot, call.get(), on_reply, this, 0);
    pending_.reset(raw_slot);
    // Not sent: devices() finds no reply and says why.
    answered_ = r < 0;
}

int PendingReading::on_reply(sd_bus_message *reply, void *reading, sd_bus_error *) {
    auto *self = static_cast<PendingReading *>(reading);
    self->answered_ = true;
    if (!sd_bus_message_is_method_error(reply, nullptr))
        self->reply_.reset(sd_bus_message_ref(reply));
    return 0;
}

sorvel::device_list PendingReading::devices() {
    const Service &service = this->service();
    send();
    // sd-bus ends the wait with an error reply when the time-out passes or
    // the connection closes.
    while (!answered_) {
        int r = sd_bus_process(service.bus(), nullptr);
        // A time-out's error reply is dispatched by a call that returns 0.
        if (r == 0 && !answered_)
            r = sd_bus_wait(service.bus(), UINT64_MAX);
        if (r < 0 && r != -EINTR)
            break;
    }
    pending_.reset();
    // The reader drops the reply, far larger than the list, once it is read.
    sorvel::device_list devices(reply_ ? sorvel::client::read_query_reply(reply_.release())
                                       : nullptr);
    if (!devices)
        service.fail_unanswered(no_devices, Service::get_managed_objects, owner_, asked_);
    return devices;
}

} // namespace sorvelctl
