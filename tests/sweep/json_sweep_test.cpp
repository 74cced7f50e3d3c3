// The JSON form under allocation failure: every run must yield either NULL,
// only when an allocation failed, or the complete right result, and leave
// nothing allocated. (jansson itself shrugs off a few failed allocations of
// its own bookkeeping, so a failed allocation does not always mean NULL; a
// partial result is never right.) The only stop allowed is the gain box,
// whose failure is fatal by design.

#include <gtest/gtest.h>
#include <jansson.h>

#include <sorvel/sorvel.hpp>

#include "src/document/document_reader.h"
#include "src/document/json_tree.h"
#include "src/document/packed_devices.h"
#include "tools/common/json_file.h"
#include "sweep/alloc_failure.h"
#include "support/device_records.h"

namespace {

using sorvel::device_list;
using sorvel::json_document;

// Two devices, each with an input and an output, two of every level below.
const records::Shape shape{2, 1, 1, 2, 2, 2};

// Inside a sweep call: whether the document reader reads document (jansson's
// tree or the strict parser's) into expected, or fails only as memory ran
// short, saying so.
template <typename Document> bool reads_into(Document document, sorvel_device **expected) {
    sorvel::document::Refusal refusal;
    device_list devices{
        sorvel::document::read_devices(document, sorvel::document::EmptyList::Refused, refusal)};
    if (!devices)
        return sweep::allocation_failed() && refusal.fault == sorvel::document::Fault::OutOfMemory;
    return records::differences(expected, devices.get()).empty();
}

TEST(JsonSweep, WriterFailsCleanlyAtEveryAllocation) {
    device_list devices{records::build_devices(shape)};
    json_document expected{parser_devices_to_json(devices.get())};
    ASSERT_NE(expected.get(), nullptr);

    auto runs = sweep::run([&] {
        json_document document{parser_devices_to_json(devices.get())};
        if (document.get() == nullptr)
            return sweep::allocation_failed();
        return json_equal(document.get(), expected.get()) != 0;
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs), "");
}

TEST(JsonSweep, ReaderFailsCleanlyAtEveryAllocation) {
    device_list expected{records::build_devices(shape)};
    json_document document{parser_devices_to_json(expected.get())};
    ASSERT_NE(document.get(), nullptr);

    auto runs = sweep::run([&] {
        device_list devices{parser_json_to_devices(document.get())};
        if (devices.get() == nullptr)
            return sweep::allocation_failed();
        return records::differences(expected.get(), devices.get()).empty();
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs, {"new_int != NULL"}), "");
}

// What the tools tell of a refusal: a failed allocation is told as such,
// never as a fault of the document.
TEST(JsonSweep, DocumentReaderBlamesMemoryNotTheDocument) {
    device_list expected{records::build_devices(shape)};
    json_document document{parser_devices_to_json(expected.get())};
    ASSERT_NE(document.get(), nullptr);

    auto runs = sweep::run([&] { return reads_into(document.get(), expected.get()); });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs, {"new_int != NULL"}), "");
}

// A failed allocation of jansson's parse is told as memory run short, never
// as a fault of the text, and the tree it then returns is not trusted: its
// lexer drops a character it cannot store, and a long number comes out
// another. (A string would do the same, but jansson's own assertion then
// stops the process as it reads the string again.)
TEST(JsonSweep, JanssonParseBlamesMemoryNotTheText) {
    const std::string text = "[-6, 3.25, [true, false, null], "
                             "1234567890123456789012345678901234567890123456789.5]";
    json_error_t error;
    json_document expected{json_loadb(text.data(), text.size(), 0, &error)};
    ASSERT_NE(expected.get(), nullptr) << error.text;

    auto runs = sweep::run([&] {
        tools::JsonProblem problem;
        json_document parsed{tools::parse_json_document(text, problem)};
        if (!parsed)
            return sweep::allocation_failed() && problem.kind == tools::JsonProblem::OutOfMemory;
        return json_equal(parsed.get(), expected.get()) != 0;
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs), "");
}

// sorvelctl's strict parser never fails for want of memory: it refuses, and
// jansson decides, as for any text it refuses.
TEST(JsonSweep, StrictParserRefusesWhenMemoryRunsShort) {
    device_list expected{records::build_devices(shape)};
    json_document document{parser_devices_to_json(expected.get())};
    ASSERT_NE(document.get(), nullptr);
    char *dumped = json_dumps(document.get(), JSON_INDENT(2));
    ASSERT_NE(dumped, nullptr);
    const std::string text = dumped;
    free(dumped);

    auto runs = sweep::run([&] {
        std::string parsed;
        {
            sweep::Unswept setup;
            parsed = text;
        }
        sorvel::document::JsonTree tree;
        if (!tree.parse(parsed))
            return sweep::allocation_failed() && parsed == text;
        return reads_into(tree.root(), expected.get());
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs, {"new_int != NULL"}), "");
}

// A document read device by device into the packed form unpacks into the
// records the reader makes of it (every field, a power type absent or not),
// or, when memory runs short on the way, tells so and leaves nothing behind.
TEST(JsonSweep, PackedReadingUnpacksIntoTheReadersRecords) {
    using sorvel::document::Paths;
    device_list built{records::build_devices(shape)};
    json_document document{parser_devices_to_json(built.get())};
    ASSERT_NE(document.get(), nullptr);
    char *dumped = json_dumps(document.get(), JSON_COMPACT);
    ASSERT_NE(dumped, nullptr);
    std::string text = dumped;
    free(dumped);
    sorvel::document::JsonTree tree;
    ASSERT_TRUE(tree.parse(text));
    sorvel::document::Refusal refusal;
    device_list expected{sorvel::document::read_devices(
        tree.root(), sorvel::document::EmptyList::Refused, refusal, Paths::Checked)};
    ASSERT_NE(expected.get(), nullptr);

    auto runs = sweep::run([&] {
        sorvel::document::PackedDevices packed;
        sorvel::document::Refusal refused;
        if (!sorvel::document::read_each_device(tree.root(), refused, packed))
            return sweep::allocation_failed() &&
                   refused.fault == sorvel::document::Fault::OutOfMemory;
        device_list devices{packed.unpack()};
        if (!devices)
            return sweep::allocation_failed();
        return records::differences(expected.get(), devices.get()).empty();
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs, {"new_int != NULL"}), "");
}

} // namespace
