// Reading a JSON document from a file or standard input, shared by sorvelctl
// and sorvel-sim: what the file is when it cannot hold a document, jansson's
// account of invalid JSON, and the key that an object repeats.
#pragma once

#include <cstddef>
#include <string>

#include <jansson.h>

namespace tools {

// The most a document may hold; far above what one bus message can carry.
inline constexpr std::size_t document_size_limit = 64 * 1024 * 1024;

struct JsonProblem {
    enum Kind {
        File,         // the file cannot be read: "is a directory", "permission denied", ...
        Syntax,       // not JSON; text is jansson's
        DuplicateKey, // "the key \"id\" appears twice in one object"
        OutOfMemory,  // the parse ran short of memory: the text may well be JSON
    } kind = File;
    int line = 0; // Syntax and DuplicateKey: where in the text, from 1
    int column = 0;
    std::string text;
};

// Reads the whole text at path ("-": standard input); false with problem set.
// A named file must be a regular file: a FIFO or a device would block or
// never end.
bool read_document_text(const std::string &path, std::string &text, JsonProblem &problem);

// Parses text with jansson. Returns a new reference, or NULL with problem
// set. An object that holds one key twice is refused rather than read with
// one of its values silently lost; a failed allocation is OutOfMemory, never
// a fault of the text.
json_t *parse_json_document(const std::string &text, JsonProblem &problem);

// Reads and parses the document at path, as the two above do.
json_t *load_json_document(const std::string &path, JsonProblem &problem);

} // namespace tools
