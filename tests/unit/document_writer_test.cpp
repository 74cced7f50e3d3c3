// The document writer's text against json_dumps of its tree, byte for byte,
// indented and compact: over every document the project reads into a device
// list, generated lists, and a table of hard strings and numbers; its
// refusals, which write nothing and are exactly the tree's; its outputs
// failing.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include <sorvel/sorvel.hpp>

#include "src/document/document_writer.h"
#include "support/device_records.h"
#include "support/document_text.h"

namespace {

using sorvel::device_list;
using sorvel::json_document;
using sorvel::document::Layout;
using sorvel::document::WriteFault;

// One record of each kind below one device, which has an input and an output.
device_list one_of_each() { return device_list{records::build_devices({1, 1, 1, 1, 1, 1})}; }

// These shortcuts follow entry 0 at each level and check nothing, so the list needs a first device
// with an input, a connection type, a signaling type and a channel. They return references, so a
// change made through them lands in the list itself.
sorvel_connection &input(sorvel_device **d) { return *d[0]->inputs[0]; }
sorvel_connection_type &type(sorvel_device **d) { return *input(d).connection_types[0]; }
sorvel_signaling_type &signal(sorvel_device **d) { return *type(d).signaling_types[0]; }
sorvel_channel &channel(sorvel_device **d) { return *signal(d).channels[0]; }

// Every string field of one_of_each, by name.
std::vector<std::pair<std::string, std::function<char *&(sorvel_device **)>>> string_fields() {
    // Each accessor spells out its return type as a reference to the pointer. A plain lambda would
    // return a copy of the pointer, and set or clear would then leave the record pointing at freed
    // memory. The names are more than labels: the refusal test compares one of them to leave out a
    // field that may be absent.
    return {
        {"device id", [](auto d) -> char *& { return d[0]->id; }},
        {"device name", [](auto d) -> char *& { return d[0]->name; }},
        {"device object_path", [](auto d) -> char *& { return d[0]->object_path; }},
        {"connection id", [](auto d) -> char *& { return input(d).id; }},
        {"connection name", [](auto d) -> char *& { return input(d).name; }},
        {"connection connection_type_selected",
         [](auto d) -> char *& { return input(d).connection_type_selected; }},
        {"connection object_path", [](auto d) -> char *& { return input(d).object_path; }},
        {"connection parent_path", [](auto d) -> char *& { return input(d).parent_path; }},
        {"connection type id", [](auto d) -> char *& { return type(d).id; }},
        {"connection type signaling_type_selected",
         [](auto d) -> char *& { return type(d).signaling_type_selected; }},
        {"connection type object_path", [](auto d) -> char *& { return type(d).object_path; }},
        {"connection type parent_path", [](auto d) -> char *& { return type(d).parent_path; }},
        {"signaling type id", [](auto d) -> char *& { return signal(d).id; }},
        {"signaling type power_type", [](auto d) -> char *& { return signal(d).power_type; }},
        {"signaling type object_path", [](auto d) -> char *& { return signal(d).object_path; }},
        {"signaling type parent_path", [](auto d) -> char *& { return signal(d).parent_path; }},
        {"channel id", [](auto d) -> char *& { return channel(d).id; }},
        {"channel object_path", [](auto d) -> char *& { return channel(d).object_path; }},
        {"channel parent_path", [](auto d) -> char *& { return channel(d).parent_path; }},
    };
}

// The old string is freed before the field is pointed at the new one, so the list keeps one owned
// string per field. The text passes through c_str(), so it would end at a NUL byte; none of the
// strings used here holds one.
void set(char *&field, const std::string &text) {
    std::free(field);
    field = utils_new_str(text.c_str());
}

std::vector<std::filesystem::path> device_documents() {
    std::vector<std::filesystem::path> files = {std::filesystem::path(SORVEL_FIXTURES_DIR) / "sim" /
                                                "basic.json"};
    // A folder may hold either name, both or none. The order of the entries is unspecified, so
    // nothing may depend on it.
    for (const auto &entry : std::filesystem::directory_iterator(
             std::filesystem::path(SORVEL_FIXTURES_DIR) / "json" / "read"))
        for (const char *name : {"input.json", "expected.json"})
            if (std::filesystem::exists(entry.path() / name))
                files.push_back(entry.path() / name);
    return files;
}

TEST(DocumentText, IsTheTreeDumpedForEveryDocumentTheReaderAccepts) {
    int read = 0;
    for (const std::filesystem::path &file : device_documents()) {
        SCOPED_TRACE(file.string());
        json_error_t error;
        // JSON_DECODE_ANY lets a file whose top value is neither an object nor an array load too.
        // Such a file then reaches the reader, which decides on it, instead of failing the
        // assertion below.
        json_document document{json_load_file(file.c_str(), JSON_DECODE_ANY, &error)};
        ASSERT_TRUE(document) << error.text;
        device_list devices{parser_json_to_devices(document.get())};
        if (!devices)
            continue; // a refused document: the reader's tests hold it
        ++read;
        EXPECT_EQ(document_text::differences(devices.get()), "");
    }
    // Refused documents are skipped, so without this count the test would pass even if the reader
    // refused every file. At least 11 must be accepted.
    EXPECT_GT(read, 10);
}

TEST(DocumentText, IsTheTreeDumpedForGeneratedLists) {
    const records::Shape shapes[] = {
        {0, 0, 0, 0, 0, 0}, // {"devices": []}
        {1, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {1, 0, 1, 1, 0, 0},  {1, 1, 1, 1, 1, 0},
        {1, 1, 1, 1, 1, 1}, {3, 2, 1, 2, 3, 2}, {20, 4, 4, 2, 2, 4}, // beyond the 64 KiB buffer
                                                                     // many times
    };
    for (const records::Shape &shape : shapes) {
        // Devices count in thousands and channels in ones: the shape of all ones is traced as
        // 1001.
        SCOPED_TRACE(shape.devices * 1000 + shape.channels);
        device_list devices{records::build_devices(shape)};
        // The case without devices is an array whose first entry is the ending null. It is not a
        // null list, which write_text refuses as Unwritable.
        if (shape.devices == 0)
            devices.reset(static_cast<sorvel_device **>(std::calloc(1, sizeof(sorvel_device *))));
        EXPECT_EQ(document_text::differences(devices.get()), "");
    }
}

// Replaces array with an empty one, not an absent one.
template <typename Record> void empty(Record **&array, void (*release)(Record *)) {
    // The records go before the array that points to them. An absent array skips the loop, and
    // freeing null does nothing, so both kinds end as an array holding just its null terminator.
    for (Record **entry = array; entry != nullptr && *entry != nullptr; ++entry)
        release(*entry);
    std::free(array);
    array = static_cast<Record **>(std::calloc(1, sizeof(Record *)));
}

// Empty arrays, at each level, are written as absent ones are: [].
TEST(DocumentText, IsTheTreeDumpedForEmptyArraysAtEachLevel) {
    const std::pair<const char *, std::function<void(sorvel_device **)>> cases[] = {
        {"inputs", [](auto d) { empty(d[0]->inputs, sorvel_device_free_connection); }},
        {"outputs", [](auto d) { empty(d[0]->outputs, sorvel_device_free_connection); }},
        {"connection_types",
         [](auto d) { empty(input(d).connection_types, sorvel_device_free_connection_type); }},
        {"signaling_types",
         [](auto d) { empty(type(d).signaling_types, sorvel_device_free_signaling_type); }},
        {"channels", [](auto d) { empty(signal(d).channels, sorvel_device_free_channel); }},
    };
    for (const auto &[name, make_empty] : cases) {
        SCOPED_TRACE(name);
        // Each case needs a fresh list: once a level is emptied, the shortcuts can no longer step
        // through its entry 0.
        device_list devices = one_of_each();
        make_empty(devices.get());
        EXPECT_EQ(document_text::differences(devices.get()), "");
    }
}

TEST(DocumentText, IsTheTreeDumpedForHardStringsAndNumbers) {
    std::string controls;
    // This gathers the 31 control characters from 0x01 to 0x1f. NUL is left out because it would
    // end the C string.
    for (char c = 1; c < 0x20; ++c)
        controls += c;
    std::vector<std::string> strings = {
        "",
        controls,
        "\"",
        "\\",
        "/",
        "\x7f",
        "a\"b\\c/d\te",
        "\xc3\xa9",                                               // U+00E9
        "\xe2\x82\xac",                                           // U+20AC
        "\xf0\x9f\x8e\xb5",                                       // U+1F3B5
        "\xef\xbf\xbe",                                           // U+FFFE
        "\xef\xbf\xbf",                                           // U+FFFF
        "\xe2\x80\xa8",                                           // U+2028
        "\xf4\x8f\xbf\xbf",                                       // U+10FFFF
        std::string(70000, 'x') + "\n" + std::string(70000, '"'), // across the buffer's end
    };
    // Strings are looked at eight bytes at a time: each byte to escape at each
    // place of a word, next to the bytes that sit beside it in value and to
    // non-ASCII ones.
    for (std::size_t place = 0; place < 17; ++place)
        for (const char *special : {"\"", "\\", "\x01", "\x1f"})
            strings.push_back(std::string(place, 'a') + special + " !#[]\xc3\xa9" + special +
                              "\xe2\x82\xac");
    // Each of the 19 fields takes each of the 83 strings in turn: the 15 listed above and 17
    // places times 4 special bytes.
    for (const auto &[name, field] : string_fields())
        for (const std::string &text : strings) {
            // The index comes from the element's address, so text must stay a reference into the
            // vector. Index 15 is the first generated string, a quote at place 0; index 19 is the
            // quote at place 1.
            SCOPED_TRACE(name + ": " + std::to_string(&text - strings.data()));
            device_list devices = one_of_each();
            set(field(devices.get()), text);
            // An empty result from differences is not enough here, since refused lists give it as
            // well. The tree must exist, which shows that the string was accepted.
            json_document tree{sorvel_parse_devices_to_json(devices.get())};
            EXPECT_TRUE(tree);
            EXPECT_EQ(document_text::differences(devices.get()), "");
        }
    for (int32_t gain : {INT32_MIN, INT32_MAX, 0, -1, 1}) {
        SCOPED_TRACE(gain);
        device_list devices = one_of_each();
        *channel(devices.get()).gain = gain;
        EXPECT_EQ(document_text::differences(devices.get()), "");
    }
    // The byte is stored straight into the field's memory, with no conversion to the field's own
    // type, so 2 and 255 stay as they are when the writer reads them.
    for (unsigned char byte : std::initializer_list<unsigned char>{0, 1, 2, 255}) {
        SCOPED_TRACE(byte);
        device_list devices = one_of_each();
        *reinterpret_cast<unsigned char *>(channel(devices.get()).mute) = byte;
        *reinterpret_cast<unsigned char *>(input(devices.get()).enabled) = byte;
        EXPECT_EQ(document_text::differences(devices.get()), "");
    }
}

// What makes a list unwritable, anywhere: both sinks refuse it, and the text
// sink writes nothing and says which refusal it is.
TEST(DocumentText, RefusesWritingNothingExactlyWhereTheTreeIsNull) {
    struct Case {
        std::string name;
        std::function<void(sorvel_device **)> spoil;
        WriteFault fault;
    };
    // Setting the field to null after freeing it marks it as absent and keeps the list's own
    // release from freeing it twice. The auto parameter takes the strings as well as the number
    // and flag pointers.
    auto clear = [](auto &field) {
        std::free(field);
        field = nullptr;
    };
    std::vector<Case> cases = {
        {"device enabled", [&](auto d) { clear(d[0]->enabled); }, WriteFault::Unwritable},
        {"connection enabled", [&](auto d) { clear(input(d).enabled); }, WriteFault::Unwritable},
        {"channel gain", [&](auto d) { clear(channel(d).gain); }, WriteFault::Unwritable},
        {"channel mute", [&](auto d) { clear(channel(d).mute); }, WriteFault::Unwritable},
        {"second device's id", [&](auto d) { clear(d[1]->id); }, WriteFault::Unwritable},
    };
    // The lambdas run after this loop has ended, so field is captured by copy, while clear
    // outlives them and is captured by reference.
    for (const auto &[name, field] : string_fields())
        if (name != "signaling type power_type") // optional
            cases.push_back({name + " absent", [&, field](auto d) { clear(field(d)); },
                             WriteFault::Unwritable});
    // The last two put the bad bytes behind whole words of eight ASCII bytes: FF is at offset 8,
    // and the cut sequence starts at offset 16.
    const std::pair<const char *, std::string> not_utf8[] = {
        {"overlong", "a\xc0\xafz"},
        {"overlong 3-byte", "\xe0\x80\xaf"},
        {"surrogate", "\xed\xa0\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"F5 lead", "\xf5\x80\x80\x80"},
        {"truncated", "ok\xe2\x82"},
        {"lone continuation", "x\x80"},
        {"FF", "\xff"},
        {"truncated 4-byte", "\xf0\x9f\x8e"},
        {"lead before ASCII", "\xc3("},
        {"FF after a word of ASCII", "abcdefgh\xff"},
        {"truncated after words of ASCII", "abcdefghijklmnop\xe2\x82"},
    };
    // power_type is included this time: it may be absent, but when present it must be valid UTF-8.
    for (const auto &[name, field] : string_fields())
        for (const auto &[kind, text] : not_utf8)
            cases.push_back({name + " " + kind, [&, field, text](auto d) { set(field(d), text); },
                             WriteFault::NotUtf8});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two devices are needed because one case spoils d[1]. Its fault comes after a complete,
        // valid first device, and still no text may have been written.
        device_list devices{records::build_devices({2, 1, 1, 1, 1, 1})};
        c.spoil(devices.get());
        // The wrapper releases the tree should one be returned after all, so a failure here does
        // not leak it.
        EXPECT_EQ(json_document{sorvel_parse_devices_to_json(devices.get())}.get(), nullptr);
        EXPECT_EQ(sorvel::document::check_devices(devices.get()), c.fault);
        for (Layout layout : {Layout::Indented, Layout::Compact}) {
            document_text::StringOutput output;
            EXPECT_EQ(sorvel::document::write_text(devices.get(), layout, output), c.fault);
            EXPECT_EQ(output.text, "");
        }
        EXPECT_EQ(document_text::differences(devices.get()), "");
    }
    document_text::StringOutput output;
    EXPECT_EQ(sorvel::document::write_text(nullptr, Layout::Compact, output),
              WriteFault::Unwritable);
    EXPECT_EQ(output.text, "");
}

// An output that refuses a piece, wherever that falls, ends the writing
// with the failure, never with success.
TEST(DocumentText, AnOutputThatFailsIsReported) {
    // The text must be longer than the largest limit below, 200000 bytes, or that output would
    // never refuse and the write would succeed.
    device_list devices{records::build_devices({20, 4, 4, 2, 2, 4})};
    // The limits cover the very first piece, both sides of 64 KiB (65536), and a point past three
    // full buffers, as 3 * 65536 is 196608.
    for (std::size_t refuse_after : {std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                     std::size_t{65536}, std::size_t{200000}}) {
        SCOPED_TRACE(refuse_after);
        document_text::StringOutput output;
        output.refuse_after = refuse_after;
        EXPECT_EQ(sorvel::document::write_text(devices.get(), Layout::Indented, output),
                  WriteFault::OutputFailed);
        EXPECT_LE(output.text.size(), refuse_after);
    }

    // On Linux, /dev/full opens normally but fails each write with ENOSPC, so the error comes from
    // a real descriptor.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    sorvel::document::DescriptorOutput output(full);
    EXPECT_EQ(sorvel::document::write_text(devices.get(), Layout::Compact, output),
              WriteFault::OutputFailed);
    EXPECT_EQ(output.error(), ENOSPC);
    // The test closes the descriptor itself, after the output's last use.
    close(full);
}

} // namespace
