// A reading of the service that show, get, store and the follower write as a
// document, checked once when it is taken.
#pragma once

#include <string>

#include <jansson.h>

#include <sorvel/sorvel.hpp>

#include "src/document/document_writer.h"
#include "selector.h"
#include "service.h"

namespace sorvelctl {

// A reading of the service's configuration that can be written as JSON,
// written straight from its records.
class Reading {
public:
    // Reads it; fails saying why when it cannot be written.
    explicit Reading(const Service &service);
    // Takes a reading of service's, which may have gained records since.
    Reading(const Service &service, sorvel::device_list devices);

    // Writes it to output as the JSON text show prints, ending in a newline;
    // false when output refused it.
    bool write(bool compact, sorvel::document::Output &output) const;
    // Prints it on standard output; fails when that refuses it.
    void print(bool compact) const;
    // Replaces the state file at path with it, as store writes it.
    void store_in(const std::string &path) const;
    sorvel_device *const *devices() const { return devices_.get(); }

private:
    sorvel::device_list devices_;
    sorvel::document::CheckedDevices checked_; // of devices_, written without a second check
};

// The JSON object of the record selector names in a reading of service,
// borrowed from document, which receives the reading's JSON; fails naming
// what is not there.
json_t *record_json(const Service &service, const Selector &selector,
                    sorvel::json_document &document);

} // namespace sorvelctl
