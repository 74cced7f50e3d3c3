// The write pass and its restore.
//
// The pass sends its writes ahead, up to its window of them, and takes their
// answers in plan order, as a one-at-a-time pass would have met them: the
// first failure ends it, and of the writes sent behind that failure, those
// the service took are told and restored with the rest.
//
// The restore normally reads the service's list again and writes the first
// reading back over it by the planner's rules, on the pass's connection or,
// when that broke, on a new one to the same bus; with RestoreScope::OwnWrites
// it reads only each value the pass wrote, just before writing it back, and
// only where the service still holds the value the pass wrote, several
// values in flight at once. Three cases differ:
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
#include "write_pass.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <syslog.h>
#include <time.h>

#include <sorvel/sorvel.hpp>

#include "src/handles/handles.h"
#include "src/contract/contract.h"

namespace sorvel::pass {
namespace {

const char *or_null(const char *text) { return text ? text : "(null)"; }

// The properties "Set" call that writes step's wanted value.
int set_call(sd_bus *bus, const plan::Write &step, handles::message &call) noexcept {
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

uint64_t now_usec() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Why a call sent at sent_usec failed, answered with the error reply (NULL
// when the connection went before an answer came), into error.
WriteFailure failure_of_answer(sd_bus *bus, sd_bus_message *reply, uint64_t sent_usec,
                               handles::bus_error &error) noexcept {
    if (!reply) {
        sd_bus_error_set_errno(error.get(), ECONNRESET);
        return WriteFailure::ConnectionLost;
    }
    sd_bus_error_copy(error.get(), sd_bus_message_get_error(reply));
    int r = -sd_bus_error_get_errno(error.get());
    WriteFailure why = failure_of_call(bus, r, error.get());
    // sd-bus answers a call past its deadline with its own NoReply.
    uint64_t timeout = 0;
    if (why == WriteFailure::NoService && r == -ETIMEDOUT &&
        sd_bus_get_method_call_timeout(bus, &timeout) >= 0 && now_usec() - sent_usec >= timeout)
        why = WriteFailure::NoAnswer;
    return why;
}

// One write, its answer awaited with the connection's time-out. On failure
// why says what went wrong and text holds the error's text.
bool set_property(sd_bus *bus, const plan::Write &step, WriteFailure &why,
                  handles::bus_error &error) noexcept {
    handles::message call;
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
    handles::message call;
    return set_call(bus, step, call) >= 0 && sd_bus_message_set_expect_reply(call.get(), 0) >= 0 &&
           sd_bus_send(bus, call.get(), nullptr) >= 0;
}

void log_missing(const plan::Missing &step) noexcept {
    syslog(LOG_DEBUG, "Unable to find %s with ID %s", step.kind, or_null(step.id));
}

// The writes of a pass that the service took or may have taken: each of the
// first end() of its walk, but for the few it refused while later ones were
// in flight.
class TakenWrites {
public:
    // Positions are told in plan order.
    void take(std::size_t position) noexcept { end_ = position + 1; }
    void refuse(std::size_t position) noexcept {
        if (refused_count_ < max_window)
            refused_[refused_count_++] = position;
    }

    std::size_t end() const noexcept { return end_; }
    std::size_t count() const noexcept {
        std::size_t left_out = 0;
        for (std::size_t k = 0; k < refused_count_; ++k)
            left_out += refused_[k] < end_;
        return end_ - left_out;
    }
    bool holds(std::size_t position) const noexcept {
        if (position >= end_)
            return false;
        for (std::size_t k = 0; k < refused_count_; ++k)
            if (refused_[k] == position)
                return false;
        return true;
    }

private:
    std::size_t end_ = 0;
    // At most the writes in flight when the first failure came.
    std::size_t refused_[max_window] = {};
    std::size_t refused_count_ = 0;
};

bool same_property(const plan::Write &a, const plan::Write &b) {
    return std::strcmp(or_null(a.object_path), or_null(b.object_path)) == 0 &&
           std::strcmp(a.interface, b.interface) == 0 && std::strcmp(a.property, b.property) == 0;
}

// Processes bus's messages, waiting for more, until done(); false when the
// connection went first, sd-bus having told what it knew.
template <typename Done> bool process_until(sd_bus *bus, Done done) noexcept {
    while (!done()) {
        int r = sd_bus_process(bus, nullptr);
        // A time-out's answer may come with 0: nothing more to process.
        if (r == 0 && !done())
            r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR)
            return false;
    }
    return true;
}

// Whether an error answer is the bus daemon's back-pressure, not the service's word.
bool is_back_pressure(sd_bus_message *reply) noexcept {
    const char *sender = sd_bus_message_get_sender(reply);
    return sd_bus_message_is_method_error(reply, SD_BUS_ERROR_LIMITS_EXCEEDED) && sender &&
           std::strcmp(sender, "org.freedesktop.DBus") == 0;
}

// Carries out the walk's steps, up to window of them in flight, each
// answer taken in plan order; the first failure stops the sending and ends
// the walk once every write in flight is answered.
class PassWriter final : public plan::Sink {
public:
    PassWriter(sd_bus *bus, unsigned window, PassObserver &observer)
        : bus_(bus), window_(std::clamp(window, 1u, max_window)), observer_(observer) {}
    PassWriter(const PassWriter &) = delete;
    PassWriter &operator=(const PassWriter &) = delete;
    ~PassWriter() { abandon(); }

    bool write(const plan::Write &step) override {
        if (window_ == 1 && count_ == 0)
            return write_now(step);
        // One write at a time per property: an earlier one is answered first.
        std::optional<std::size_t> earlier;
        for (std::size_t k = 0; k < count_; ++k)
            if (same_property(at(k).step, step))
                earlier = at(k).position;
        while (earlier && count_ > 0 && at(0).position <= *earlier)
            take_oldest();
        while (!failed_ && count_ >= window_)
            take_oldest();
        if (failed_)
            return finish(), false;
        InFlight &sent = at(count_);
        sent = InFlight{step, position_++};
        if (int r = send(sent); r < 0) {
            // The failure comes after everything before it in plan order.
            if (!finish())
                return false;
            handles::bus_error error;
            sd_bus_error_set_errno(error.get(), r);
            fail(sent,
                 sd_bus_is_open(bus_) > 0 ? WriteFailure::NotSendable
                                          : WriteFailure::ConnectionLost,
                 error.get());
            return false;
        }
        ++count_;
        return true;
    }

    void missing(const plan::Missing &step) override {
        // Had a write in flight failed, the walk would have stopped before.
        if (!finish())
            return;
        log_missing(step);
        observer_.missing(step);
    }

    // Takes the answer of every write in flight; false when a write failed.
    bool finish() noexcept {
        while (count_ > 0)
            take_oldest();
        return !failed_;
    }

    // Whether a write got no answer in time.
    bool unanswered() const { return unanswered_; }
    const TakenWrites &taken() const { return taken_; }

private:
    struct InFlight {
        plan::Write step;
        std::size_t position;   // in the walk
        uint64_t sent_usec = 0; // CLOCK_MONOTONIC
        unsigned window = 0;    // when it was sent
        bool alone = false;     // no other write awaited an answer when it was sent
        sd_bus_slot *slot = nullptr;
        sd_bus_message *reply = nullptr; // the answer, once it came
    };

    InFlight &at(std::size_t k) { return ring_[(first_ + k) % max_window]; }

    // One write awaited before the next, as a pass with no window of its own.
    bool write_now(const plan::Write &step) noexcept {
        InFlight now{step, position_++};
        handles::bus_error error;
        WriteFailure why;
        if (set_property(bus_, step, why, error)) {
            taken_.take(now.position);
            observer_.written(step);
            return true;
        }
        fail(now, why, error.get());
        return false;
    }

    int send(InFlight &write) noexcept {
        handles::message call;
        int r = set_call(bus_, write.step, call);
        if (r < 0)
            return r;
        // Taken before sd-bus sets the call's deadline.
        write.sent_usec = now_usec();
        write.window = window_;
        write.alone = true;
        for (std::size_t k = 0; k < count_; ++k)
            if (&at(k) != &write && at(k).slot && !at(k).reply)
                write.alone = false;
        return sd_bus_call_async(bus_, &write.slot, call.get(), on_answer, &write, 0);
    }

    static int on_answer(sd_bus_message *reply, void *write, sd_bus_error *) noexcept {
        static_cast<InFlight *>(write)->reply = sd_bus_message_ref(reply);
        return 0;
    }

    // Waits for the oldest write's answer and takes it.
    void take_oldest() noexcept {
        InFlight &oldest = at(0);
        process_until(bus_, [&oldest] { return oldest.reply != nullptr; });
        handles::message reply(oldest.reply);
        oldest.reply = nullptr;
        oldest.slot = sd_bus_slot_unref(oldest.slot);
        // Turned away while other writes were awaited, it goes again once they
        // free their places; turned away alone, it never would.
        if (reply && is_back_pressure(reply.get()) && !oldest.alone) {
            // Halved once for all the writes the bus daemon turned away at one window.
            window_ = std::max(1u, std::min(window_, oldest.window / 2));
            if (send(oldest) >= 0)
                return;
        }
        const InFlight write = oldest;
        first_ = (first_ + 1) % max_window;
        --count_;
        if (reply && !sd_bus_message_is_method_error(reply.get(), nullptr)) {
            taken_.take(write.position);
            observer_.written(write.step);
            return;
        }
        handles::bus_error error;
        WriteFailure why = failure_of_answer(bus_, reply.get(), write.sent_usec, error);
        syslog(LOG_DEBUG, "Could not set property %s.%s on object with path %s: %s",
               write.step.interface, write.step.property, or_null(write.step.object_path),
               error.text());
        if (why == WriteFailure::ConnectionLost && !failed_ && count_ > 0) {
            // The connection broke behind the newest write, which the
            // writes before it went ahead of: that one is named.
            taken_.take(write.position);
            observer_.written(write.step);
            return;
        }
        if (failed_) {
            // Sent before the first failure was known; the service may
            // still take one that got no answer.
            if (why == WriteFailure::NoAnswer || why == WriteFailure::ConnectionLost)
                taken_.take(write.position);
            else
                taken_.refuse(write.position);
            unanswered_ = unanswered_ || why == WriteFailure::NoAnswer;
            return;
        }
        fail(write, why, error.get());
    }

    // Ends the pass at write; after a time-out the writes still in flight
    // are left unanswered, the service may take each of them.
    void fail(const InFlight &write, WriteFailure why, sd_bus_error *error) noexcept {
        failed_ = true;
        unanswered_ = why == WriteFailure::NoAnswer;
        // The service may still take a write that got no answer.
        if (why == WriteFailure::NoAnswer || why == WriteFailure::ConnectionLost)
            taken_.take(write.position);
        else
            taken_.refuse(write.position);
        observer_.failed(write.step, why, error->message ? error->message : "");
        if (why == WriteFailure::NoAnswer && count_ > 0) {
            taken_.take(at(count_ - 1).position);
            abandon();
        }
    }

    // Stops waiting for the writes in flight.
    void abandon() noexcept {
        for (; count_ > 0; --count_) {
            InFlight &write = at(0);
            sd_bus_slot_unref(write.slot);
            sd_bus_message_unref(write.reply);
            first_ = (first_ + 1) % max_window;
        }
    }

    sd_bus *bus_;
    unsigned window_;
    PassObserver &observer_;
    InFlight ring_[max_window];
    std::size_t first_ = 0; // the oldest write in flight
    std::size_t count_ = 0;
    std::size_t position_ = 0;
    TakenWrites taken_;
    bool failed_ = false;
    bool unanswered_ = false;
};

// Calls each(step) for the writes of walk(wanted, current) that taken holds.
template <typename Each>
void replay(sorvel_device **wanted, sorvel_device **current, const TakenWrites &taken, Each each) {
    class Replay final : public plan::Sink {
    public:
        Replay(const TakenWrites &taken, Each &each) : taken_(taken), each_(each) {}
        bool write(const plan::Write &step) override {
            if (taken_.holds(position_))
                each_(step);
            return ++position_ < taken_.end();
        }
        void missing(const plan::Missing &) override {}

    private:
        const TakenWrites &taken_;
        Each &each_;
        std::size_t position_ = 0;
    };
    if (taken.end() == 0)
        return;
    Replay steps(taken, each);
    plan::walk(wanted, current, steps);
}

// Calls each(step) for the writes of walk(wanted, current) that taken holds,
// each turned round so that it writes current's value back.
template <typename Each>
void turn_back(sorvel_device **wanted, sorvel_device **current, const TakenWrites &taken,
               Each each) {
    replay(wanted, current, taken, [&each](const plan::Write &step) {
        each(plan::Write{step.object_path, step.interface, step.property, step.wanted,
                         step.current});
    });
}

// The writes a pass made, looked up by object path, interface and property.
class PassWrites {
public:
    // Holds the writes of walk(wanted, current) that taken holds; false when
    // there is no memory for them.
    bool hold(sorvel_device **wanted, sorvel_device **current, const TakenWrites &taken) noexcept {
        std::size_t n = taken.count();
        writes_.reset(static_cast<plan::Write *>(calloc(n == 0 ? 1 : n, sizeof(plan::Write))));
        if (!writes_)
            return false;
        replay(wanted, current, taken,
               [this](const plan::Write &step) { writes_[count_++] = step; });
        std::sort(writes_.get(), writes_.get() + count_, before);
        return true;
    }
    // Holds a copy of writes; false when there is no memory for it.
    bool hold(const plan::Write *writes, std::size_t n) noexcept {
        writes_.reset(static_cast<plan::Write *>(calloc(n == 0 ? 1 : n, sizeof(plan::Write))));
        if (!writes_)
            return false;
        std::copy(writes, writes + n, writes_.get());
        count_ = n;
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
class RestoreSink final : public plan::Sink {
public:
    RestoreSink(sd_bus *bus, Restore &restore) : bus_(bus), restore_(restore) {}

    bool write(const plan::Write &step) override {
        switch (mode_) {
        case Mode::Confirming: {
            handles::bus_error error;
            WriteFailure why;
            if (set_property(bus_, step, why, error))
                restore_.put_back(step);
            else
                failed(step, why);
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

    // Whether it still writes and confirms each value.
    bool confirming() const { return mode_ == Mode::Confirming; }
    // Whether it sends each value behind a call that got no answer.
    bool sending() const { return mode_ == Mode::Sending; }
    // The write back of step was sent and failed for why: after no answer
    // the rest is sent behind it, else listed as not put back.
    void failed(const plan::Write &step, WriteFailure why) noexcept {
        restore_.fail();
        if (why == WriteFailure::NoAnswer) {
            if (confirming())
                mode_ = Mode::Sending;
            restore_.sent_back(step);
        } else {
            if (confirming())
                mode_ = Mode::Listing;
            restore_.not_put_back(step);
        }
    }
    // The value back would write could not be read, for why: it is sent
    // behind a reading that got no answer, else left.
    void unread(const plan::Write &back, WriteFailure why) noexcept {
        restore_.fail();
        if (why == WriteFailure::NoAnswer) {
            mode_ = Mode::Sending;
            restore_.send(bus_, back);
        } else {
            mode_ = Mode::Listing;
            restore_.not_put_back(back);
        }
    }

private:
    enum class Mode { Confirming, Sending, Listing };

    sd_bus *bus_;
    Restore &restore_;
    Mode mode_ = Mode::Confirming;
};

// The value of type that a Get's reply holds, into held (its string
// borrowed from reply); a negative errno when it holds none.
int read_held(sd_bus_message *reply, plan::Type type, plan::Value &held) noexcept {
    const char contents[] = {static_cast<char>(type), '\0'};
    held = plan::Value{type};
    int r = sd_bus_message_enter_container(reply, 'v', contents);
    if (r <= 0)
        return r < 0 ? r : -EBADMSG;
    int b = 0;
    switch (type) {
    case plan::Type::Int32:
        r = sd_bus_message_read_basic(reply, 'i', &held.i);
        break;
    case plan::Type::Boolean:
        r = sd_bus_message_read_basic(reply, 'b', &b);
        held.b = b != 0;
        break;
    case plan::Type::String:
        r = sd_bus_message_read_basic(reply, 's', &held.s);
        break;
    }
    return r > 0 ? 0 : r < 0 ? r : -EBADMSG;
}

// The restore of RestoreScope::OwnWrites, over every value of the first
// reading in its order. Each value the pass wrote is put back as a pair of
// calls: a Get of what the service holds, and the Set of the first value,
// built before the Get is sent and sent from the Get's answer the moment it
// shows what the pass wrote, so that only that round trip is left for
// another client's write to be lost; where another client has changed the
// value since, it is left. Up to window pairs are in flight, one per
// property, and their outcomes are told in the first reading's order; from
// the first failure on no Set is sent. With a window of 1 (inside a callback
// of bus, where sd-bus dispatches nothing) each call is awaited in turn. A
// call the bus daemon turns away for back-pressure is sent again once
// nothing else of the restore awaits an answer, and the pairs go one at a
// time from then on.
class OwnWritesOnly final : public plan::Sink {
public:
    OwnWritesOnly(sd_bus *bus, unsigned window, const PassWrites &pass, RestoreSink &sink,
                  Restore &restore)
        : bus_(bus), window_(std::clamp(window, 1u, max_window)), in_turn_(window_ == 1),
          pass_(pass), sink_(sink), restore_(restore) {}
    OwnWritesOnly(const OwnWritesOnly &) = delete;
    OwnWritesOnly &operator=(const OwnWritesOnly &) = delete;
    ~OwnWritesOnly() {
        while (count_ > 0)
            drop_oldest();
    }

    bool write(const plan::Write &step) override {
        const plan::Write *written = pass_.find(step);
        if (!written)
            return true;
        for (std::size_t k = 0; k < count_; ++k)
            if (same_property(at(k).step, step)) {
                finish();
                break;
            }
        while (count_ >= window_)
            take_oldest();
        // A failure in flight is told before the values behind it.
        if (stopped_ || !sink_.confirming())
            finish();
        if (!sink_.confirming())
            return sink_.write(back(step, written->wanted));
        Pair &pair = at(count_++);
        pair.owner = this;
        pair.step = step;
        pair.written = written->wanted;
        if (int r = set_call(bus_, back(step, written->wanted), pair.set); r < 0)
            sd_bus_error_set_errno(pair.get.error.get(), r);
        else
            send_get(pair);
        if (in_turn_)
            take_oldest();
        return true;
    }
    void missing(const plan::Missing &) override {}

    // Tells the outcome of every pair in flight.
    void finish() noexcept {
        while (count_ > 0)
            take_oldest();
    }

private:
    // A call of a pair: sent, answered, or turned away to be sent again.
    struct Call {
        sd_bus_slot *slot = nullptr; // while it awaits its answer
        handles::message answer;     // a Get's string is borrowed from it
        handles::bus_error error;    // when it failed without an answer
        uint64_t sent_usec = 0;
        bool sent = false;
        bool alone = false;       // nothing else of the restore awaited an answer when it was sent
        bool turned_away = false; // by the bus daemon, for back-pressure
    };
    struct Pair {
        OwnWritesOnly *owner = nullptr;
        plan::Write step; // of the first reading: its wanted value is the one to put back
        plan::Value written;
        handles::message set; // built before the Get is sent
        Call get, put;
        plan::Value held;
        bool read = false; // held is what the service holds
    };

    Pair &at(std::size_t k) { return ring_[(first_ + k) % max_window]; }

    // The write of step's first value over held.
    static plan::Write back(const plan::Write &step, const plan::Value &held) {
        return plan::Write{step.object_path, step.interface, step.property, held, step.wanted};
    }

    // Whether a call of the restore awaits its answer.
    bool any_awaited() {
        for (std::size_t k = 0; k < count_; ++k)
            if (at(k).get.slot || at(k).put.slot)
                return true;
        return false;
    }

    // Sends message as call, its answer to on_answer; false when it could not be sent.
    bool send(Pair &pair, Call &call, sd_bus_message *message,
              sd_bus_message_handler_t on_answer) noexcept {
        call.alone = !any_awaited();
        call.sent = true;
        call.turned_away = false;
        call.answer.reset();
        call.sent_usec = now_usec();
        int r;
        if (in_turn_) {
            sd_bus_message *answer = nullptr;
            r = sd_bus_call(bus_, message, 0, call.error.get(), &answer);
            call.answer.reset(answer);
        } else {
            r = sd_bus_call_async(bus_, &call.slot, message, on_answer, &pair, 0);
            if (r < 0)
                sd_bus_error_set_errno(call.error.get(), r);
        }
        return r >= 0;
    }

    void send_get(Pair &pair) noexcept {
        sd_bus_message *raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &raw, contract::service, pair.step.object_path,
                                               contract::properties_interface, "Get");
        handles::message get(raw);
        if (r >= 0)
            r = sd_bus_message_append(raw, "ss", pair.step.interface, pair.step.property);
        if (r < 0)
            sd_bus_error_set_errno(pair.get.error.get(), r);
        else if (send(pair, pair.get, raw, on_got) && in_turn_)
            got(pair);
    }

    // Takes answer as call's; false when it is back-pressure, to be sent again.
    static bool answered(Call &call, sd_bus_message *answer) noexcept {
        call.slot = sd_bus_slot_unref(call.slot);
        call.answer.reset(sd_bus_message_ref(answer));
        call.turned_away = is_back_pressure(answer);
        return !call.turned_away;
    }

    static int on_got(sd_bus_message *answer, void *userdata, sd_bus_error *) noexcept {
        auto &pair = *static_cast<Pair *>(userdata);
        if (answered(pair.get, answer))
            pair.owner->got(pair);
        else
            pair.owner->window_ = 1;
        return 0;
    }

    static int on_put(sd_bus_message *answer, void *userdata, sd_bus_error *) noexcept {
        auto &pair = *static_cast<Pair *>(userdata);
        if (!answered(pair.put, answer))
            pair.owner->window_ = 1;
        else if (sd_bus_message_is_method_error(answer, nullptr))
            pair.owner->stopped_ = true;
        return 0;
    }

    // The Get of pair was answered: its Set goes out at once where the
    // service holds what the pass wrote.
    void got(Pair &pair) noexcept {
        sd_bus_message *answer = pair.get.answer.get();
        if (sd_bus_message_is_method_error(answer, nullptr)) {
            stopped_ = true;
            return;
        }
        if (int r = read_held(answer, pair.step.wanted.type, pair.held); r < 0) {
            sd_bus_error_set_errno(pair.get.error.get(), r);
            stopped_ = true;
            return;
        }
        pair.read = true;
        if (!stopped_ && sets(pair) && !send(pair, pair.put, pair.set.get(), on_put))
            stopped_ = true;
    }

    // Whether pair's Set is to be sent: the service holds what the pass wrote.
    static bool sets(const Pair &pair) {
        return !plan::same(pair.held, pair.step.wanted) && holds(pair.held, pair.written);
    }

    // Whether pair waits for an answer; after a call that got none, nothing is awaited.
    bool awaits(const Pair &pair) const {
        return !sink_.sending() && (pair.get.slot || pair.put.slot);
    }

    // Waits for the oldest pair's answers, sending again what the bus daemon
    // turned away, and tells its outcome.
    void take_oldest() noexcept {
        Pair &pair = at(0);
        for (;;) {
            bool broken = !process_until(bus_, [&] { return !awaits(pair); });
            Call *again = pair.get.turned_away   ? &pair.get
                          : pair.put.turned_away ? &pair.put
                                                 : nullptr;
            if (broken || !again || again->alone || !sink_.confirming())
                break;
            if (!process_until(bus_, [this] { return !any_awaited(); }))
                break;
            if (again == &pair.get) {
                send_get(pair);
            } else if (set_call(bus_, back(pair.step, pair.written), pair.set) < 0 ||
                       !send(pair, pair.put, pair.set.get(), on_put)) {
                stopped_ = true;
                break;
            }
        }
        tell(pair);
        drop_oldest();
    }

    // Why call failed.
    WriteFailure failure(Call &call) noexcept {
        if (call.answer && sd_bus_message_is_method_error(call.answer.get(), nullptr))
            return failure_of_answer(bus_, call.answer.get(), call.sent_usec, call.error);
        if (!call.slot && sd_bus_error_is_set(call.error.get()))
            return failure_of_call(bus_, -sd_bus_error_get_errno(call.error.get()),
                                   call.error.get());
        // Sent, and the connection went before its answer came.
        return failure_of_answer(bus_, nullptr, call.sent_usec, call.error);
    }

    void tell(Pair &pair) noexcept {
        const plan::Write undo = back(pair.step, pair.written);
        if (!pair.read) {
            // After a failure: sent behind it, or listed.
            if (!sink_.confirming())
                return void(sink_.write(undo));
            WriteFailure why = failure(pair.get);
            syslog(LOG_DEBUG, "Could not get property %s.%s on object with path %s: %s",
                   pair.step.interface, pair.step.property, or_null(pair.step.object_path),
                   pair.get.error.text());
            return sink_.unread(undo, why);
        }
        const plan::Write over_held = back(pair.step, pair.held);
        if (plan::same(pair.held, pair.step.wanted))
            return;
        if (!holds(pair.held, pair.written))
            return restore_.left_changed(over_held);
        // Not sent, or turned away, after a failure: sent behind it, or listed.
        if (!pair.put.sent || (pair.put.turned_away && !sink_.confirming()))
            return void(sink_.write(over_held));
        if (pair.put.slot && sink_.sending())
            return restore_.sent_back(over_held);
        if (pair.put.answer && !sd_bus_message_is_method_error(pair.put.answer.get(), nullptr))
            return restore_.put_back(over_held);
        WriteFailure why = failure(pair.put);
        syslog(LOG_DEBUG, "Could not set property %s.%s on object with path %s: %s",
               pair.step.interface, pair.step.property, or_null(pair.step.object_path),
               pair.put.error.text());
        sink_.failed(over_held, why);
    }

    void drop_oldest() noexcept {
        Pair &pair = at(0);
        for (Call *call : {&pair.get, &pair.put}) {
            call->slot = sd_bus_slot_unref(call->slot);
            call->answer.reset();
            sd_bus_error_free(call->error.get());
            call->sent_usec = 0;
            call->sent = call->alone = call->turned_away = false;
        }
        pair.set.reset();
        pair.read = false;
        first_ = (first_ + 1) % max_window;
        --count_;
    }

    sd_bus *bus_;
    unsigned window_;
    const bool in_turn_; // each call awaited before the next
    const PassWrites &pass_;
    RestoreSink &sink_;
    Restore &restore_;
    Pair ring_[max_window];
    std::size_t first_ = 0; // the oldest pair in flight
    std::size_t count_ = 0;
    bool stopped_ = false; // a call failed: no more Sets go out
};

// The same restore against a reading taken before it: of the steps that
// write the first reading back over that reading, only those that undo a
// write of the pass go on to the restore's sink, and only where the reading
// holds what the pass wrote; where another client has changed the value, it
// is left.
class OwnWritesOverReading final : public plan::Sink {
public:
    OwnWritesOverReading(const PassWrites &pass, plan::Sink &sink, Restore &restore)
        : pass_(pass), sink_(sink), restore_(restore) {}

    bool write(const plan::Write &step) override {
        const plan::Write *written = pass_.find(step);
        if (!written)
            return true;
        if (!holds(step.current, written->wanted)) {
            restore_.left_changed(step);
            return true;
        }
        return sink_.write(step);
    }
    void missing(const plan::Missing &step) override { sink_.missing(step); }

private:
    const PassWrites &pass_;
    plan::Sink &sink_;
    Restore &restore_;
};

void log_if_empty(plan::Outcome outcome) {
    if (outcome == plan::Outcome::EmptyList)
        syslog(LOG_DEBUG, "Device list is empty.");
}

// The restore's walk ended with outcome.
void end_restore(Restore &restore, plan::Outcome outcome) noexcept {
    log_if_empty(outcome);
    if (outcome != plan::Outcome::Complete)
        restore.fail();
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
                           sorvel_device **first_reading, RestoreScope scope, unsigned window,
                           PassObserver &observer) noexcept {
    // Inside a callback sd-bus dispatches nothing, so answers are awaited one by one.
    PassWriter pass(bus, sd_bus_get_current_message(bus) ? 1 : window, observer);
    plan::Outcome outcome = plan::walk(wanted, first_reading, pass);
    if (pass.finish() && outcome == plan::Outcome::Complete)
        return PassOutcome::Written;
    log_if_empty(outcome);
    const TakenWrites &taken = pass.taken();

    Restore restore(observer);
    if (pass.unanswered()) {
        restore.fail();
        turn_back(wanted, first_reading, taken,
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
        turn_back(wanted, first_reading, taken,
                  [&](const plan::Write &back) { restore.not_put_back(back); });
        return restore.outcome();
    }

    RestoreSink sink(restore_bus, restore);
    if (scope == RestoreScope::OwnWrites) {
        PassWrites own_writes;
        if (!own_writes.hold(wanted, first_reading, taken)) {
            restore.fail();
            turn_back(wanted, first_reading, taken,
                      [&](const plan::Write &back) { restore.not_put_back(back); });
            return restore.outcome();
        }
        // Inside a callback sd-bus dispatches nothing, so answers are awaited one by one.
        OwnWritesOnly own_writes_only(restore_bus,
                                      sd_bus_get_current_message(restore_bus) ? 1 : window,
                                      own_writes, sink, restore);
        plan::Outcome walked = plan::walk_values(first_reading, own_writes_only);
        own_writes_only.finish();
        end_restore(restore, walked);
    } else {
        // With no first reading there is nothing to write back, whatever a second one holds.
        sorvel::device_list now(first_reading ? sorvel_get_devices(restore_bus) : nullptr);
        end_restore(restore, plan::walk(first_reading, now.get(), sink));
        // The reading got no answer, or none that could be read: the service
        // may take what is sent behind it once it goes on.
        if (first_reading && !now)
            turn_back(wanted, first_reading, taken,
                      [&](const plan::Write &back) { restore.send(restore_bus, back); });
    }
    sd_bus_flush(restore_bus);
    return restore.outcome();
}

PassOutcome write_back(sd_bus *bus, const plan::Write *writes, std::size_t count,
                       sorvel_device **first_reading, sorvel_device **now,
                       PassObserver &observer) noexcept {
    Restore restore(observer);
    PassWrites own_writes;
    if (!own_writes.hold(writes, count)) {
        restore.fail();
        for (std::size_t i = 0; i < count; ++i)
            restore.not_put_back(plan::Write{writes[i].object_path, writes[i].interface,
                                             writes[i].property, writes[i].wanted,
                                             writes[i].current});
        return restore.outcome();
    }
    RestoreSink sink(bus, restore);
    OwnWritesOverReading own_writes_only(own_writes, sink, restore);
    end_restore(restore, plan::walk(first_reading, now, own_writes_only));
    sd_bus_flush(bus);
    return restore.outcome();
}

} // namespace sorvel::pass
