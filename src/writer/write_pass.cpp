// The write pass and its restore.
//
// The restore normally reads the service's list again and writes the first
// reading back over it by the planner's rules, on the pass's connection or,
// when that broke, on a new one to the same bus; with RestoreScope::OwnWrites
// only the steps that undo a write of this pass are taken, and only where the
// service still holds the value the pass wrote. Three cases differ:
// - The service did not answer a write in time. It may take that write later,
//   and anything sent on the same connection now is queued behind it (D-Bus
//   keeps the order of one sender's messages to one receiver). So every value
//   the pass touched is sent back at once, without waiting for answers that
//   would not come in time either: whenever the service goes on, it takes the
//   unanswered write first and then the values that undo it.
// - The service does not answer the restore's reading: the values the pass
//   touched are sent back the same way, behind that reading.
// - The restore itself meets a service that does not answer: what is left of
//   it is sent the same way, behind the unanswered call.
// Whatever could not be written back is logged, one message per value.
#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <syslog.h>

#include <sorvel/sorvel.hpp>

#include "src/handles/handles.h"
#include "src/contract/contract.h"

namespace sorvel::writer {
namespace {

using client::Error;
using client::Message;

const char *or_null(const char *text) { return text ? text : "(null)"; }

// The properties "Set" call that writes step's wanted value.
int set_call(sd_bus *bus, const plan::Write &step, Message &call) noexcept {
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, contract::service, step.object_path,
                                           contract::properties_interface, contract::set_method);
    if (r < 0)
        return r;
    call.reset(raw);
    const plan::Value &value = step.wanted;
    switch (value.type) {
    case plan::Type::Int32:
        return sd_bus_message_append(raw, "ssv", step.interface, step.property, "i", value.i);
    case plan::Type::Boolean:
        return sd_bus_message_append(raw, "ssv", step.interface, step.property, "b", int{value.b});
    case plan::Type::String:
        break;
    }
    return sd_bus_message_append(raw, "ssv", step.interface, step.property, "s", value.s);
}

WriteFailure failure_of_call(sd_bus *bus, int r, const sd_bus_error *error) noexcept {
    if (sd_bus_is_open(bus) <= 0)
        return WriteFailure::ConnectionLost;
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                               SD_BUS_ERROR_NO_REPLY))
        return WriteFailure::NoService;
    // sd-bus names its own time-out so; NoReply, which maps to the same errno, is taken above.
    if (r == -ETIMEDOUT)
        return WriteFailure::NoAnswer;
    return WriteFailure::Refused;
}

// One write, its answer awaited with the connection's time-out. On failure
// why says what went wrong and text holds the error's text.
bool set_property(sd_bus *bus, const plan::Write &step, WriteFailure &why, Error &error) noexcept {
    Message call;
    if (int r = set_call(bus, step, call); r < 0) {
        why = sd_bus_is_open(bus) > 0 ? WriteFailure::NotSendable : WriteFailure::ConnectionLost;
        sd_bus_error_set_errno(error.get(), r);
        return false;
    }
    int r = sd_bus_call(bus, call.get(), 0, error.get(), nullptr);
    if (r >= 0)
        return true;
    syslog(LOG_DEBUG, "Could not set property %s.%s on object with path %s: %s", step.interface,
           step.property, or_null(step.object_path), error.text());
    why = failure_of_call(bus, r, error.get());
    return false;
}

// One write sent without asking for an answer; true when it was queued.
bool send_unanswered(sd_bus *bus, const plan::Write &step) noexcept {
    Message call;
    return set_call(bus, step, call) >= 0 && sd_bus_message_set_expect_reply(call.get(), 0) >= 0 &&
           sd_bus_send(bus, call.get(), nullptr) >= 0;
}

void log_missing(const plan::Missing &step) noexcept {
    syslog(LOG_DEBUG, "Unable to find %s with ID %s", step.kind, or_null(step.id));
}

// Writes each step and waits for its answer, until one fails.
class PassWriter final : public plan::Sink {
public:
    PassWriter(sd_bus *bus, PassObserver &observer) : bus_(bus), observer_(observer) {}

    bool write(const plan::Write &step) override {
        Error error;
        WriteFailure why;
        if (set_property(bus_, step, why, error)) {
            ++touched_;
            observer_.written(step);
            return true;
        }
        unanswered_ = why == WriteFailure::NoAnswer;
        // The service may still take a write that got no answer.
        if (why == WriteFailure::NoAnswer || why == WriteFailure::ConnectionLost)
            ++touched_;
        observer_.failed(step, why, error.text());
        return false;
    }

    void missing(const plan::Missing &step) override {
        log_missing(step);
        observer_.missing(step);
    }

    // Whether the pass ended at a write the service did not answer in time.
    bool unanswered() const { return unanswered_; }
    // The writes the service took or may have taken: the first touched() of the walk.
    std::size_t touched() const { return touched_; }

private:
    sd_bus *bus_;
    PassObserver &observer_;
    std::size_t touched_ = 0;
    bool unanswered_ = false;
};

