// The document writer's two sinks held against each other: the text it
// writes must be json_dumps of the tree it builds, byte for byte, and it must
// refuse, writing nothing, exactly the lists whose tree is NULL. For the
// writer's tests and the fuzzer.
#pragma once

#include <cstdlib>
#include <string>

#include <jansson.h>

#include <sorvel/sorvel.h>

#include "src/document/document_writer.h"

namespace document_text {

// Keeps all it takes; with refuse_after set, refuses the piece that would
// take it beyond that many bytes.
class StringOutput final : public sorvel::document::Output {
public:
    std::string text;
    std::size_t refuse_after = std::string::npos;

    bool write(const char *bytes, std::size_t size) noexcept override {
        if (size > refuse_after - text.size())
            return false;
        text.append(bytes, size);
        return true;
    }
};

inline std::string dumped(const json_t *tree, std::size_t flags) {
    char *text = json_dumps(tree, flags);
    std::string result = text != nullptr ? text : "(json_dumps failed)";
    std::free(text);
    return result;
}

// What differs between the two sinks for devices, for both layouts; empty
// when they agree.
inline std::string differences(sorvel_device *const *devices) {
    using sorvel::document::Layout;
    using sorvel::document::WriteFault;
    json_t *tree = sorvel_parse_devices_to_json(const_cast<sorvel_device **>(devices));
    std::string found;
    const std::pair<Layout, std::size_t> layouts[] = {{Layout::Indented, JSON_INDENT(2)},
                                                      {Layout::Compact, JSON_COMPACT}};
    for (const auto &[layout, flags] : layouts) {
        const std::string name = layout == Layout::Indented ? "indented" : "compact";
        StringOutput output;
        WriteFault fault = sorvel::document::write_text(devices, layout, output);
        if (tree == nullptr) {
            if (fault == WriteFault::None)
                found += name + ": written where the tree is NULL\n";
            else if (!output.text.empty())
                found += name + ": refused after writing " + std::to_string(output.text.size()) +
                         " bytes\n";
        } else if (fault != WriteFault::None) {
            found += name + ": refused where the tree was built\n";
        } else if (std::string expected = dumped(tree, flags); output.text != expected) {
            std::size_t at = 0;
            while (at < expected.size() && at < output.text.size() &&
                   expected[at] == output.text[at])
                ++at;
            found += name + ": differs from json_dumps at byte " + std::to_string(at) +
                     ": expected \"" + expected.substr(at, 40) + "\", got \"" +
                     output.text.substr(at, 40) + "\"\n";
        }
    }
    json_decref(tree);
    return found;
}

} // namespace document_text
