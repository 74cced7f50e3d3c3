// What the sorvelctl tests of each command share: the simulator's basic
// fixture on a private bus, and reading what sorvelctl printed.
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "support/bus_fixture.h"
#include "support/sorvelctl_runner.h"

namespace sorvel::test {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

inline constexpr const char *mic_left = "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left";
inline constexpr const char *mic_left_selector = "dsp/in:mic/analog/balanced/left";

inline json_document parse_json(const std::string &text) {
    json_error_t error;
    json_document document = json_document::parse(text, &error);
    EXPECT_TRUE(document) << error.text << " in: " << text;
    return document;
}

// "PATH INTERFACE.PROPERTY" of every write line that apply, set or --dry-run printed.
inline std::vector<std::string> listed_writes(const std::string &out) {
    std::vector<std::string> writes;
    for (const std::string &line : lines_of(out))
        if (line.rfind("/", 0) == 0)
            writes.push_back(line.substr(0, line.find(':')));
    return writes;
}

class SorvelctlTest : public ::testing::Test {
protected:
    PrivateBus bus;
    Simulator sim{bus, "basic.json"};
    TempDir files;
};

} // namespace sorvel::test
