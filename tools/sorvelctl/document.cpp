#include "document.h"

#include "document_reader.h"
#include "failure.h"
#include "json_file.h"
#include "sibling_ids.h"

namespace sorvelctl {

sorvel::device_list load_device_document(const std::string &path) {
    std::string name = path == "-" ? std::string("standard input") : path;
    tools::JsonProblem problem;
    sorvel::json_document document(tools::load_json_document(path, problem));
    if (!document && problem.kind == tools::JsonProblem::File)
        fail("cannot read " + name + ": " + problem.text);
    if (!document) {
        std::string place = " at line " + std::to_string(problem.line) + ", column " +
                            std::to_string(problem.column);
        bool syntax = problem.kind == tools::JsonProblem::Syntax;
        fail((syntax ? "invalid JSON in " + name : name + " is not a device document") + place +
             ": " + problem.text);
    }
    sorvel::document::Refusal refusal;
    sorvel::device_list devices(sorvel::document::read_devices(
        document.get(), sorvel::document::EmptyList::Refused, refusal));
    // The tree is several times the list; it is not needed past here.
    document.reset();
    if (!devices)
        fail(name + " is not a device document: " + refusal.text());
    // The library's reader accepts such a pair; written, the later record would be lost.
    if (std::string pair = tools::duplicate_sibling_id(devices.get()); !pair.empty())
        fail(name + ": " + pair);
    return devices;
}

} // namespace sorvelctl
