// The JSON form: the writer's document and its failures, the reader and the
// reasons of its refusals against the cases in fixtures/json/read, and the
// round trip through text.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include <sorvel/sorvel.hpp>

#include "src/document/document_reader.h"
#include "support/device_records.h"

namespace {

using sorvel::device_list;
using sorvel::json_document;

// The document as text, keys in the order they were inserted.
std::string compact(const json_t *json) {
    // A failed conversion gets a text that no JSON document can have, so a test can compare it
    // like any other result and a mismatch shows what came out instead.
    if (json == nullptr)
        return "(no document)";
    // JSON_ENCODE_ANY is needed because load() lets through a top level that is neither object nor
    // array, which json_dumps refuses without it. The text returned is malloc'd and belongs to the
    // caller.
    char *text = json_dumps(json, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
    // The copy has to be made before the free on the next line.
    std::string result = text;
    std::free(text);
    return result;
}

// Appending to a null array starts a new one, so the result holds this one record. The cast is
// needed because the helper works on void pointers.
template <typename Record> Record **one(Record *record) {
    return reinterpret_cast<Record **>(utils_ptr_array_append(nullptr, record));
}

// The array from one() goes straight into a second append and only the final pointer is kept.
// Order matters: first is written before second, which is why sample_document has stereo before
// mono and speaker before mic.
template <typename Record> Record **two(Record *first, Record *second) {
    return reinterpret_cast<Record **>(
        utils_ptr_array_append(reinterpret_cast<void **>(one(first)), second));
}

// Works for any record with both path fields and returns it, so that it can wrap a constructor
// call inside a larger expression. Devices are written without a parent_path, so theirs is set
// directly.
template <typename Record>
Record *with_paths(Record *record, const char *object_path, const char *parent_path) {
    record->object_path = utils_new_str(object_path);
    record->parent_path = utils_new_str(parent_path);
    return record;
}

// Two devices: the first with absent inputs, an output whose second connection
// type has no signaling types, a signaling type without power type or channels,
// a negative gain and a mute box holding the byte 2; the second with empty
// (not absent) arrays.
device_list sample_devices() {
    // The tree is built from the leaf up, because each constructor takes the finished array of its
    // children: left, stereo, analog, line, speaker. Each parent_path has to repeat the
    // object_path of the record that will hold it. The byte 2 is stored through unsigned char,
    // since a store through a bool would turn it into 1.
    sorvel_channel *left = with_paths(sorvel_device_new_channel("left", -5, true),
                                      "/s/line/analog/stereo/left", "/s/line/analog/stereo");
    *reinterpret_cast<unsigned char *>(left->mute) = 2;
    sorvel_signaling_type *stereo =
        with_paths(sorvel_device_new_signaling_type("stereo", "phantom", one(left)),
                   "/s/line/analog/stereo", "/s/line/analog");
    // The two nulls are written differently: the absent power_type leaves its key out of the
    // document, while the absent channels become an empty array.
    sorvel_signaling_type *mono =
        with_paths(sorvel_device_new_signaling_type("mono", nullptr, nullptr),
                   "/s/line/analog/mono", "/s/line/analog");
    sorvel_connection_type *analog =
        with_paths(sorvel_device_new_connection_type("analog", "stereo", two(stereo, mono)),
                   "/s/line/analog", "/s/line");
    // No signaling types at all: still written as "signaling_types":[].
    sorvel_connection_type *digital =
        with_paths(sorvel_device_new_connection_type("digital", "spdif", nullptr),
                   "/s/line/digital", "/s/line");
    sorvel_connection *line = with_paths(
        sorvel_device_new_connection("line", "Line out", false, "analog", two(analog, digital)),
        "/s/line", "/s");
    // The null inputs come out as "inputs":[], the same text as the allocated but empty inputs of
    // mic.
    sorvel_device *speaker =
        sorvel_device_new_device("speaker", "Speaker", true, nullptr, one(line));
    speaker->object_path = utils_new_str("/s");

    // One zeroed pointer is an array that holds nothing but its terminator. Each call allocates a
    // new block, so inputs and outputs of mic don't share one that would then be freed twice.
    auto empty = [] {
        return static_cast<sorvel_connection **>(std::calloc(1, sizeof(sorvel_connection *)));
    };
    sorvel_device *mic = sorvel_device_new_device("mic", "Microphone", false, empty(), empty());
    mic->object_path = utils_new_str("/m");
    // The device_list owns the whole tree from here on, so callers may free single fields only if
    // they also set them to null.
    return device_list{two(speaker, mic)};
}

// Expected text for sample_devices, compared byte by byte, so key order counts: a record's own
// fields, then its children, then object_path and parent_path. The mute byte 2 appears as plain
// true.
const char *const sample_document =
    R"({"devices":[{"id":"speaker","name":"Speaker","enabled":true,"inputs":[],"outputs":[)"
    R"({"id":"line","name":"Line out","enabled":false,"connection_type_selected":"analog","connection_types":[)"
    R"({"id":"analog","signaling_type_selected":"stereo","signaling_types":[)"
    R"({"id":"stereo","power_type":"phantom","channels":[)"
    R"({"id":"left","gain":-5,"mute":true,"object_path":"/s/line/analog/stereo/left",)"
    R"("parent_path":"/s/line/analog/stereo"}],"object_path":"/s/line/analog/stereo","parent_path":"/s/line/analog"},)"
    R"({"id":"mono","channels":[],"object_path":"/s/line/analog/mono","parent_path":"/s/line/analog"}],)"
    R"("object_path":"/s/line/analog","parent_path":"/s/line"},)"
    R"({"id":"digital","signaling_type_selected":"spdif","signaling_types":[],"object_path":"/s/line/digital",)"
    R"("parent_path":"/s/line"}],"object_path":"/s/line","parent_path":"/s"}],"object_path":"/s"},)"
    R"({"id":"mic","name":"Microphone","enabled":false,"inputs":[],"outputs":[],"object_path":"/m"}]})";

TEST(JsonWriter, WritesEveryRecordWithKeysInOrder) {
    device_list devices = sample_devices();
    json_document document{parser_devices_to_json(devices.get())};
    devices.reset(); // the document shares nothing with the list
    // The text is made only now that the list is gone, so a string still borrowed from it would be
    // read from freed memory and show up under the sanitizer.
    EXPECT_EQ(compact(document.get()), sample_document);
}

TEST(JsonWriter, ExportedNameGivesTheSameDocument) {
    device_list devices = sample_devices();
    // The exported function must give exactly the text that the internal one gives for the same
    // list.
    json_document document{sorvel_parse_devices_to_json(devices.get())};
    EXPECT_EQ(compact(document.get()), sample_document);
}

TEST(JsonWriter, NullListYieldsNullAndEmptyListAnEmptyDevicesArray) {
    // No list and a list without devices are different inputs: the first gives no document, the
    // second a document with an empty array.
    EXPECT_EQ(parser_devices_to_json(nullptr), nullptr);
    device_list empty{static_cast<sorvel_device **>(std::calloc(1, sizeof(sorvel_device *)))};
    json_document document{parser_devices_to_json(empty.get())};
    EXPECT_EQ(compact(document.get()), R"({"devices":[]})");
}

// Takes the pointer by reference, so the record's own field becomes null. Null is what absent
// means here, and it also keeps the list from freeing the same block again when it is released.
template <typename Field> void clear(Field *&field) {
    std::free(field);
    field = nullptr;
}

// These four accessors follow the first child at each level and check nothing, so they fit only a
// list shaped like sample_devices, whose first device has an output with a full branch down to one
// channel.
sorvel_connection &line(sorvel_device **d) { return *d[0]->outputs[0]; }
sorvel_connection_type &analog(sorvel_device **d) { return *line(d).connection_types[0]; }
sorvel_signaling_type &stereo(sorvel_device **d) { return *analog(d).signaling_types[0]; }
sorvel_channel &left(sorvel_device **d) { return *stereo(d).channels[0]; }

// Any required field left absent, anywhere, makes the whole conversion fail;
// the sanitizer's leak check shows that nothing built for it is left.
TEST(JsonWriter, AbsentRequiredFieldYieldsNull) {
    // Each entry removes one field from a fresh list. gain, mute and enabled are boxed, so absent
    // differs from zero or false. power_type is not in the table because mono already lacks it
    // without failing. The entry for the last device makes the conversion fail after the first
    // device has been converted.
    const std::vector<std::pair<const char *, std::function<void(sorvel_device **)>>> cases = {
        {"device id", [](auto d) { clear(d[0]->id); }},
        {"device name", [](auto d) { clear(d[0]->name); }},
        {"device enabled", [](auto d) { clear(d[0]->enabled); }},
        {"device object_path", [](auto d) { clear(d[0]->object_path); }},
        {"last device object_path", [](auto d) { clear(d[1]->object_path); }},
        {"connection id", [](auto d) { clear(line(d).id); }},
        {"connection name", [](auto d) { clear(line(d).name); }},
        {"connection enabled", [](auto d) { clear(line(d).enabled); }},
        {"connection connection_type_selected",
         [](auto d) { clear(line(d).connection_type_selected); }},
        {"connection object_path", [](auto d) { clear(line(d).object_path); }},
        {"connection parent_path", [](auto d) { clear(line(d).parent_path); }},
        {"connection type id", [](auto d) { clear(analog(d).id); }},
        {"connection type signaling_type_selected",
         [](auto d) { clear(analog(d).signaling_type_selected); }},
        {"connection type object_path", [](auto d) { clear(analog(d).object_path); }},
        {"connection type parent_path", [](auto d) { clear(analog(d).parent_path); }},
        {"signaling type id", [](auto d) { clear(stereo(d).id); }},
        {"signaling type object_path", [](auto d) { clear(stereo(d).object_path); }},
        {"signaling type parent_path", [](auto d) { clear(stereo(d).parent_path); }},
        {"channel id", [](auto d) { clear(left(d).id); }},
        {"channel gain", [](auto d) { clear(left(d).gain); }},
        {"channel mute", [](auto d) { clear(left(d).mute); }},
        {"channel object_path", [](auto d) { clear(left(d).object_path); }},
        {"channel parent_path", [](auto d) { clear(left(d).parent_path); }},
    };
    for (const auto &[field, remove] : cases) {
        SCOPED_TRACE(field);
        // Built anew for each case, so that a field removed by one case is not also missing in the
        // next.
        device_list devices = sample_devices();
        remove(devices.get());
        json_document document{parser_devices_to_json(devices.get())};
        EXPECT_EQ(compact(document.get()), "(no document)");
    }
}

TEST(JsonReader, NullValueYieldsNull) {
    EXPECT_EQ(parser_json_to_devices(nullptr), nullptr);
    EXPECT_EQ(sorvel_parse_json_to_devices(nullptr), nullptr);
}

// Device list -> document -> text -> document -> device list gives back every
// field; the list read stays intact once the document it came from is gone.
TEST(JsonRoundTrip, GivesBackEveryFieldThroughText) {
    // The first list brings absent fields and empty arrays, the second is a regular generated one
    // with several records.
    std::vector<device_list> lists;
    lists.push_back(sample_devices());
    lists.push_back(device_list{records::build_devices({3, 2, 1, 2, 3, 2})});
    for (const device_list &original : lists) {
        // Declared outside the inner block so that it outlives the document it was made from; the
        // text is all that is carried over to the reading half.
        std::string text;
        {
            json_document document{sorvel_parse_devices_to_json(original.get())};
            ASSERT_NE(document.get(), nullptr);
            text = compact(document.get());
        }
        json_error_t error;
        // With no flags jansson accepts only an object or array at the top level, which the
        // writer's document is. The error is filled in on failure and printed by the assertion
        // below.
        json_document parsed{json_loads(text.c_str(), 0, &error)};
        ASSERT_NE(parsed.get(), nullptr) << error.text;
        device_list read{sorvel_parse_json_to_devices(parsed.get())};
        parsed.reset();
        ASSERT_NE(read.get(), nullptr);
        // differences gives an empty string when the lists agree, so on failure the message itself
        // tells what differs.
        EXPECT_EQ(records::differences(original.get(), read.get()), "");
    }
}

// fixtures/json/read/<case>/input.json is read; the case holds expected.json,
// the document written back from what was read, or a file "fails" when the
// read must yield NULL, holding the line that says why and where.
const std::filesystem::path read_cases_dir =
    std::filesystem::path(SORVEL_FIXTURES_DIR) / "json" / "read";

std::vector<std::string> read_cases() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(read_cases_dir))
        if (entry.is_directory())
            names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no fixed order; sorting keeps the order of the tests the
    // same everywhere.
    std::sort(names.begin(), names.end());
    return names;
}

