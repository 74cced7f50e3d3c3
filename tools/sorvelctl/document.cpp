#include "document.h"

#include "document_reader.h"
#include "failure.h"
#include "json_file.h"
#include "json_tree.h"
#include "sibling_ids.h"

namespace sorvelctl {

namespace {

using sorvel::document::EmptyList;

// The device list of text, which is released, with all that was parsed from
// it, before this returns. The strict parser reads it first; what that
// refuses, jansson parses, and says why it is no JSON.
sorvel::device_list read_document(std::string text, const std::string &name,
                                  sorvel::document::Paths paths) {
    sorvel::document::Refusal refusal;
    sorvel::device_list devices;
    if (sorvel::document::JsonTree tree; tree.parse(text)) {
        devices.reset(
            sorvel::document::read_devices(tree.root(), EmptyList::Refused, refusal, paths));
    } else {
        tools::JsonProblem problem;
        sorvel::json_document document(tools::parse_json_document(text, problem));
        std::string().swap(text); // the tree holds copies of its strings
        if (!document && problem.kind == tools::JsonProblem::OutOfMemory)
            fail("cannot read " + name + ": out of memory");
        if (!document) {
            std::string place = " at line " + std::to_string(problem.line) + ", column " +
                                std::to_string(problem.column);
            bool syntax = problem.kind == tools::JsonProblem::Syntax;
            fail((syntax ? "invalid JSON in " + name : name + " is not a device document") + place +
                 ": " + problem.text);
        }
        devices.reset(
            sorvel::document::read_devices(document.get(), EmptyList::Refused, refusal, paths));
    }
    if (!devices)
        fail(name + " is not a device document: " + refusal.text());
    return devices;
}

} // namespace

sorvel::device_list load_device_document(const std::string &path, sorvel::document::Paths paths) {
    std::string name = path == "-" ? std::string("standard input") : path;
    tools::JsonProblem problem;
    std::string text;
    if (!tools::read_document_text(path, text, problem))
        fail("cannot read " + name + ": " + problem.text);
    return read_device_document(std::move(text), name, paths);
}

sorvel::device_list read_device_document(std::string text, const std::string &name,
                                         sorvel::document::Paths paths) {
    sorvel::device_list devices = read_document(std::move(text), name, paths);
    // The library's reader accepts such a pair; written, the later record would be lost.
    if (std::string pair = tools::duplicate_sibling_id(devices.get()); !pair.empty())
        fail(name + ": " + pair);
    return devices;
}

} // namespace sorvelctl
