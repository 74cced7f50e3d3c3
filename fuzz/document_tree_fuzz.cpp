// Feeds arbitrary text to the tools' strict parser and to jansson: the
// parser must refuse whatever jansson refuses, and what it accepts must read
// into the records, or the refusal, that jansson's tree reads into.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/document_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    document_paths::Comparison comparison = document_paths::compare(text);
    if (comparison.outcome == document_paths::Outcome::TreeOnly) {
        std::fprintf(stderr, "the tree accepts a text that jansson refuses\n");
        std::abort();
    }
    if (!comparison.differences.empty()) {
        std::fprintf(stderr, "the tree reads differently:\n%s", comparison.differences.c_str());
        std::abort();
    }
    return 0;
}
