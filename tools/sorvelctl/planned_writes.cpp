#include "planned_writes.h"

#include <cstring>

#include "tools/common/printable.h"

namespace sorvelctl {

namespace {

class Recorder final : public sorvel::plan::Sink {
public:
    explicit Recorder(PlannedWrites &result) : result_(result) {}
    bool write(const sorvel::plan::Write &step) override {
        result_.writes.push_back(step);
        return true;
    }
    void missing(const sorvel::plan::Missing &step) override { result_.missing = step; }

private:
    PlannedWrites &result_;
};

// text in double quotes, with its quotes and backslashes escaped; the control
// characters in it are escaped with the rest of the line (tools::printable).
std::string quoted(const char *text) {
    std::string out = "\"";
    for (const char *c = text; *c; ++c) {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

std::string format_value(const sorvel::plan::Value &value) {
    switch (value.type) {
    case sorvel::plan::Type::Int32:
        return std::to_string(value.i);
    case sorvel::plan::Type::Boolean:
        return value.b ? "true" : "false";
    case sorvel::plan::Type::String:
        return value.s ? quoted(value.s) : "(none)";
    }
    return "?";
}

std::string where(const sorvel::plan::Write &write) {
    return std::string(write.object_path) + " " + write.interface + "." + write.property;
}

} // namespace

PlannedWrites plan_writes(sorvel_device **wanted, sorvel_device **current) {
    PlannedWrites result;
    Recorder recorder(result);
    sorvel::plan::walk(wanted, current, recorder);
    return result;
}

std::string describe_write(const sorvel::plan::Write &write) {
    return tools::printable(where(write) + ": " + format_value(write.current) + " -> " +
                            format_value(write.wanted));
}

std::string describe_target(const sorvel::plan::Write &write) {
    constexpr std::size_t longest_shown = 80;
    const sorvel::plan::Value &value = write.wanted;
    if (value.type == sorvel::plan::Type::String && value.s && std::strlen(value.s) > longest_shown)
        return tools::printable(where(write) + " = a string of " +
                                std::to_string(std::strlen(value.s)) + " bytes");
    return tools::printable(where(write) + " = " + format_value(value));
}

std::string describe_held(const sorvel::plan::Write &write) {
    return tools::printable(where(write) + " = " + format_value(write.current));
}

std::string describe_difference(const sorvel::plan::Write &write) {
    return tools::printable(where(write) + ": the service has " + format_value(write.current) +
                            ", the document " + format_value(write.wanted));
}

std::string describe_missing(const sorvel::plan::Missing &missing) {
    return tools::printable(std::string("document names a ") + missing.kind +
                            " the service does not have: " + (missing.id ? missing.id : "(no id)"));
}

} // namespace sorvelctl