// Calls each(step) for the first n writes of walk(wanted, current).
template <typename Each>
void replay(sorvel_device **wanted, sorvel_device **current, std::size_t n, Each each) {
    class Replay final : public plan::Sink {
    public:
        Replay(std::size_t n, Each &each) : left_(n), each_(each) {}
        bool write(const plan::Write &step) override {
            each_(step);
            return --left_ > 0;
        }
        void missing(const plan::Missing &) override {}

    private:
        std::size_t left_;
        Each &each_;
    };
    if (n == 0)
        return;
    Replay steps(n, each);
    plan::walk(wanted, current, steps);
}

// Calls each(step) for the first n writes of walk(wanted, current), each
// turned round so that it writes current's value back.
template <typename Each>
void turn_back(sorvel_device **wanted, sorvel_device **current, std::size_t n, Each each) {
    replay(wanted, current, n, [&each](const plan::Write &step) {
        each(plan::Write{step.object_path, step.interface, step.property, step.wanted,
                         step.current});
    });
}

// The writes a pass made, looked up by object path, interface and property.
class PassWrites {
public:
    // Holds the first n writes of walk(wanted, current); false when there is
    // no memory for them.
    bool hold(sorvel_device **wanted, sorvel_device **current, std::size_t n) noexcept {
        writes_.reset(static_cast<plan::Write *>(calloc(n == 0 ? 1 : n, sizeof(plan::Write))));
        if (!writes_)
            return false;
        replay(wanted, current, n, [this](const plan::Write &step) { writes_[count_++] = step; });
        std::sort(writes_.get(), writes_.get() + count_, before);
        return true;
    }

    // The write of the pass at step's object, interface and property, if any.
    const plan::Write *find(const plan::Write &step) const noexcept {
        const plan::Write *begin = writes_.get(), *end = begin + count_;
        const plan::Write *found = std::lower_bound(begin, end, step, before);
        return found != end && !before(step, *found) ? found : nullptr;
    }

private:
    static int compare(const char *a, const char *b) { return std::strcmp(or_null(a), or_null(b)); }
    static bool before(const plan::Write &a, const plan::Write &b) {
        int order = compare(a.object_path, b.object_path);
        if (order == 0)
            order = compare(a.interface, b.interface);
        if (order == 0)
            order = compare(a.property, b.property);
        return order < 0;
    }

    struct Free {
        void operator()(plan::Write *writes) const noexcept { free(writes); }
    };
    std::unique_ptr<plan::Write[], Free> writes_;
    std::size_t count_ = 0;
};

// Whether the service holds the value that written sent: a boolean goes on
// the bus as true or false, whatever byte its box held.
bool holds(const plan::Value &held, const plan::Value &written) {
    if (written.type == plan::Type::Boolean)
        return (held.b != 0) == (written.b != 0);
    return plan::same(held, written);
}

// What the restore did, value by value, with its log messages.
class Restore {
public:
    explicit Restore(PassObserver &observer) : observer_(observer) {}

    // The restore will not be confirmed whole; logged once, before the values it concerns.
    void fail() noexcept {
        if (!failed_)
            syslog(LOG_DEBUG, "Failed to restore audio devices settings");
        failed_ = true;
    }
    void put_back(const plan::Write &step) noexcept { observer_.put_back(step); }
    void sent_back(const plan::Write &step) noexcept {
        syslog(LOG_DEBUG, "Sent back without an answer: %s.%s on object with path %s",
               step.interface, step.property, or_null(step.object_path));
        ++sent_back_;
        observer_.sent_back(step);
    }
    void not_put_back(const plan::Write &step) noexcept {
        syslog(LOG_DEBUG, "Not put back: %s.%s on object with path %s", step.interface,
               step.property, or_null(step.object_path));
        ++not_put_back_;
        observer_.not_put_back(step);
    }
    void left_changed(const plan::Write &step) noexcept {
        syslog(LOG_DEBUG, "Left as another client set it: %s.%s on object with path %s",
               step.interface, step.property, or_null(step.object_path));
        observer_.left_changed(step);
    }
    // Sends step behind an unanswered call.
    void send(sd_bus *bus, const plan::Write &step) noexcept {
        if (send_unanswered(bus, step))
            sent_back(step);
        else
            not_put_back(step);
    }

    PassOutcome outcome() const {
        if (!failed_)
            return PassOutcome::Restored;
        return sent_back_ > 0 && not_put_back_ == 0 ? PassOutcome::RestoreSent
                                                    : PassOutcome::RestoreFailed;
    }

private:
    PassObserver &observer_;
    bool failed_ = false;
    std::size_t sent_back_ = 0;
    std::size_t not_put_back_ = 0;
};

// The restore's walk: each step written and confirmed until one fails; after
// a refusal the rest is listed as not put back, after a call that got no
// answer the rest is sent behind it.
class RestoreWriter final : public plan::Sink {
public:
    RestoreWriter(sd_bus *bus, Restore &restore) : bus_(bus), restore_(restore) {}

