// Reading a device document from a file or standard input, with errors that
// name the file and the place.
#pragma once

#include <string>

#include <sorvel/sorvel.hpp>

#include "document_reader.h"

namespace sorvelctl {

// Reads the document at path ("-" for standard input) into a device list,
// its records keeping their "object_path" and "parent_path" unless paths
// says they are only checked (a list that is only written to the service,
// whose records give the paths, needs none);
// fails saying what the file is when it holds no document (a directory, a
// device, no access), with the line and column of a JSON error or of a key
// that an object holds twice, or with the document reader's reason and place
// ("devices[0].outputs[1]: \"id\" is missing") when it is no device list,
// or naming both places when two records of one array share an id.
sorvel::device_list
load_device_document(const std::string &path,
                     sorvel::document::Paths paths = sorvel::document::Paths::Kept);

// The same for a document's text, name saying what it is in messages.
sorvel::device_list
read_device_document(std::string text, const std::string &name,
                     sorvel::document::Paths paths = sorvel::document::Paths::Kept);

} // namespace sorvelctl
