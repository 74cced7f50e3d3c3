/*
 * Serves a D-Bus object through which a client makes property writes fail and reads back the
 * writes that arrived. record_write takes a Set call, logs and counts it, then asks take_fault
 * whether it is to fail; a faulted call is answered with the error or held, and one without a
 * fault is left to the caller, with accept_write marking it in the log afterwards. The bus methods
 * change the same fault lists, hold flag and log that record_write uses. Held calls stay
 * unanswered until release_held_writes, which a client or stop_taking_writes sets off.
 */
#include "control.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "src/contract/contract.h"
#include "guarded.h"
#include "tools/common/printable.h"
#include "tools/common/wire_size.h"

namespace sim {

namespace contract = sorvel::contract;
namespace {

// The value of a Set call, for the log; the message is rewound afterwards.
std::string describe_value(sd_bus_message *message) {
    // Expects the cursor at the variant, past the interface and property names. contents receives
    // the signature inside the variant, which picks the branch below; a type without a branch is
    // named by its signature instead of being read.
    const char *contents;
    if (sd_bus_message_peek_type(message, nullptr, &contents) <= 0 ||
        sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents) <= 0)
        return "?";
    // sd-bus stores a 'b' as a whole int, so flag cannot be a bool.
    union {
        const char *text;
        int flag;
        int32_t number;
    } value;
    if ((std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0) &&
        sd_bus_message_read_basic(message, contents[0], &value.text) > 0)
        return std::string("\"") + value.text + "\"";
    if (std::strcmp(contents, "b") == 0 && sd_bus_message_read_basic(message, 'b', &value.flag) > 0)
        return value.flag ? "true" : "false";
    if (std::strcmp(contents, "i") == 0 &&
        sd_bus_message_read_basic(message, 'i', &value.number) > 0)
        return std::to_string(value.number);
    return std::string("(a value of type \"") + contents + "\")";
}

// An empty pattern matches any text, so a refusal with three empty patterns hits whatever is
// written.
bool matches(const std::string &pattern, const char *text) {
    return pattern.empty() || pattern == text;
}

// sd_bus_error_setf returns a negative errno for the error it sets, so a handler can return this
// result directly.
int invalid_args(sd_bus_error *error, const char *what, const char *value) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "\"%s\" is not a valid %s", value,
                             what);
}

} // namespace

// With no slot asked for, the object stays registered as long as the bus lives. The handlers get
// this as their userdata, so the Control must neither move nor be destroyed while the bus still
// dispatches calls.
int Control::publish(sd_bus *bus) {
    return sd_bus_add_object_vtable(bus, nullptr, control_path, control_interface, vtable, this);
}

// A refusal keeps applying until ClearFaults; where several match a write, the one added first
// wins.
void Control::refuse(Refusal refusal) { refusals_.push_back(std::move(refusal)); }

// Stores an absolute count: after 5 received writes, n = 1 gives 6, the number the next write has
// once record_write has counted it.
void Control::fail_write(uint64_t n, Fault fault) {
    failures_.push_back({writes_received_ + n, std::move(fault)});
}

// Picks the fault for the write just counted, in order of precedence: stopping, then a failure set
// for this write's number, then the first matching refusal.
std::optional<Fault> Control::take_fault(const char *path, const char *interface,
                                         const char *property) {
    if (stopping_)
        return Fault{SD_BUS_ERROR_FAILED, "the service is stopping"};
    std::optional<Fault> fault;
    // When two failures name the same write, the first one added is used and the other is dropped
    // with it below.
    for (PendingFailure &failure : failures_)
        if (!fault && failure.at == writes_received_)
            fault = std::move(failure.fault);
    // Removes the entry whose fault was moved out above, along with others now due or past, so a
    // counted failure strikes once.
    std::erase_if(failures_,
                  [this](const PendingFailure &failure) { return failure.at <= writes_received_; });
    for (const Refusal &refusal : refusals_)
        if (!fault && matches(refusal.object_path, path) && matches(refusal.interface, interface) &&
            matches(refusal.property, property))
            fault = refusal.fault;
    return fault;
}

