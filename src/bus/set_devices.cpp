// The settings writer: the planner's steps carried out as properties "Set"
// calls, and the first reading written back when one of them fails.
#include <cstdarg>
#include <syslog.h>

#include <sorvel/sorvel.h>

#include "bus/bus_client.h"
#include "bus/contract.h"
#include "bus/handles.h"
#include "bus/plan.h"
#include "fatal_check.h"

namespace sorvel::bus {
namespace {

const char *or_null(const char *text) { return text ? text : "(null)"; }

// One properties "Set" call; the value follows type as a variable argument.
bool set_property(sd_bus *bus, const char *object_path, const char *interface, const char *property,
                  const char *type, ...)
{
    Error error;
    sd_bus_message *raw_call = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw_call, contract::service, object_path,
                                       contract::properties_interface, contract::set_method) < 0)
        return false;
    Message call(raw_call);

    va_list value;
    va_start(value, type);
    int r = sd_bus_message_append(call.get(), "ss", interface, property);
    if (r >= 0)
        r = sd_bus_message_open_container(call.get(), 'v', type);
    if (r >= 0)
        r = sd_bus_message_appendv(call.get(), type, value);
    if (r >= 0)
        r = sd_bus_message_close_container(call.get());
    va_end(value);
    if (r < 0)
        return false;

    if (sd_bus_call(bus, call.get(), 0, error.get(), nullptr) < 0) {
        syslog(LOG_DEBUG, "Could not set property %s.%s on object with path %s: %s", interface, property,
               or_null(object_path), error.text());
        return false;
    }
    return true;
}

class Executor final : public plan::Sink {
public:
    explicit Executor(sd_bus *bus) : bus_(bus) {}

    bool write(const plan::Write &step) override
    {
        const plan::Value &value = step.wanted;
        switch (value.type) {
        case plan::Type::Int32:
            return set_property(bus_, step.object_path, step.interface, step.property, "i", value.i);
        case plan::Type::Boolean:
            return set_property(bus_, step.object_path, step.interface, step.property, "b", int{value.b});
        case plan::Type::String:
            break;
        }
        return set_property(bus_, step.object_path, step.interface, step.property, "s", value.s);
    }

    void missing(const plan::Missing &step) override
    {
        syslog(LOG_DEBUG, "Unable to find %s with ID %s", step.kind, or_null(step.id));
    }

private:
    sd_bus *bus_;
};

// Writes wanted against current; true when every step was taken.
bool apply_devices(sd_bus *bus, sorvel_device **wanted, sorvel_device **current)
{
    Executor executor(bus);
    plan::Outcome outcome = plan::walk(wanted, current, executor);
    if (outcome == plan::Outcome::EmptyList)
        syslog(LOG_DEBUG, "Device list is empty.");
    return outcome == plan::Outcome::Complete;
}

} // namespace
} // namespace sorvel::bus

extern "C" bool sorvel_set_devices(sorvel_device **devices, sd_bus *bus) noexcept
{
    using namespace sorvel::bus;
    SORVEL_CHECK(devices != NULL);
    SORVEL_CHECK(*devices != NULL);

    CallBus call_bus(bus);
    if (!call_bus.get()) {
        syslog(LOG_DEBUG, "Could not open system bus.");
        return false;
    }
    DeviceList first_reading(read_devices(call_bus.get()));
    if (apply_devices(call_bus.get(), devices, first_reading.get()))
        return true;

    DeviceList now(read_devices(call_bus.get()));
    if (!apply_devices(call_bus.get(), first_reading.get(), now.get()))
        syslog(LOG_DEBUG, "Failed to restore audio devices settings");
    return false;
}
