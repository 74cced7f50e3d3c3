// Reading a device document from a file or standard input, with errors that
// name the file and the place; printing JSON as show, get and caps do.
#pragma once

#include <string>

#include <jansson.h>

#include <sorvel/sorvel.hpp>

#include "src/document/document_reader.h"
#include "src/document/packed_devices.h"

namespace sorvelctl {

// Reads the document at path ("-" for standard input) into a device list,
// its records keeping their "object_path" and "parent_path";
// fails saying what the file is when it holds no document (a directory, a
// device, no access), with the line and column of a JSON error or of a key
// that an object holds twice, or with the document reader's reason and place
// ("devices[0].outputs[1]: \"id\" is missing") when it is no device list,
// or naming both places when two records of one array share an id.
sorvel::device_list load_device_document(const std::string &path);

// The same for a document's text, name saying what it is in messages.
sorvel::device_list read_device_document(std::string text, const std::string &name);

// The document at path read as load_device_document() reads it, with the
// same messages, its records packed as they are read and their paths only
// checked (the records of the reading give them): a list to hold while the
// service's reply is read, then unpacked and written by id against that
// reading.
sorvel::document::PackedDevices load_packed_document(const std::string &path);
// Its device list; raises std::bad_alloc when memory runs short.
sorvel::device_list unpack_devices(sorvel::document::PackedDevices packed);

// value as JSON text, indented or compact, ending in a newline.
std::string json_text(const json_t *value, bool compact);
// Prints json_text(value, compact) on standard output.
void print_json(const json_t *value, bool compact);

} // namespace sorvelctl
