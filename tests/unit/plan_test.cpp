// The settings planner on its own: the steps it yields for a wanted list
// against a current one, in their order, and where it stops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "src/write_pass/write_pass.h"
#include "support/device_records.h"

namespace {

using sorvel::plan::Outcome;

// device0 with one input (in0) and one output (out1), each with one
// connection type of two signaling types of two channels.
const records::Shape shape{1, 1, 1, 1, 2, 2};
// Object path that build_devices gives the first signaling type of the input. Expected steps
// append the channel to it, as in signal0 + "/channel1".
constexpr const char *signal0 = "/com/velk/Sorvel/device0/in0/type0/signal0";

std::string shown(const sorvel::plan::Value &value) {
    // type tells which of i, b and s holds the value, so only that member is read. A boolean is
    // printed as its byte, which keeps 2 and 1 apart where both would read true.
    switch (value.type) {
    case sorvel::plan::Type::Int32:
        return std::to_string(value.i);
    case sorvel::plan::Type::Boolean:
        return "byte " + std::to_string(value.b);
    case sorvel::plan::Type::String:
        break;
    }
    // Strings are quoted, so the text "5" can't be mistaken for the number 5 in an expected step.
    return '"' + std::string(value.s) + '"';
}

// Every step as a line; write_budget writes succeed, the next one fails.
class Recorder final : public sorvel::plan::Sink {
public:
    explicit Recorder(int write_budget) : write_budget_(write_budget) {}

    std::vector<std::string> steps;

