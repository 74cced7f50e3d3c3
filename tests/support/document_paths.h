// The tools' two ways of reading a document's text held against each other:
// the strict parser's tree must refuse every text that jansson
// (JSON_REJECT_DUPLICATES) refuses, and a text it accepts must read into the
// very records, or the very refusal, that jansson's tree reads into. For the
// parser's tests and the fuzzer.
#pragma once

#include <string>

#include <jansson.h>

#include <sorvel/sorvel.h>

#include "src/document/document_reader.h"
#include "src/document/json_tree.h"
#include "support/device_records.h"

namespace document_paths {

enum class Outcome {
    Both,        // both parse the text, and read it alike
    Neither,     // both refuse it
    JanssonOnly, // the tree refuses it and the tools fall back to jansson
    TreeOnly,    // the tree accepts what jansson refuses: a fault
};

struct Comparison {
    Outcome outcome;
    std::string differences; // between the two readings, when both parse
};

inline std::string reading_differences(const json_t *json,
                                       const sorvel::document::JsonValue *root) {
    std::string differences;
    for (auto empty :
         {sorvel::document::EmptyList::Refused, sorvel::document::EmptyList::Accepted}) {
        sorvel::document::Refusal by_jansson, by_tree;
        sorvel_device **expected = sorvel::document::read_devices(json, empty, by_jansson);
        sorvel_device **actual = sorvel::document::read_devices(root, empty, by_tree);
        if (by_jansson.text() != by_tree.text())
            differences +=
                "refused with \"" + by_tree.text() + "\", not \"" + by_jansson.text() + "\"\n";
        else if ((expected == nullptr) != (actual == nullptr))
            differences +=
                expected ? "no list read\n" : "a list read that jansson's tree refuses\n";
        else
            differences += records::differences(expected, actual);
        sorvel_device_free_devices(expected);
        sorvel_device_free_devices(actual);
    }
    return differences;
}

inline Comparison compare(const std::string &text) {
    json_error_t error;
    json_t *json = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
    std::string parsed_text = text;
    sorvel::document::JsonTree tree;
    const bool parsed = tree.parse(parsed_text);
    Comparison comparison{json ? (parsed ? Outcome::Both : Outcome::JanssonOnly)
                               : (parsed ? Outcome::TreeOnly : Outcome::Neither),
                          {}};
    if (json && parsed)
        comparison.differences = reading_differences(json, tree.root());
    json_decref(json);
    return comparison;
}

} // namespace document_paths
