/*
 * Takes the service's device list, refuses one that cannot be written as JSON, and writes an
 * accepted one to standard output, a state file or a caller's output. The check runs once, in the
 * constructor, and its result is kept beside the list for later writes. A single record goes
 * another way: the whole list becomes a JSON document, and the record is looked up in that.
 */
#include "reading.h"

#include <cstdio>

#include "failure.h"
#include "selector.h"
#include "state_file.h"

namespace sorvelctl {

namespace {

// Fails saying why the configuration read from service cannot be written as
// JSON; fault is not WriteFault::None.
[[noreturn]] void fail_unwritable(const Service &service, sorvel::document::WriteFault fault) {
    using sorvel::document::WriteFault;
    const std::string why = fault == WriteFault::NotUtf8 ? "a record holds text that is not UTF-8"
                            : fault == WriteFault::Unwritable
                                ? "a record lacks its id, name or object path"
                                : "out of memory";
    fail("the configuration read from " + service.bus_name() +
         " cannot be written as JSON: " + why);
}

sorvel::json_document reading_document(const Service &service, const sorvel::device_list &devices) {
    sorvel::json_document document = devices.to_json();
    // The conversion gives no cause when it fails, so the same list is checked again to find one
    // for the message.
    if (!document)
        fail_unwritable(service, sorvel::document::check_devices(devices.get()));
    return document;
}

// Standard output through stdio, as everything else sorvelctl prints.
class StandardOutput final : public sorvel::document::Output {
public:
    bool write(const char *bytes, std::size_t size) noexcept override {
        // With an item size of 1, fwrite returns bytes, so a short count means failure.
        return std::fwrite(bytes, 1, size, stdout) == size;
    }
};

} // namespace

Reading::Reading(const Service &service) : Reading(service, service.query_devices()) {}

// devices_ is declared before checked_ and so is filled first; the check must look at the member,
// since the parameter has been moved from.
Reading::Reading(const Service &service, sorvel::device_list devices)
    : devices_(std::move(devices)), checked_(devices_.get()) {
    if (checked_.fault() != sorvel::document::WriteFault::None)
        fail_unwritable(service, checked_.fault());
}

// The closing newline is sent only after the text went out whole.
bool Reading::write(bool compact, sorvel::document::Output &output) const {
    using namespace sorvel::document;
    // Checked when read, the list can only meet an output that fails.
    return write_text(checked_, compact ? Layout::Compact : Layout::Indented, output) ==
               WriteFault::None &&
           output.write("\n", 1);
}

void Reading::print(bool compact) const {
    StandardOutput output;
    if (!write(compact, output))
        fail("cannot write to standard output");
}

void Reading::store_in(const std::string &path) const {
    replace_state_file(path,
                       [this](sorvel::document::Output &output) { return write(false, output); });
}

json_t *record_json(const Service &service, const Selector &selector,
                    sorvel::json_document &document) {
    sorvel::device_list devices = service.query_devices();
    // Resolved before the conversion, so a wrong selector is reported ahead of a JSON failure.
    resolve_selector(selector, devices); // fails naming what is not there
    document = reading_document(service, devices);
    return find_record_json(document.get(), selector);
}

} // namespace sorvelctl