// Returns 0 when the write has no fault and the caller may carry on with it, 1 when the call has
// been answered or held, and a negative errno on failure. A body that cannot be measured fails
// before it is logged or counted.
int Control::record_write(sd_bus_message *call) {
    const char *path = sd_bus_message_get_path(call);
    tools::BodySize size;
    int r = tools::measure_body(call, size);
    if (r < 0)
        return r;
    // The entry of GetWrites holds the path and the body of the call.
    uint64_t bytes = size.bytes + std::strlen(path) + 16;
    // The reference keeps the call alive after its handler returns, for GetWrites to read later.
    // The log shares the message and its cursor rather than copying it.
    writes_.push_back(Write{sorvel::handles::message(sd_bus_message_ref(call)), bytes, false});
    write_log_size_ += bytes;
    // Counted before take_fault, which compares against this number.
    ++writes_received_;
    // A write larger than write_log_bytes by itself is trimmed here together with the rest of the
    // log. It stays counted and can still get a fault, since what follows reads call and not the
    // log entry.
    trim_write_log();

    const char *interface, *property;
    // measure_body has left the cursor at the end. Reading the two names again then puts it at the
    // variant, where describe_value needs it.
    r = sd_bus_message_rewind(call, true);
    if (r >= 0)
        r = sd_bus_message_read(call, "ss", &interface, &property);
    if (r < 0)
        return r;
    std::optional<Fault> fault = take_fault(path, interface, property);
    if (verbose_)
        fprintf(stderr, "%s\n",
                tools::printable(std::string("sorvel-sim: Set ") + path + " " + interface + "." +
                                 property + " = " + describe_value(call) +
                                 (fault ? " -> " + fault->error_name : ""))
                    .c_str());
    // Back to the start, whether or not the value was read for the log, so that whoever handles
    // the call next can read its arguments.
    r = sd_bus_message_rewind(call, true);
    if (r < 0)
        return r;
    if (!fault)
        return 0;
    // No reply is sent here, so the writer goes on waiting; returning 1 tells the caller that the
    // call is taken care of.
    if (hold_failed_writes_) {
        held_writes_.push_back(
            {sorvel::handles::message(sd_bus_message_ref(call)), std::move(*fault)});
        return 1;
    }
    // The message goes through "%s" because it comes from a client and may contain percent signs.
    r = sd_bus_reply_method_errorf(call, fault->error_name.c_str(), "%s",
                                   fault->error_message.c_str());
    return r < 0 ? r : 1;
}

// Ends the holding as well, so later faulted writes are answered at once. A reply that fails does
// not stop the others: the first error is returned at the end, and the list is emptied either way.
int Control::release_held_writes() {
    hold_failed_writes_ = false;
    int r = 0;
    for (const HeldWrite &held : held_writes_)
        if (int answered =
                sd_bus_reply_method_errorf(held.call.get(), held.fault.error_name.c_str(), "%s",
                                           held.fault.error_message.c_str());
            answered < 0 && r == 0)
            r = answered;
    held_writes_.clear();
    return r;
}

// Must run while the write is still being dispatched: comparing with the bus's current message
// makes sure that the last log entry is this write. If trimming has already removed it, nothing is
// marked.
void Control::accept_write(sd_bus *bus) {
    if (!writes_.empty() && writes_.back().call.get() == sd_bus_get_current_message(bus))
        writes_.back().accepted = true;
}

// Drops the oldest writes until both the entry limit and the byte limit hold. Subtracting the
// stored size keeps write_log_size_ equal to the sum over the remaining entries.
void Control::trim_write_log() {
    while (!writes_.empty() &&
           (writes_.size() > write_log_entries || write_log_size_ > write_log_bytes)) {
        write_log_size_ -= writes_.front().bytes;
        writes_.pop_front();
        ++writes_dropped_;
    }
}

int Control::on_refuse_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept {
    const char *path, *interface, *property, *error_name, *error_message;
    int r = sd_bus_message_read(call, "sssss", &path, &interface, &property, &error_name,
                                &error_message);
    if (r < 0)
        return r;
    // Empty means any path, interface or property, so the validity checks skip it. The error name
    // has no such meaning and must be valid, as it is later sent as the name of an error reply.
    if (*path && !sd_bus_object_path_is_valid(path))
        return invalid_args(error, "object path", path);
    if (*interface && !sd_bus_interface_name_is_valid(interface))
        return invalid_args(error, "interface name", interface);
    if (*property && !sd_bus_member_name_is_valid(property))
        return invalid_args(error, "property name", property);
    if (!sd_bus_interface_name_is_valid(error_name))
        return invalid_args(error, "error name", error_name);
    // Copying the strings may throw, and an exception leaving this noexcept handler would end the
    // process.
    return guarded([&] {
        static_cast<Control *>(userdata)->refuse(
            {path, interface, property, {error_name, error_message}});
        return sd_bus_reply_method_return(call, nullptr);
    });
}