    bool write(const sorvel::plan::Write &step) override {
        // Recorded before the result is decided, so the write that fails is in the list as well.
        steps.push_back(std::string(step.object_path) + " " + step.interface + "." + step.property +
                        " " + shown(step.current) + " -> " + shown(step.wanted));
        // The old value is tested and then lowered: a budget of 0 fails the first write, a budget
        // of 1 lets one through and fails the second. Past zero it stays negative, so later writes
        // would fail too.
        return write_budget_-- > 0;
    }
    void missing(const sorvel::plan::Missing &step) override {
        // A missing record may have no id, and a std::string can't be made from a null pointer. A
        // missing step uses up none of the budget.
        steps.push_back(std::string("missing ") + step.kind + " " + (step.id ? step.id : "NULL"));
    }

private:
    int write_budget_;
};

// Both helpers go through the first input and its first connection type, so s and c match the
// path: channel(wanted, 0, 1) is signal0/channel1. Output records have to be reached by hand.
sorvel_signaling_type &signaling(sorvel_device **devices, int s) {
    return *devices[0]->inputs[0]->connection_types[0]->signaling_types[s];
}
sorvel_channel &channel(sorvel_device **devices, int s, int c) {
    return *signaling(devices, s).channels[c];
}
void replace(char *&field, const char *text) {
    // The old string is freed first, so text must not point into the field being replaced. A null
    // text leaves the field absent.
    free(field);
    field = text ? utils_new_str(text) : nullptr;
}

struct PlanCase {
    const char *name;
    // Gets both lists, which are equal before the call, so each expected step comes from what it
    // changes.
    std::function<void(sorvel_device **wanted, sorvel_device **current)> change;
    Outcome outcome;
    std::vector<std::string> steps;
    // More than any case here writes, so writes succeed unless a case sets its own budget.
    int write_budget = 100;
};

// googletest finds this by its name and argument types; without it a failing case would be printed
// as raw bytes.
void PrintTo(const PlanCase &test, std::ostream *out) { *out << test.name; }

class Planner : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planner, YieldsTheStepsInOrderAndStopsWhereItMust) {
    const PlanCase &test = GetParam();
    // Two separate builds of one shape: same contents but no shared memory, so a change to one
    // list doesn't touch the other.
    sorvel::device_list wanted{records::build_devices(shape)};
    sorvel::device_list current{records::build_devices(shape)};
    test.change(wanted.get(), current.get());
    Recorder recorder(test.write_budget);
    EXPECT_EQ(sorvel::plan::walk(wanted.get(), current.get(), recorder), test.outcome);
    // Compares the whole list, so an extra step or a different order fails as much as a missing
    // one.
    EXPECT_EQ(recorder.steps, test.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, Planner,
    ::testing::Values(
        PlanCase{"SameListsGiveNoStep",
                 [](sorvel_device **, sorvel_device **) {},
                 Outcome::Complete,
                 {}},
        // Children before their parent, gain before mute, the device last.
        PlanCase{"ChangesComeChildrenFirst",
                 [](sorvel_device **wanted, sorvel_device **) {
                     // The changes are made from the device down, the reverse of the expected
                     // steps, so their order can only come from the walk. The values left of each
                     // arrow are the ones build_devices puts in.
                     replace(wanted[0]->name, "Studio");
                     replace(signaling(wanted, 0).power_type, "none");
                     *channel(wanted, 0, 1).mute = true;
                     *channel(wanted, 0, 0).gain = 5;
                 },
                 Outcome::Complete,
                 {std::string(signal0) + "/channel0 com.velk.AudioChannel.Gain -63 -> 5",
                  std::string(signal0) + "/channel1 com.velk.AudioChannel.Mute byte 2 -> byte 1",
                  std::string(signal0) + " com.velk.AudioPower.PowerType \"phantom\" -> \"none\"",
                  "/com/velk/Sorvel/device0 com.velk.AudioDevice.Name \"Device device0\" -> "
                  "\"Studio\""}},
        // A boolean is compared by its byte: 2 and 1 both read true, yet differ.
        PlanCase{"BooleanBytesThatDifferGiveAStep",
                 [](sorvel_device **wanted, sorvel_device **) {
                     *reinterpret_cast<unsigned char *>(channel(wanted, 0, 1).mute) = 1;
                 },
                 Outcome::Complete,
                 {std::string(signal0) + "/channel1 com.velk.AudioChannel.Mute byte 2 -> byte 1"}},
        PlanCase{"ValueAbsentOnEitherSideGivesNoStep",
                 [](sorvel_device **wanted, sorvel_device **current) {
                     free(channel(wanted, 0, 0).gain);
                     // Freed and then set to null, so that the wanted list doesn't free the box a
                     // second time.
                     channel(wanted, 0, 0).gain = nullptr;
                     replace(signaling(wanted, 1).power_type, "phantom"); // absent in current
                     replace(current[0]->name, nullptr);
                     replace(wanted[0]->name, "Studio");
                 },
                 Outcome::Complete,
                 {}},
        PlanCase{"ConnectionTypeAndConnectionSettingsFollowTheirChildren",
                 [](sorvel_device **wanted, sorvel_device **) {
                     // The output is changed first but its step comes last: the walk takes the
                     // inputs before the outputs, and each connection type before the connection
                     // that holds it.
                     replace(wanted[0]->outputs[0]->connection_type_selected, "type9");
                     replace(wanted[0]->inputs[0]->connection_types[0]->signaling_type_selected,
                             "signal0");
                     *wanted[0]->inputs[0]->enabled = true;
                 },
                 Outcome::Complete,
                 {"/com/velk/Sorvel/device0/in0/type0 "
                  "com.velk.AudioConnectionType.SignalingTypeSelected \"signal1\" -> \"signal0\"",
                  "/com/velk/Sorvel/device0/in0 com.velk.AudioInputConnection.Enabled byte 0 -> "
                  "byte 1",
                  "/com/velk/Sorvel/device0/out1 "
                  "com.velk.AudioOutputConnection.ConnectionTypeSelected \"type0\" -> \"type9\""}},
        // The steps before a missing record stand; nothing after it is compared.
        PlanCase{"MissingRecordEndsTheWalk",
                 [](sorvel_device **wanted, sorvel_device **) {
                     *channel(wanted, 0, 0).gain = 5;
                     // The id is changed only in the wanted list, so no current channel matches.
                     // channel0 comes earlier and still gives its gain step; the new device name
                     // gives none, because a device's own settings come after its children.
                     replace(channel(wanted, 0, 1).id, "channel9");
                     replace(wanted[0]->name, "Studio");
                 },
                 Outcome::Missing,
                 {std::string(signal0) + "/channel0 com.velk.AudioChannel.Gain -63 -> 5",
                  "missing channel channel9"}},
        PlanCase{
            "UnknownDeviceIsMissing",
            [](sorvel_device **wanted, sorvel_device **) { replace(wanted[0]->id, "device7"); },
            Outcome::Missing,
            {"missing device device7"}},
        PlanCase{"FailedWriteEndsTheWalk",
                 [](sorvel_device **wanted, sorvel_device **) {
                     *channel(wanted, 0, 0).gain = 5;
                     *channel(wanted, 1, 0).gain = 6;
                 },
                 Outcome::WriteFailed,
                 {std::string(signal0) + "/channel0 com.velk.AudioChannel.Gain -63 -> 5"},
                 0}),
    [](const ::testing::TestParamInfo<PlanCase> &test) { return std::string(test.param.name); });

TEST(Planner, NoListToWriteIsAnEmptyList) {
    sorvel::device_list current{records::build_devices(shape)};
    Recorder recorder(100);
    // The current list does hold records, so the outcome follows from the null wanted list alone.
    // It differs from Complete, which equal lists give with no steps either.
    EXPECT_EQ(sorvel::plan::walk(nullptr, current.get(), recorder), Outcome::EmptyList);
    EXPECT_TRUE(recorder.steps.empty());
}

} // namespace
