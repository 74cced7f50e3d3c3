// Reading a device document from a file or standard input, with errors that
// name the file and the place.
#pragma once

#include <string>

#include <sorvel/sorvel.hpp>

namespace sorvelctl {

// Reads the document at path ("-" for standard input) into a device list;
// fails saying what the file is when it holds no document (a directory, a
// device, no access), with the line and column of a JSON error or of a key
// that an object holds twice, or with the place in the document that is not
// a device record.
sorvel::device_list load_device_document(const std::string &path);

// Why a JSON value is not a device document ("devices[0].outputs[1]: \"id\" is
// missing"), or an empty string when nothing is wrong with its form.
std::string find_document_fault(const json_t *document);

} // namespace sorvelctl
