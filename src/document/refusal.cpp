// The message of a refusal, kept apart from the reader so that the library,
// which never shows one, does not carry it.
#include "document_reader.h"

namespace sorvel::document {

// The path is printed from steps[depth - 1] down to steps[0]. With steps[1] holding devices and 0,
// and steps[0] holding inputs and 2, the place reads devices[0].inputs[2].
std::string Refusal::text() const {
    std::string place;
    for (int i = depth - 1; i >= 0; --i) {
        if (!place.empty())
            place += '.';
        place.append(steps[i].array).append("[").append(std::to_string(steps[i].index)).append("]");
    }
    const std::string at = place + ": ";
    std::string quoted;
    // Without a key this stays empty; the faults that concern a whole value or the whole document
    // do not use it.
    if (key)
        quoted.append("\"").append(key).append("\"");
    switch (fault) {
    case Fault::None:
        return {};
    case Fault::OutOfMemory:
        return "it could not be read (out of memory?)";
    case Fault::NoDevice:
        return "it holds no device (expected {\"devices\": [...]} with at least one device)";
    case Fault::NoDeviceList:
        return "it holds no device list (expected {\"devices\": [...]})";
    case Fault::NotAnObject:
        return at + "must be an object";
    case Fault::Missing:
        return at + quoted + " is missing";
    case Fault::NotAString:
        return at + quoted + " must be a string";
    case Fault::NotABoolean:
        return at + quoted + " must be true or false";
    case Fault::NotAnInteger:
        return at + quoted + " must be an integer";
    case Fault::OutOfRange:
        return at + quoted + " is out of the 32-bit range";
    }
    // Every case above returns, so this is reached only by a fault value that none of them lists.
    return {};
}

} // namespace sorvel::document