int Control::on_fail_write(sd_bus_message *call, void *userdata, sd_bus_error *error) noexcept {
    uint32_t n;
    const char *error_name, *error_message;
    int r = sd_bus_message_read(call, "uss", &n, &error_name, &error_message);
    if (r < 0)
        return r;
    // 0 would name a write already received: the next one is counted past it, and take_fault would
    // discard the entry unused.
    if (n == 0)
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS,
                                "the write to fail is counted from 1");
    if (!sd_bus_interface_name_is_valid(error_name))
        return invalid_args(error, "error name", error_name);
    return guarded([&] {
        static_cast<Control *>(userdata)->fail_write(n, {error_name, error_message});
        return sd_bus_reply_method_return(call, nullptr);
    });
}

// Leaves the hold flag and the held writes as they are; those still get the faults they were held
// with.
int Control::on_clear_faults(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Control *>(userdata);
    self->refusals_.clear();
    self->failures_.clear();
    return sd_bus_reply_method_return(call, nullptr);
}

// From here on take_fault gives the same stopping error to any write, ahead of the configured
// faults. Writers still held are answered with their own faults instead of being left waiting.
int Control::stop_taking_writes() {
    stopping_ = true;
    return release_held_writes();
}

// Concerns faulted writes alone; a write without a fault still passes through record_write with 0.
int Control::on_hold_failed_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    static_cast<Control *>(userdata)->hold_failed_writes_ = true;
    return sd_bus_reply_method_return(call, nullptr);
}

// Answers the held writes; with stop, the simulator then stops itself as a
// hung service would, once everything up to here is sent, until SIGCONT.
int Control::on_release_held_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Control *>(userdata);
    int stop;
    int r = sd_bus_message_read(call, "b", &stop);
    if (r < 0)
        return r;
    r = self->release_held_writes();
    if (r >= 0)
        r = sd_bus_reply_method_return(call, nullptr);
    // Reached with r >= 0 only if the held writes and this call were all answered without error;
    // otherwise the error is returned and the process does not stop. A failed flush does not
    // prevent the stop, and its result is returned after SIGCONT.
    if (r >= 0 && stop) {
        r = sd_bus_flush(sd_bus_message_get_bus(call));
        raise(SIGSTOP);
    }
    return r < 0 ? r : 1;
}

namespace {

// Answers call with an array of element, one appended by append_write for
// each logged write.
template <typename Writes, typename AppendWrite>
int reply_per_write(sd_bus_message *call, const char *element, const Writes &writes,
                    AppendWrite append_write) {
    // After the first error the remaining steps are skipped and the unfinished reply is released
    // by its handle, so a partial array is never sent.
    sd_bus_message *raw;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
        return r;
    sorvel::handles::message reply(raw);
    r = sd_bus_message_open_container(raw, 'a', element);
    for (const auto &write : writes)
        if (r >= 0)
            r = append_write(raw, write);
    if (r >= 0)
        r = sd_bus_message_close_container(raw);
    // Without a bus argument, sd_bus_send uses the one the message was created for.
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

} // namespace

int Control::on_get_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    return reply_per_write(call, "(sssvb)", static_cast<Control *>(userdata)->writes_,
                           [](sd_bus_message *raw, const auto &write) {
                               sd_bus_message *logged = write.call.get();
                               const char *interface, *property;
                               // An earlier read, by record_write or a previous GetWrites, has
                               // moved the logged message's cursor.
                               int r = sd_bus_message_rewind(logged, true);
                               if (r >= 0)
                                   r = sd_bus_message_read(logged, "ss", &interface, &property);
                               // Opening a structure takes its contents without parentheses, while
                               // the array above is opened with the full element type "(sssvb)".
                               if (r >= 0)
                                   r = sd_bus_message_open_container(raw, 'r', "sssvb");
                               if (r >= 0)
                                   r = sd_bus_message_append(raw, "sss",
                                                             sd_bus_message_get_path(logged),
                                                             interface, property);
                               // Copies one complete value, the variant that follows the two
                               // names, so the written value keeps its type whatever that is.
                               if (r >= 0)
                                   r = sd_bus_message_copy(raw, logged, false);
                               if (r >= 0)
                                   r = sd_bus_message_append(raw, "b", write.accepted);
                               if (r >= 0)
                                   r = sd_bus_message_close_container(raw);
                               return r;
                           });
}

