#include "document.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "src/document/document_reader.h"
#include "failure.h"
#include "tools/common/json_file.h"
#include "src/document/json_tree.h"
#include "tools/common/sibling_ids.h"

namespace sorvelctl {

namespace {

using sorvel::document::EmptyList;

// Parses text and reads it with read(root, refusal), root the parsed
// document, either the strict parser's tree or, for a text that parser
// refuses, jansson's, which says why it is no JSON; text and all that was
// parsed from it are released before this returns. Fails saying why when
// read refuses it.
template <typename Read> void read_document(std::string text, const std::string &name, Read read) {
    sorvel::document::Refusal refusal;
    bool read_it;
    if (sorvel::document::JsonTree tree; tree.parse(text)) {
        read_it = read(tree.root(), refusal);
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
        read_it = read(static_cast<const json_t *>(document.get()), refusal);
    }
    if (!read_it)
        fail(name + " is not a device document: " + refusal.text());
}

// The document's text at path, name saying what it is in messages.
std::string document_text(const std::string &path, const std::string &name) {
    tools::JsonProblem problem;
    std::string text;
    if (!tools::read_document_text(path, text, problem))
        fail("cannot read " + name + ": " + problem.text);
    return text;
}

std::string document_name(const std::string &path) {
    return path == "-" ? std::string("standard input") : path;
}

// Packs each device as it is read, keeping the first pair of sibling ids
// for after the read, so that a refusal later in the document is reported
// first, as when the whole list is read before it is checked.
class Packing final : public sorvel::document::DeviceSink {
public:
    bool take(sorvel_device *device) noexcept override {
        try {
            if (pair.empty())
                pair = sibling_ids_.add(*device);
        } catch (const std::bad_alloc &) {
            sorvel_device_free_device(device);
            return false;
        }
        return devices.take(device);
    }

    sorvel::document::PackedDevices devices;
    std::string pair; // the first pair of sibling ids, named as duplicate_sibling_id() names it

private:
    tools::SiblingIds sibling_ids_;
};

} // namespace

sorvel::device_list load_device_document(const std::string &path) {
    const std::string name = document_name(path);
    return read_device_document(document_text(path, name), name);
}

sorvel::document::PackedDevices load_packed_document(const std::string &path) {
    const std::string name = document_name(path);
    Packing packing;
    read_document(document_text(path, name), name,
                  [&packing](const auto *root, sorvel::document::Refusal &refusal) {
                      return sorvel::document::read_each_device(root, refusal, packing);
                  });
    if (!packing.pair.empty())
        fail(name + ": " + packing.pair);
    return std::move(packing.devices);
}

sorvel::device_list unpack_devices(sorvel::document::PackedDevices packed) {
    sorvel::device_list devices{packed.unpack()};
    if (!devices)
        throw std::bad_alloc();
    return devices;
}

sorvel::device_list read_device_document(std::string text, const std::string &name) {
    sorvel::device_list devices;
    read_document(std::move(text), name, [&](const auto *root, sorvel::document::Refusal &refusal) {
        devices.reset(sorvel::document::read_devices(root, EmptyList::Refused, refusal));
        return devices.get() != nullptr;
    });
    // The library's reader accepts such a pair; written, the later record would be lost.
    if (std::string pair = tools::duplicate_sibling_id(devices.get()); !pair.empty())
        fail(name + ": " + pair);
    return devices;
}

std::string json_text(const json_t *value, bool compact) {
    char *text = json_dumps(value, JSON_ENCODE_ANY | (compact ? JSON_COMPACT : JSON_INDENT(2)));
    if (!text)
        fail("out of memory while writing the JSON text");
    std::string result = std::string(text) + "\n";
    std::free(text);
    return result;
}

void print_json(const json_t *value, bool compact) {
    std::fputs(json_text(value, compact).c_str(), stdout);
}

} // namespace sorvelctl
