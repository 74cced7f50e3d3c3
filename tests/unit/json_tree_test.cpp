// The tools' strict parser against jansson, text by text: it refuses every
// text that jansson refuses, and a text it accepts reads into the records, or
// the refusal, that jansson's tree gives. A text it refuses and jansson
// accepts is read by jansson; each case says which of these it is.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/document_paths.h"

namespace {

using document_paths::Outcome;

struct Case {
    // Used as the googletest name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    // A std::string and not a C string, because some texts hold a NUL byte that both parsers have
    // to see.
    std::string text;
    // Says which parser accepts the text as JSON, not whether devices come out of it: {"devices":
    // [1]} is Both, although its record is not an object.
    Outcome outcome;
};

// A document of one device down to one channel; id is the channel's id as
// written, gain its gain, and extra members go at the end of the device.
std::string document(const std::string &id = "\"left\"", const std::string &gain = "-5",
                     const std::string &extra = "") {
    // The arguments are pasted in exactly as given, without quoting or escaping. An id therefore
    // brings its own quotes, and may bring more: the id "left", "id": 1 gives the channel a second
    // id member. In the same way gain can be an array or broken text. extra has to begin with its
    // own comma, since it follows the device's object_path directly.
    return R"({"devices": [{"id": "speaker", "name": "Speaker", "enabled": true, "inputs": [],
  "outputs": [{"id": "line", "name": "Line out", "enabled": false,
    "connection_type_selected": "analog", "connection_types": [{"id": "analog",
      "signaling_type_selected": "stereo", "signaling_types": [{"id": "stereo",
        "power_type": "phantom", "channels": [{"id": )" +
           id + R"(, "gain": )" + gain + R"(, "mute": true,
          "object_path": "/s/line/analog/stereo/left", "parent_path": "/s/line/analog/stereo"}],
        "object_path": "/s/line/analog/stereo", "parent_path": "/s/line/analog"}],
      "object_path": "/s/line/analog", "parent_path": "/s/line"}],
    "object_path": "/s/line", "parent_path": "/s"}],
  "object_path": "/s")" +
           extra + "}]}";
}

// text with the first from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    // Only the first match is changed, so "true" in document() is the enabled of the device and
    // not the mute of the channel. The searched text must occur: otherwise find gives npos and
    // replace throws out_of_range.
    return text.replace(text.find(from), from.size(), to);
}

// id is JSON source, so the escapes in the raw strings of the table reach the parsers undecoded.
std::string with_channel_id(const std::string &id) { return document(id); }
// The id has to be spelled out again because gain is the second parameter; it repeats the default.
std::string with_gain(const std::string &gain) { return document("\"left\"", gain); }
std::string with_member(const std::string &member) {
    // The comma is added here, so callers pass a bare member. It ends up in the device object,
    // where a second object_path is a duplicate, while parent_path is merely a key that devices
    // don't have.
    return document("\"left\"", "-5", ", " + member);
}

std::string nested(int depth) {
    // nested(2) adds "deep": [[]]. The arrays sit inside the top object, the devices array and the
    // device, so the text goes three levels deeper than depth: 63 for nested(60).
    return with_member("\"deep\": " + std::string(depth, '[') + std::string(depth, ']'));
}

// An object of count members "k0".."k<count-1>", the last one named last.
std::string many_keys(int count, const std::string &last) {
    std::string object = "{";
    // Runs count - 1 times, as the last member is added after the loop. many_keys(3, "k0") gives
    // {"k0": 0, "k1": 1, "k0": null}, with k0 repeated.
    for (int i = 0; i < count - 1; ++i)
        object += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // A member always follows the loop, so each comma written there is followed by a key, even
    // when count is 1 and the loop writes nothing.
    return object + "\"" + last + "\": null}";
}