// Gives one entry per logged write in the order of GetWrites, so the two lists match by index
// while the log is unchanged. A message without a sender gives an empty string, which keeps the
// positions aligned.
int Control::on_get_write_senders(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    return reply_per_write(call, "s", static_cast<Control *>(userdata)->writes_,
                           [](sd_bus_message *raw, const auto &write) {
                               const char *sender = sd_bus_message_get_sender(write.call.get());
                               return sd_bus_message_append_basic(raw, 's', sender ? sender : "");
                           });
}

// Counts writes trimmed since the last ClearWrites; above 0, the first entry of GetWrites is not
// the first write received.
int Control::on_get_dropped_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    return sd_bus_reply_method_return(call, "t", static_cast<Control *>(userdata)->writes_dropped_);
}

int Control::on_clear_writes(sd_bus_message *call, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Control *>(userdata);
    // writes_received_ is kept because pending failures hold absolute numbers: with 5 received and
    // one due at 6, starting again from 0 would delay it from the next write to the sixth.
    self->writes_.clear();
    self->write_log_size_ = 0;
    self->writes_dropped_ = 0;
    return sd_bus_reply_method_return(call, nullptr);
}

// Sends the standard change signal with the caller's body, variants as given.
int Control::on_emit_properties_changed(sd_bus_message *call, void *, sd_bus_error *) noexcept {
    const char *path, *interface;
    // Leaves the cursor at the changed properties, so the two copies below take the third and
    // fourth arguments in turn.
    int r = sd_bus_message_read(call, "os", &path, &interface);
    if (r < 0)
        return r;
    sd_bus_message *raw;
    r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), &raw, path,
                                  contract::properties_interface, "PropertiesChanged");
    if (r < 0)
        return r;
    sorvel::handles::message signal(raw);
    r = sd_bus_message_append_basic(raw, 's', interface);
    if (r >= 0)
        r = sd_bus_message_copy(raw, call, false); // a{sv} changed
    if (r >= 0)
        r = sd_bus_message_copy(raw, call, false); // as invalidated
    // Sent before the reply, so a caller that also listens for the signal has it ahead of the
    // method's return.
    if (r >= 0)
        r = sd_bus_send(nullptr, raw, nullptr);
    return r < 0 ? r : sd_bus_reply_method_return(call, nullptr);
}

// Faults and the write log are for the simulator's own user (or root) only.
const sd_bus_vtable Control::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("RefuseWrite", "sssss",
                             SD_BUS_PARAM(object_path) SD_BUS_PARAM(interface) SD_BUS_PARAM(
                                 property) SD_BUS_PARAM(error_name) SD_BUS_PARAM(error_message),
                             "", "", on_refuse_write, 0),
    SD_BUS_METHOD_WITH_NAMES("FailWrite", "uss",
                             SD_BUS_PARAM(n) SD_BUS_PARAM(error_name) SD_BUS_PARAM(error_message),
                             "", "", on_fail_write, 0),
    SD_BUS_METHOD("ClearFaults", "", "", on_clear_faults, 0),
    SD_BUS_METHOD("HoldFailedWrites", "", "", on_hold_failed_writes, 0),
    SD_BUS_METHOD_WITH_NAMES("ReleaseHeldWrites", "b", SD_BUS_PARAM(stop), "", "",
                             on_release_held_writes, 0),
    SD_BUS_METHOD_WITH_NAMES("GetWrites", "", "", "a(sssvb)", SD_BUS_PARAM(writes), on_get_writes,
                             0),
    SD_BUS_METHOD_WITH_NAMES("GetWriteSenders", "", "", "as", SD_BUS_PARAM(senders),
                             on_get_write_senders, 0),
    SD_BUS_METHOD_WITH_NAMES("GetDroppedWrites", "", "", "t", SD_BUS_PARAM(dropped),
                             on_get_dropped_writes, 0),
    SD_BUS_METHOD("ClearWrites", "", "", on_clear_writes, 0),
    SD_BUS_METHOD_WITH_NAMES("EmitPropertiesChanged", "osa{sv}as",
                             SD_BUS_PARAM(object_path) SD_BUS_PARAM(interface) SD_BUS_PARAM(changed)
                                 SD_BUS_PARAM(invalidated),
                             "", "", on_emit_properties_changed, 0),
    SD_BUS_VTABLE_END};

} // namespace sim
