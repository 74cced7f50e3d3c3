// The bus connection that the options chose, and reading from the service
// through it with errors worded for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sorvel/sorvel.hpp>

#include "src/handles/handles.h"
#include "failure.h"
#include "remote.h"

namespace sorvelctl {

// A time in seconds as text: "25", "0.5".
std::string seconds_text(uint64_t usec);

struct BusChoice {
    enum Kind { System, Session, Address } kind = System;
    std::string address; // for Address
    // Another machine's system bus: -H [USER@]HOST[:PORT] through ssh, or
    // -M CONTAINER; both empty: this machine's.
    std::string host;
    std::string machine;
    // How long each call waits for its answer; 25 s is the bus's own default.
    uint64_t timeout_usec = 25'000'000;

    // The other machine as given, which starts each error line; "" for this one.
    const std::string &remote() const { return host.empty() ? machine : host; }
};

class Service {
public:
    // Connects to the chosen bus and waits, within the time-out, until the
    // bus daemon has taken the connection; fails with a line that says how to
    // reach one.
    explicit Service(const BusChoice &choice);

    sd_bus *bus() const { return bus_.get(); }
    // "the system bus", "the session bus", "the bus at ADDRESS".
    const std::string &bus_name() const { return bus_name_; }
    // Calls on_change for each of the service's object signals and
    // on_owner_changed for each change of its name's owner, through the two
    // matches it sets into changes and owners; a negative errno when either
    // could not be added.
    int add_change_matches(sorvel::handles::slot &changes, sd_bus_message_handler_t on_change,
                           sorvel::handles::slot &owners, sd_bus_message_handler_t on_owner_changed,
                           void *userdata) const;
    // "did not answer within SECONDS s", for messages.
    std::string no_answer() const;
    // "lost the connection to BUS", with the error (a negative errno, or 0)
    // and ssh's reason when they say more.
    std::string lost_connection(int error = 0) const;

    // The current configuration; fails when there is none to read.
    sorvel::device_list query_devices() const;
    // The capability list; fails when there is none to read.
    sorvel::capability_list query_capabilities() const;

    // Whether com.velk.Sorvel has an owner on the bus.
    bool service_has_owner() const { return !service_owner().empty(); }

private:
    friend class PendingReading;

    // A method of the service that the library calls, asked again to learn
    // why the library's call found nothing.
    struct Method {
        const char *path;
        const char *interface;
        const char *member;
    };
    static const Method get_managed_objects;

    // The unique name that owns com.velk.Sorvel; empty when nobody does.
    std::string service_owner() const;
    // Fails unless the handshake with the bus daemon ends within the time-out.
    void finish_handshake(const std::string &hint) const;
    // Fails with the reason a call of method, made at asked while owner owned
    // the service's name, found nothing: a lost connection, no answer in
    // time, no service on the bus, a service that went away, a bus policy
    // that denies the call, or a service that answered without what was
    // asked for. Asks the bus nothing once the connection is lost.
    [[noreturn]] void fail_unanswered(const std::string &what, const Method &method,
                                      const std::string &owner,
                                      std::chrono::steady_clock::time_point asked) const;

    // Declared before bus_, which ends ssh when it closes.
    mutable SshErrors ssh_errors_;
    sorvel::bus bus_;
    std::string bus_name_;
    uint64_t timeout_usec_;
};

// The device list asked for ahead of need: the connection is made and the
// query sent at construction, so that the service builds its reply while the
// command reads its document, and devices() collects it. A failure to connect
// is held until service() or devices(), a failure to send until devices(), so
// that what the command checks in between is reported first.
class PendingReading {
public:
    enum Send {
        Now,
        // Only when the service's name has an owner; else send() after waiting for one.
        IfServiceIsThere,
    };

    PendingReading(const BusChoice &choice, Send when = Now);
    PendingReading(const PendingReading &) = delete;
    PendingReading &operator=(const PendingReading &) = delete;

    // The connection; raises a failure to connect.
    const Service &service() const;
    // Whether the query went out, or failed to.
    bool sent() const { return sent_; }
    // Sends the query (IfServiceIsThere, once the service is there).
    void send();
    // Waits within the connection's time-out for the reply and reads it;
    // fails as Service::query_devices does. Once only.
    sorvel::device_list devices();

private:
    void send_query();
    static int on_reply(sd_bus_message *reply, void *reading, sd_bus_error *);

    std::optional<Failure> connect_failure_;
    std::optional<Service> service_;
    bool sent_ = false;
    // Owner of the service's name when the query went out, and when it went.
    std::string owner_;
    std::chrono::steady_clock::time_point asked_;
    sorvel::handles::slot pending_;
    bool answered_ = false;
    sorvel::handles::message reply_; // a method return; none for an error or a failed send
};

} // namespace sorvelctl