// Texts with a NUL are built with an explicit length, as in the 5 bytes of "a\0b" with its quotes;
// without it they would end at the NUL and test something else. Limits come in pairs:
// 9223372036854775807 is accepted and 9223372036854775808 refused by both, 1e299 is accepted by
// both and 1e300 only by jansson, nesting of 60 passes both and 100 only jansson. When a limit of
// the strict parser moves, the outcomes on both sides of it have to be looked at again.
const Case cases[] = {
    {"plain", document(), Outcome::Both},
    {"surrounding_whitespace", " \t\r\n" + document() + " \t\r\n", Outcome::Both},
    {"short_escapes", with_channel_id(R"("a\"\\\/\b\f\n\r\tz")"), Outcome::Both},
    {"unicode_escapes", with_channel_id(R"("\u00e9\u20AC\u0001")"), Outcome::Both},
    {"surrogate_pair", with_channel_id(R"("\ud83d\ude00")"), Outcome::Both},
    {"raw_utf8", with_channel_id("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\""), Outcome::Both},
    {"escaped_key", replaced(document(), "\"gain\"", R"("g\u0061in")"), Outcome::Both},
    {"lone_high_surrogate", with_channel_id(R"("\ud800")"), Outcome::Neither},
    {"lone_low_surrogate", with_channel_id(R"("\udc00")"), Outcome::Neither},
    {"high_surrogate_then_other", with_channel_id(R"("\ud800\u0041")"), Outcome::Neither},
    {"high_surrogate_then_text", with_channel_id(R"("\ud800a")"), Outcome::Neither},
    {"surrogates_reversed", with_channel_id(R"("\ude00\ud83d")"), Outcome::Neither},
    {"escaped_nul", with_channel_id(R"("a\u0000b")"), Outcome::Neither},
    {"short_unicode_escape", with_channel_id(R"("\u00e")"), Outcome::Neither},
    {"unknown_escape", with_channel_id(R"("\x41")"), Outcome::Neither},
    {"raw_control_character", with_channel_id("\"a\x01\""), Outcome::Neither},
    {"raw_tab_in_string", with_channel_id("\"a\tb\""), Outcome::Neither},
    {"raw_newline_in_string", with_channel_id("\"a\nb\""), Outcome::Neither},
    {"nul_in_string", with_channel_id(std::string("\"a\0b\"", 5)), Outcome::Neither},
    {"utf8_lone_continuation", with_channel_id("\"\x80\""), Outcome::Neither},
    {"utf8_overlong", with_channel_id("\"\xc0\xaf\""), Outcome::Neither},
    {"utf8_surrogate", with_channel_id("\"\xed\xa0\x80\""), Outcome::Neither},
    {"utf8_above_unicode", with_channel_id("\"\xf4\x90\x80\x80\""), Outcome::Neither},
    {"utf8_truncated", with_channel_id("\"\xe2\x82\""), Outcome::Neither},
    {"unterminated_string", "{\"devices\": [\"abc", Outcome::Neither},
    {"duplicate_top_level_key", R"({"devices": [], "devices": []})", Outcome::Neither},
    {"duplicate_key_escaped_equal", with_member(R"("i\u0064": "speaker")"), Outcome::Neither},
    {"duplicate_key_all_escaped", with_member(R"("\u006f\u0062ject_path": "/t")"),
     Outcome::Neither},
    {"keys_sharing_a_prefix", with_member(R"("idx": 1, "i": 2, "": 3)"), Outcome::Both},
    {"many_distinct_keys", with_member("\"x\": " + many_keys(40, "k40")), Outcome::Both},
    {"many_keys_one_repeated", with_member("\"x\": " + many_keys(40, "k7")), Outcome::Neither},
    {"gain_zero", with_gain("0"), Outcome::Both},
    {"gain_negative_zero", with_gain("-0"), Outcome::Both},
    {"gain_32_bit_limits", with_gain("-2147483648"), Outcome::Both},
    {"gain_above_32_bits", with_gain("2147483648"), Outcome::Both},
    {"gain_largest_integer", with_gain("9223372036854775807"), Outcome::Both},
    {"gain_smallest_integer", with_gain("-9223372036854775808"), Outcome::Both},
    {"gain_above_integers", with_gain("9223372036854775808"), Outcome::Neither},
    {"gain_below_integers", with_gain("-9223372036854775809"), Outcome::Neither},
    {"gain_far_above_integers", with_gain("123456789012345678901234567890"), Outcome::Neither},
    {"gain_real_one", with_gain("1.0"), Outcome::Both},
    {"gain_negative_real_zero", with_gain("-0.0"), Outcome::Both},
    {"gain_exponent", with_gain("1e5"), Outcome::Both},
    {"gain_exponent_forms", with_gain("[1E+5, 1e-5, 0e0, -2.5E-3, 1e299]"), Outcome::Both},
    {"real_underflow", with_gain("1e-400"), Outcome::Both},
    {"real_long_with_small_exponent", with_gain(std::string(305, '1') + "e-10"), Outcome::Both},
    {"real_near_overflow", with_gain("1e300"), Outcome::JanssonOnly},
    {"real_overflow", with_gain("1e400"), Outcome::Neither},
    {"real_long_overflow", with_gain(std::string(310, '9') + ".5"), Outcome::Neither},
    {"leading_zero", with_gain("01"), Outcome::Neither},
    {"leading_zero_negative", with_gain("-01"), Outcome::Neither},
    {"leading_plus", with_gain("+1"), Outcome::Neither},
    {"minus_alone", with_gain("-"), Outcome::Neither},
    {"fraction_without_digits", with_gain("1."), Outcome::Neither},
    {"fraction_without_integer", with_gain(".5"), Outcome::Neither},
    {"exponent_without_digits", with_gain("1e"), Outcome::Neither},
    {"exponent_sign_without_digits", with_gain("1e+"), Outcome::Neither},
    {"hexadecimal", with_gain("0x10"), Outcome::Neither},
    {"not_a_number", with_gain("NaN"), Outcome::Neither},
    {"infinity", with_gain("Infinity"), Outcome::Neither},
    {"number_then_letter", with_gain("5x"), Outcome::Neither},
    {"literals_misspelt", with_gain("[tru, True, nulll]"), Outcome::Neither},
    {"literal_at_the_end", "[nul", Outcome::Neither},
    {"trailing_comma_in_array", with_gain("[1, 2,]"), Outcome::Neither},
    {"trailing_comma_in_object", with_member(R"("x": {"a": 1,})"), Outcome::Neither},
    {"leading_comma", with_gain("[, 1]"), Outcome::Neither},
    {"missing_comma", with_gain("[1 2]"), Outcome::Neither},
    {"missing_colon", with_member(R"("x" 1)"), Outcome::Neither},
    {"key_not_a_string", with_member("1: 2"), Outcome::Neither},
    {"single_quotes", with_channel_id("'left'"), Outcome::Neither},
    {"line_comment", "// devices\n" + document(), Outcome::Neither},
    {"block_comment", document() + "/* end */", Outcome::Neither},
    {"byte_order_mark", "\xef\xbb\xbf" + document(), Outcome::Neither},
    {"nul_after_document", document() + std::string(1, '\0'), Outcome::Neither},
    {"nul_between_values", with_gain(std::string("[1,\0 2]", 7)), Outcome::Neither},
    {"form_feed_as_whitespace", with_gain("[1,\f2]"), Outcome::Neither},
    {"no_break_space_as_whitespace", with_gain("[1,\xc2\xa0 2]"), Outcome::Neither},
    {"text_after_document", document() + " x", Outcome::Neither},
    {"two_documents", document() + document(), Outcome::Neither},
    {"empty_text", "", Outcome::Neither},
    {"only_whitespace", " \n", Outcome::Neither},
    {"top_level_string", R"("devices")", Outcome::Neither},
    {"top_level_number", "5", Outcome::Neither},
    {"top_level_true", "true", Outcome::Neither},
    {"top_level_null", "null", Outcome::Neither},
    {"top_level_empty_array", "[]", Outcome::Both},
    {"top_level_empty_object", "{}", Outcome::Both},
    {"top_level_array_of_devices", "[" + document() + "]", Outcome::Both},
    {"unclosed_array", R"({"devices": [)", Outcome::Neither},
    {"unclosed_object", R"({"devices": [])", Outcome::Neither},
    {"mismatched_brackets", R"({"devices": [}])", Outcome::Neither},
    {"devices_empty", R"({"devices": []})", Outcome::Both},
    {"devices_not_an_array", R"({"devices": {"id": "speaker"}})", Outcome::Both},
    {"nested_within_depth", nested(60), Outcome::Both},
    {"nested_beyond_depth", nested(100), Outcome::JanssonOnly},
    {"nested_beyond_jansson", nested(3000), Outcome::Neither},
    {"unknown_keys_of_every_kind",
     with_member(R"("extra": {"a": [1, -2.5e3, {"b": null}, [], {}], "c": "\u00e9",)"
                 R"( "d": true, "e": false}, "parent_path": [0])"),
     Outcome::Both},
    {"duplicate_key_in_a_channel", with_channel_id(R"("left", "id": 1)"), Outcome::Neither},
    {"record_not_an_object", R"({"devices": [1]})", Outcome::Both},
    {"string_where_a_flag_goes", replaced(document(), "true", R"("true")"), Outcome::Both},
};

// One test per entry of cases, so a disagreement is reported under the name of its text.
class TreeCase : public testing::TestWithParam<Case> {};

TEST_P(TreeCase, AgreesWithJansson) {
    // compare runs the text through both parsers and returns two findings: who accepted it, and
    // how the results differ.
    document_paths::Comparison comparison = document_paths::compare(GetParam().text);
    // Checked apart from the differences, because two parsers can agree on the result while the
    // strict one has left a text to jansson that it should take itself, or the other way round.
    EXPECT_EQ(comparison.outcome, GetParam().outcome);
    // Must be empty whatever the outcome, also for a text that only jansson accepts.
    EXPECT_EQ(comparison.differences, "");
}

// Each case is named after its name field, so a single text can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Texts, TreeCase, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &test) { return test.param.name; });

// Every document the reader's and the simulator's tests read.
std::vector<std::filesystem::path> fixtures() {
    // SORVEL_FIXTURES_DIR is a macro set by the build, so the tests find the files whatever
    // directory they run from.
    const std::filesystem::path root(SORVEL_FIXTURES_DIR);
    std::vector<std::filesystem::path> files;
    // Cases whose read must fail are included, since both parsers have to agree on them as well.
    // Each entry here is taken to be a case directory with an input.json.
    for (const auto &entry : std::filesystem::directory_iterator(root / "json" / "read"))
        files.push_back(entry.path() / "input.json");
    // Only .json files directly in this directory are taken; other files beside them are skipped
    // and subdirectories are not searched.
    for (const auto &entry : std::filesystem::directory_iterator(root / "sim"))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    // Directory order is not fixed, so without sorting the failures could come in a different
    // order on each machine.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(TreeFixtures, ReadAsJanssonReadsThem) {
    std::vector<std::filesystem::path> files = fixtures();
    // With no files the loop below would check nothing and the test would pass, so an empty list
    // has to fail here.
    ASSERT_FALSE(files.empty());
    for (const std::filesystem::path &file : files) {
        // Binary mode keeps line endings as they are in the file, so that the parsers get its
        // exact bytes.
        std::ifstream stream(file, std::ios::binary);
        // Fatal, so a file that can't be opened ends the test here and is not compared as an empty
        // text.
        ASSERT_TRUE(stream) << file;
        std::stringstream text;
        // Copies the whole stream at once, whitespace included. An empty file simply leaves the
        // text empty.
        text << stream.rdbuf();
        // Of the outcomes, JanssonOnly is the one that fails below: a fixture has to stay within
        // the limits of the strict parser, such as its nesting depth.
        document_paths::Comparison comparison = document_paths::compare(text.str());
        // A fixture whose top level is no object or array is refused by both.
        EXPECT_TRUE(comparison.outcome == Outcome::Both || comparison.outcome == Outcome::Neither)
            << file;
        // Not fatal, so the remaining files are still compared after a mismatch.
        EXPECT_EQ(comparison.differences, "") << file;
    }
}

} // namespace