json_document load(const std::filesystem::path &file) {
    json_error_t error;
    // JSON_DECODE_ANY lets a fixture be a bare number or string, so that the refusal comes from
    // the reader under test and not from jansson.
    json_document json{json_load_file(file.c_str(), JSON_DECODE_ANY, &error)};
    // Not fatal, as a function returning a value can't use ASSERT: the null document is still
    // returned, and the caller has to check it.
    EXPECT_NE(json.get(), nullptr) << file << ": " << error.text;
    return json;
}

// The parameter is the name of a directory under read_cases_dir.
class JsonReadCase : public testing::TestWithParam<std::string> {};

TEST_P(JsonReadCase, ReadsAsExpected) {
    const std::filesystem::path dir = read_cases_dir / GetParam();
    json_document input = load(dir / "input.json");
    ASSERT_NE(input.get(), nullptr);
    device_list devices{parser_json_to_devices(input.get())};
    if (std::filesystem::exists(dir / "fails")) {
        EXPECT_EQ(devices.get(), nullptr);
        std::string reason;
        // Only the first line is taken, without its newline, so the file may end in one.
        std::getline(std::ifstream(dir / "fails"), reason);
        sorvel::document::Refusal refusal;
        // The first read can only say NULL. The same input is read again through the function that
        // fills in a Refusal, so that the reason can be compared too.
        device_list refused{sorvel::document::read_devices(
            input.get(), sorvel::document::EmptyList::Refused, refusal)};
        EXPECT_EQ(refused.get(), nullptr);
        EXPECT_EQ(refusal.text(), reason);
        // A refused case has no document to write back, so expected.json is not looked for.
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "expected.json"))
        << dir << " holds neither expected.json nor fails";
    json_document expected = load(dir / "expected.json");
    // Checked after expected.json is known to exist, so a case directory with neither file is
    // reported as that and not as a failed read.
    ASSERT_NE(devices.get(), nullptr);
    json_document written{parser_devices_to_json(devices.get())};
    // Both sides go through compact, so layout and whitespace in expected.json don't matter, but
    // its keys must stand in the writer's order. The input may order its keys differently.
    EXPECT_EQ(compact(written.get()), compact(expected.get()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JsonReadCase, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<std::string> &test) {
                             // The directory name becomes the test name. googletest takes only
                             // letters, digits and underscores there, and no name twice, so case
                             // directories must be named that way.
                             return test.param;
                         });

} // namespace
