// sorvelctl show and caps against sorvel-sim: the documents they print.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

#include "tools/sorvelctl_fixture.h"

namespace sorvel::test {
namespace {

TEST_F(SorvelctlTest, ShowPrintsTheLibrarysDocumentIndentedOrOnOneLine) {
    device_list devices = device_list::read();
    ASSERT_TRUE(devices);
    json_document expected = devices.to_json();

    Outcome pretty = run({"show"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_EQ(pretty.out, expected.dump(JSON_INDENT(2)) + "\n");
    EXPECT_EQ(pretty.err, "");

    Outcome compact = run({"show", "--compact"});
    ASSERT_EQ(compact.status, 0) << compact.err;
    EXPECT_EQ(compact.out, expected.dump(JSON_COMPACT) + "\n");
}

// The document is written as it is made: an output that refuses it ends the
// command with the one message, not with a part written and success.
TEST_F(SorvelctlTest, ADocumentStandardOutputRefusesFailsTheCommand) {
    const std::vector<std::vector<std::string>> commands = {
        {"show"}, {"show", "--compact"}, {"store", "-"}};
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command.back());
        Outcome full = run(command, "", {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "sorvelctl: cannot write to standard output\n");
    }
}

TEST_F(SorvelctlTest, CapsPrintsTheShapeTheSimulatorReads) {
    json_error_t error;
    json_document fixture = json_document::load_file(SORVEL_FIXTURES_DIR "/sim/basic.json", &error);
    ASSERT_TRUE(fixture) << error.text;
    json_t *capabilities = json_object_get(fixture.get(), "capabilities");
    ASSERT_TRUE(json_is_array(capabilities));

    Outcome result = run({"caps"});
    ASSERT_EQ(result.status, 0) << result.err;
    json_document printed = parse_json(result.out);
    EXPECT_TRUE(json_equal(printed.get(), capabilities)) << result.out;

    Outcome compact = run({"caps", "--compact"});
    EXPECT_EQ(lines_of(compact.out).size(), 1u);
}

} // namespace
} // namespace sorvel::test