    bool write(const plan::Write &step) override {
        switch (mode_) {
        case Mode::Confirming: {
            Error error;
            WriteFailure why;
            if (set_property(bus_, step, why, error)) {
                restore_.put_back(step);
                return true;
            }
            restore_.fail();
            if (why == WriteFailure::NoAnswer) {
                mode_ = Mode::Sending;
                restore_.sent_back(step);
            } else {
                mode_ = Mode::Listing;
                restore_.not_put_back(step);
            }
            return true;
        }
        case Mode::Sending:
            restore_.send(bus_, step);
            return true;
        case Mode::Listing:
            break;
        }
        restore_.not_put_back(step);
        return true;
    }

    void missing(const plan::Missing &step) override {
        if (mode_ == Mode::Confirming)
            log_missing(step);
    }

private:
    enum class Mode { Confirming, Sending, Listing };

    sd_bus *bus_;
    Restore &restore_;
    Mode mode_ = Mode::Confirming;
};

// The restore of RestoreScope::OwnWrites: of the steps that write the first
// reading back, only those that undo a write of the pass go on to the
// restore's writer, and only where the service still holds what the pass
// wrote; where another client has changed the value since, it is left.
class OwnWritesOnly final : public plan::Sink {
public:
    OwnWritesOnly(const PassWrites &pass, plan::Sink &writer, Restore &restore)
        : pass_(pass), writer_(writer), restore_(restore) {}

    bool write(const plan::Write &step) override {
        const plan::Write *written = pass_.find(step);
        if (!written)
            return true;
        if (!holds(step.current, written->wanted)) {
            restore_.left_changed(step);
            return true;
        }
        return writer_.write(step);
    }
    void missing(const plan::Missing &step) override { writer_.missing(step); }

private:
    const PassWrites &pass_;
    plan::Sink &writer_;
    Restore &restore_;
};

void log_if_empty(plan::Outcome outcome) {
    if (outcome == plan::Outcome::EmptyList)
        syslog(LOG_DEBUG, "Device list is empty.");
}

// A new connection to the bus that bus was connected to, with the same
// method-call time-out; empty when none can be made.
sorvel::bus reconnect(sd_bus *bus, bool own_system_bus) noexcept {
    sorvel::bus fresh;
    const char *address = nullptr;
    if (own_system_bus)
        fresh = sorvel::bus::system();
    else if (sd_bus_get_address(bus, &address) >= 0)
        fresh = sorvel::bus::at_address(address);
    uint64_t timeout = 0;
    if (fresh && sd_bus_get_method_call_timeout(bus, &timeout) >= 0 &&
        sd_bus_set_method_call_timeout(fresh.get(), timeout) < 0)
        fresh.reset();
    return fresh;
}

} // namespace

PassOutcome run_write_pass(sd_bus *bus, bool own_system_bus, sorvel_device **wanted,
                           sorvel_device **first_reading, RestoreScope scope,
                           PassObserver &observer) noexcept {
    PassWriter pass(bus, observer);
    plan::Outcome outcome = plan::walk(wanted, first_reading, pass);
    if (outcome == plan::Outcome::Complete)
        return PassOutcome::Written;
    log_if_empty(outcome);

    Restore restore(observer);
    if (pass.unanswered()) {
        restore.fail();
        turn_back(wanted, first_reading, pass.touched(),
                  [&](const plan::Write &back) { restore.send(bus, back); });
        sd_bus_flush(bus);
        return restore.outcome();
    }

    sd_bus *restore_bus = bus;
    sorvel::bus fresh;
    if (sd_bus_is_open(restore_bus) <= 0) {
        fresh = reconnect(bus, own_system_bus);
        restore_bus = fresh.get();
    }
    if (!restore_bus) {
        syslog(LOG_DEBUG, "Could not connect to the bus again to restore the settings.");
        restore.fail();
        turn_back(wanted, first_reading, pass.touched(),
                  [&](const plan::Write &back) { restore.not_put_back(back); });
        return restore.outcome();
    }

    PassWrites own_writes;
    if (scope == RestoreScope::OwnWrites &&
        !own_writes.hold(wanted, first_reading, pass.touched())) {
        restore.fail();
        turn_back(wanted, first_reading, pass.touched(),
                  [&](const plan::Write &back) { restore.not_put_back(back); });
        return restore.outcome();
    }

    // With no first reading there is nothing to write back, whatever a second one holds.
    sorvel::device_list now(first_reading ? sorvel_get_devices(restore_bus) : nullptr);
    RestoreWriter writer(restore_bus, restore);
    OwnWritesOnly own_writes_only(own_writes, writer, restore);
    plan::Sink &restorer =
        scope == RestoreScope::OwnWrites ? static_cast<plan::Sink &>(own_writes_only) : writer;
    plan::Outcome restored = plan::walk(first_reading, now.get(), restorer);
    log_if_empty(restored);
    if (restored != plan::Outcome::Complete)
        restore.fail();
    // The reading got no answer, or none that could be read: the service may
    // take what is sent behind it once it goes on.
    if (first_reading && !now)
        turn_back(wanted, first_reading, pass.touched(),
                  [&](const plan::Write &back) { restore.send(restore_bus, back); });
    sd_bus_flush(restore_bus);
    return restore.outcome();
}

} // namespace sorvel::writer
