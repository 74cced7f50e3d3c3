// The JSON form under allocation failure: every run must yield either NULL,
// only when an allocation failed, or the complete right result, and leave
// nothing allocated. (jansson itself shrugs off a few failed allocations of
// its own bookkeeping, so a failed allocation does not always mean NULL; a
// partial result is never right.) The only stop allowed is the gain box,
// whose failure is fatal by design.
#include <memory>

#include <gtest/gtest.h>
#include <jansson.h>

#include <sorvel/sorvel.h>

#include "document_reader.h"
#include "sweep/alloc_failure.h"
#include "support/owners.h"
#include "unit/device_records.h"

namespace {

using sorvel::test::Devices;
using sorvel::test::Json;

// Two devices, each with an input and an output, two of every level below.
const records::Shape shape{2, 1, 1, 2, 2, 2};

TEST(JsonSweep, WriterFailsCleanlyAtEveryAllocation) {
    Devices devices{records::build_devices(shape)};
    Json expected{parser_devices_to_json(devices.get())};
    ASSERT_NE(expected, nullptr);

    auto runs = sweep::run([&] {
        Json document{parser_devices_to_json(devices.get())};
        if (document == nullptr)
            return sweep::allocation_failed();
        return json_equal(document.get(), expected.get()) != 0;
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs), "");
}

TEST(JsonSweep, ReaderFailsCleanlyAtEveryAllocation) {
    Devices expected{records::build_devices(shape)};
    Json document{parser_devices_to_json(expected.get())};
    ASSERT_NE(document, nullptr);

    auto runs = sweep::run([&] {
        Devices devices{parser_json_to_devices(document.get())};
        if (devices == nullptr)
            return sweep::allocation_failed();
        return records::differences(expected.get(), devices.get()).empty();
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs, {"new_int != NULL"}), "");
}

// What the tools tell of a refusal: a failed allocation is told as such,
// never as a fault of the document.
TEST(JsonSweep, DocumentReaderBlamesMemoryNotTheDocument) {
    Devices expected{records::build_devices(shape)};
    Json document{parser_devices_to_json(expected.get())};
    ASSERT_NE(document, nullptr);

    auto runs = sweep::run([&] {
        sorvel::document::Refusal refusal;
        Devices devices{sorvel::document::read_devices(
            document.get(), sorvel::document::EmptyList::Refused, refusal)};
        if (devices == nullptr)
            return sweep::allocation_failed() &&
                   refusal.fault == sorvel::document::Fault::OutOfMemory;
        return records::differences(expected.get(), devices.get()).empty();
    });
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(sweep::problems(runs, {"new_int != NULL"}), "");
}

} // namespace
