// sorvel_set_devices and its write pass against sorvel-sim: which "Set" calls it makes, in
// which order, what it logs, and how it puts the first reading back, also
// when the connection breaks or the service stops answering mid-pass.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <sorvel/sorvel.hpp>

#include "bus_test_util.h"
#include "private-bus/bus_daemon.h"
#include "support/bus_fixture.h"
#include "support/log_capture.h"
#include "src/write_pass/write_pass.h"

namespace sorvel::test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char *root = "/com/velk/Sorvel/";
// The two channels used most below, as full paths: refusals are set by full path and the log
// messages contain it, while the lists of writes are shown without the root.
const std::string left = std::string(root) + "dsp/in_mic/analog/balanced/left";
const std::string right = std::string(root) + "dsp/in_mic/analog/balanced/right";

// "path-below-root Interface.Property=value", with " refused" when it was.
Strings shown(const std::vector<SimWrite> &writes) {
    Strings lines;
    for (const SimWrite &write : writes) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        // "/com/velk/Sorvel/dsp/in_mic" becomes "dsp/in_mic", and a path outside the root stays
        // whole.
        std::string path =
            write.path.rfind(root, 0) == 0 ? write.path.substr(std::strlen(root)) : write.path;
        lines.push_back(path + " " + write.interface + "." + write.property + "=" +
                        describe(write.value) + (write.accepted ? "" : " refused"));
    }
    return lines;
}

std::string json_text(sorvel_device **devices) {
    json_t *json = sorvel_parse_devices_to_json(devices);
    // Sorted keys make the text independent of the order in which the fields were added, so two
    // lists can be compared as strings. The text is allocated by Jansson and is freed here apart
    // from the document.
    char *text = json_dumps(json, JSON_SORT_KEYS);
    std::string result = text ? text : "(no document)";
    free(text);
    json_decref(json);
    return result;
}

sorvel_connection *find_connection(sorvel_device **devices, const char *device,
                                   const char *connection) {
    sorvel_device *d = sorvel_device_get_device(devices, device);
    if (!d)
        return nullptr;
    sorvel_connection *c = sorvel_device_get_connection(d->inputs, connection);
    // Inputs win over outputs with the same id. "mic" is found among the inputs of "dsp" and
    // "line" among its outputs.
    return c ? c : sorvel_device_get_connection(d->outputs, connection);
}

sorvel_signaling_type *find_signaling_type(sorvel_device **devices, const char *device,
                                           const char *connection, const char *type,
                                           const char *signaling_type) {
    sorvel_connection *c = find_connection(devices, device, connection);
    // A missing parent gives null at each level, so a wrong id anywhere in the chain ends in a
    // null result instead of a crash in the lookup itself.
    sorvel_connection_type *t =
        c ? sorvel_device_get_connection_type(c->connection_types, type) : nullptr;
    return t ? sorvel_device_get_signaling_type(t->signaling_types, signaling_type) : nullptr;
}

sorvel_channel *find_channel(sorvel_device **devices, const char *device, const char *connection,
                             const char *type, const char *signaling_type, const char *channel) {
    sorvel_signaling_type *s =
        find_signaling_type(devices, device, connection, type, signaling_type);
    return s ? sorvel_device_get_channel(s->channels, channel) : nullptr;
}

// Takes the pointer by reference so that the record itself is changed, and null clears the field.
// The old string is freed first, so the new value must not point into it.
void replace(char *&field, const char *value) {
    free(field);
    field = value ? strdup(value) : nullptr;
}

// Most tests change this channel. The service starts it with gain -6 and mute off, the values that
// the restores below write back.
sorvel_channel *left_of(sorvel_device **devices) {
    return find_channel(devices, "dsp", "mic", "analog", "balanced", "left");
}

class SettingsWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulator has to be up on the private bus before the first reading. A null
        // connection makes the library open the system bus itself, which in these tests leads to
        // that private bus.
        sim_ = std::make_unique<Simulator>(bus_, "basic.json");
        list_.reset(sorvel_get_devices(nullptr));
        ASSERT_NE(list_.get(), nullptr);
        ASSERT_NE(left_of(list_.get()), nullptr);
        // Taken before a test changes the list, so it describes the service as it was and can be
        // compared with a later service_state().
        initial_ = json_text(list_.get());
    }

    std::string service_state() {
        // Reads the service again on a connection of its own, so the result does not depend on the
        // caller's list or on a connection the test has broken.
        device_list now(sorvel_get_devices(nullptr));
        return json_text(now.get());
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // simulator goes away while its bus still exists.
    PrivateBus bus_;
    std::unique_ptr<Simulator> sim_;
    device_list list_;
    std::string initial_;
};

TEST_F(SettingsWriter, OneChangedGainMakesExactlyOneSet) {
    *left_of(list_.get())->gain = 4;
    LogCapture log;
    EXPECT_TRUE(sorvel_set_devices(list_.get(), nullptr));
    // The list still equals the service in all but this gain, -6 against 4, so a single call shows
    // that unchanged values are compared and skipped.
    EXPECT_EQ(shown(sim_->writes()),
              Strings{"dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=4"});
    EXPECT_EQ(service_state(), json_text(list_.get()));
    EXPECT_EQ(log.messages(), Strings{});
}

TEST_F(SettingsWriter, WritesGoToThePathsTheServiceReported) {
    sorvel_channel *channel = left_of(list_.get());
    *channel->gain = 9;
    // The ids are untouched, so the channel is still found in the reading that the library makes
    // itself. The path for the call comes from that reading and not from the caller's record.
    replace(channel->object_path, "/com/velk/Sorvel/elsewhere");
    EXPECT_TRUE(sorvel_set_devices(list_.get(), nullptr));
    EXPECT_EQ(shown(sim_->writes()),
              Strings{"dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=9"});
}

TEST_F(SettingsWriter, WritesChildrenBeforeParentsInputsBeforeOutputs) {
    // One value of nearly every kind is changed on several levels, so that the list of calls shows
    // the whole order of the walk.
    sorvel_device **list = list_.get();
    sorvel_channel *channel = left_of(list);
    *channel->gain = 1;
    *channel->mute = true;
    replace(find_signaling_type(list, "dsp", "mic", "analog", "balanced")->power_type, "none");
    sorvel_connection *mic = find_connection(list, "dsp", "mic");
    replace(mic->connection_types[0]->signaling_type_selected, "unbalanced");
    replace(mic->name, "Voice");
    *mic->enabled = false;
    replace(mic->connection_type_selected, "digital");
    replace(find_connection(list, "dsp", "line")->name, "Monitor");
    replace(list[0]->name, "DSP");
    *list[0]->enabled = false;
    *sorvel_device_get_device(list, "amp")->enabled = true;

    // A record is written after everything below it: channel, signaling type, connection type,
    // connection, then device. Within a record the properties have a fixed order too, such as
    // Name, Enabled, ConnectionTypeSelected. Devices follow the order of the list, so "amp" comes
    // after all of "dsp".
    EXPECT_TRUE(sorvel_set_devices(list, nullptr));
    EXPECT_EQ(
        shown(sim_->writes()),
        (Strings{
            "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=1",
            "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Mute=true",
            "dsp/in_mic/analog/balanced com.velk.AudioPower.PowerType=\"none\"",
            "dsp/in_mic/analog com.velk.AudioConnectionType.SignalingTypeSelected=\"unbalanced\"",
            "dsp/in_mic com.velk.AudioInputConnection.Name=\"Voice\"",
            "dsp/in_mic com.velk.AudioInputConnection.Enabled=false",
            "dsp/in_mic com.velk.AudioInputConnection.ConnectionTypeSelected=\"digital\"",
            "dsp/out_line com.velk.AudioOutputConnection.Name=\"Monitor\"",
            "dsp com.velk.AudioDevice.Name=\"DSP\"",
            "dsp com.velk.AudioDevice.Enabled=false",
            "amp com.velk.AudioDevice.Enabled=true",
        }));
    // Equal texts mean that each change arrived and that nothing else moved.
    EXPECT_EQ(service_state(), json_text(list));
}

struct NoWriteCase {
    const char *name;
    // Builds the list to write from the fixture's first reading. The reading stays with the
    // fixture, so a case has to return a list of its own.
    std::function<device_list(sorvel_device **reading)> list;
};

// GoogleTest finds this by the parameter's type. Without it a failure would print the raw bytes of
// the struct instead of the case name.
void PrintTo(const NoWriteCase &c, std::ostream *os) { *os << c.name; }

class NothingToWrite : public SettingsWriter, public ::testing::WithParamInterface<NoWriteCase> {};

TEST_P(NothingToWrite, WritesNothingAndSucceeds) {
    device_list list = GetParam().list(list_.get());
    // Capturing starts after the list is built, so only messages from the write itself can fail
    // the check.
    LogCapture log;
    EXPECT_TRUE(sorvel_set_devices(list.get(), nullptr));
    EXPECT_EQ(shown(sim_->writes()), Strings{});
    EXPECT_EQ(log.messages(), Strings{});
    EXPECT_EQ(service_state(), initial_);
}

device_list copy_of(sorvel_device **devices) {
    // A list handle cannot be copied, so the copy goes through JSON and back. The result shares no
    // memory with the reading, and a case can change it freely.
    json_t *json = sorvel_parse_devices_to_json(devices);
    device_list copy(sorvel_parse_json_to_devices(json));
    json_decref(json);
    return copy;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToWrite,
    ::testing::Values(
        NoWriteCase{"SameAsTheService", copy_of},
        NoWriteCase{"IdentifiersOnly",
                    [](sorvel_device **) {
                        // A null field means "leave this as it is". The channel has an id and
                        // nothing else, so it is looked up but gives nothing to compare.
                        sorvel_channel *channel = sorvel_device_new_channel_empty();
                        channel->id = strdup("left");
                        sorvel_signaling_type *balanced = sorvel_device_new_signaling_type(
                            "balanced", nullptr, sorvel_device_add_channel(nullptr, channel));
                        sorvel_connection_type *analog = sorvel_device_new_connection_type(
                            "analog", nullptr, sorvel_device_add_signaling_type(nullptr, balanced));
                        // The empty constructor is needed because the full one takes a plain bool,
                        // which would set Enabled. The same holds for the device below.
                        sorvel_connection *mic = sorvel_device_new_connection_empty();
                        mic->id = strdup("mic");
                        mic->connection_types = sorvel_device_add_connection_type(nullptr, analog);
                        sorvel_device *dsp = sorvel_device_new_device_empty();
                        dsp->id = strdup("dsp");
                        dsp->inputs = sorvel_device_add_connection(nullptr, mic);
                        return device_list(sorvel_device_add_device(nullptr, dsp));
                    }},
        NoWriteCase{"ValueTheServiceDoesNotPublish",
                    [](sorvel_device **reading) {
                        device_list list = copy_of(reading);
                        // The caller asks for "phantom" where the service's reading has no power
                        // type. Such a value is passed over without a call, a message or a
                        // failure.
                        replace(
                            find_signaling_type(list.get(), "dsp", "mic", "analog", "unbalanced")
                                ->power_type,
                            "phantom");
                        return list;
                    }}),
    [](const ::testing::TestParamInfo<NoWriteCase> &test) { return std::string(test.param.name); });

TEST_F(SettingsWriter, ComparesWithTheFirstReadingOnly) {
    sorvel_signaling_type *balanced =
        find_signaling_type(list_.get(), "dsp", "mic", "analog", "balanced");
    *left_of(list_.get())->gain = 4;
    // A second record with the id "left" asks for -6, the gain of the first reading, so it counts
    // as unchanged. Compared with the current value 4 it would be written and undo the first
    // record's change.
    balanced->channels =
        sorvel_device_add_channel(balanced->channels, sorvel_device_new_channel("left", -6, false));
    EXPECT_TRUE(sorvel_set_devices(list_.get(), nullptr));
    EXPECT_EQ(shown(sim_->writes()),
              Strings{"dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=4"});
    device_list now(sorvel_get_devices(nullptr));
    EXPECT_EQ(*left_of(now.get())->gain, 4);
}

// A record of the caller's list that the service lacks, after a gain change
// that the restore must put back.
struct MissingCase {
    const char *name;
    // Edits the list after the gain of the left channel was changed. The edited record has to come
    // later in the walk than that channel, or there would be nothing to restore.
    std::function<void(sorvel_device **list)> change;
    const char *message;
};

void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.name; }

class MissingRecord : public SettingsWriter, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingRecord, LogsItRestoresAndFails) {
    *left_of(list_.get())->gain = 4;
    GetParam().change(list_.get());
    LogCapture log;
    EXPECT_FALSE(sorvel_set_devices(list_.get(), nullptr));
    // One entry only: the pass stops at the first record it cannot find, and a restore that
    // succeeds logs nothing.
    EXPECT_EQ(log.entries(), (std::vector<LogEntry>{{LOG_DEBUG, GetParam().message}}));
    // The first call is the pass, the second the restore: gain 4 went out before the missing
    // record was reached, and -6 is the first reading's value.
    EXPECT_EQ(shown(sim_->writes()),
              (Strings{"dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=4",
                       "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=-6"}));
    EXPECT_EQ(service_state(), initial_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingRecord,
    ::testing::Values(
        MissingCase{"Device", [](sorvel_device **list) { replace(list[1]->id, "ghost"); },
                    "Unable to find device with ID ghost"},
        MissingCase{"InputLookedUpAmongInputsOnly",
                    [](sorvel_device **list) {
                        // "dsp" does have a "line", but as an output. The new input is added
                        // behind "mic", so the gain is already written when the lookup among the
                        // inputs fails.
                        sorvel_connection *line =
                            sorvel_device_new_connection("line", nullptr, true, nullptr, nullptr);
                        list[0]->inputs = sorvel_device_add_connection(list[0]->inputs, line);
                    },
                    "Unable to find connection with ID line"},
        MissingCase{"ConnectionType",
                    [](sorvel_device **list) {
                        // The second connection type is renamed, not the first: the first holds
                        // the changed channel and has to be written before the walk gets here.
                        replace(find_connection(list, "dsp", "mic")->connection_types[1]->id,
                                "optical");
                    },
                    "Unable to find connection type with ID optical"},
        MissingCase{"SignalingType",
                    [](sorvel_device **list) {
                        // "unbalanced" comes after "balanced", so the gain below "balanced" has
                        // already been sent when this lookup fails.
                        replace(find_signaling_type(list, "dsp", "mic", "analog", "unbalanced")->id,
                                "single");
                    },
                    "Unable to find signaling type with ID single"},
        MissingCase{"Channel",
                    [](sorvel_device **list) {
                        replace(find_channel(list, "dsp", "mic", "analog", "balanced", "right")->id,
                                "centre");
                    },
                    "Unable to find channel with ID centre"},
        MissingCase{"ChannelWithoutId",
                    [](sorvel_device **list) {
                        // A null id must be treated as one that matches nothing, and the message
                        // prints it as "(null)".
                        replace(find_channel(list, "dsp", "mic", "analog", "balanced", "right")->id,
                                nullptr);
                    },
                    "Unable to find channel with ID (null)"}),
    [](const ::testing::TestParamInfo<MissingCase> &test) { return std::string(test.param.name); });

TEST_F(SettingsWriter, RefusedWriteIsLoggedAndEverythingBeforeItPutBack) {
    // The refusal covers one property of one object, so the Gain call on the same channel still
    // succeeds and leaves something to undo.
    sim_->refuse_write(left, "com.velk.AudioChannel", "Mute", "org.example.Error.Locked",
                       "mute is locked");
    sorvel_channel *channel = left_of(list_.get());
    *channel->gain = 4;
    *channel->mute = true;
    // Comes after the refused call in the walk. Its absence from the expected writes shows that
    // the pass ends at the first failure.
    replace(find_connection(list_.get(), "dsp", "mic")->name, "Voice");
    LogCapture log;
    EXPECT_FALSE(sorvel_set_devices(list_.get(), nullptr));
    EXPECT_EQ(
        log.entries(),
        (std::vector<LogEntry>{
            {LOG_DEBUG, "Could not set property com.velk.AudioChannel.Mute on object with path " +
                            left + ": mute is locked"}}));
    // Mute has no call in the restore: it was refused, so the service still holds the value of the
    // first reading.
    EXPECT_EQ(shown(sim_->writes()),
              (Strings{"dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=4",
                       "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Mute=true refused",
                       "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=-6"}));
    EXPECT_EQ(service_state(), initial_);
}

TEST_F(SettingsWriter, FailedRestoreIsLogged) {
    // The numbers count the calls the simulator receives: the first, left Gain=4, succeeds, the
    // second, right Gain=4, fails, and the third is the restore of the left gain, which fails as
    // well.
    sim_->fail_write(2, "org.example.Error.Busy", "busy");
    sim_->fail_write(3, "org.example.Error.Busy", "still busy");
    *left_of(list_.get())->gain = 4;
    *find_channel(list_.get(), "dsp", "mic", "analog", "balanced", "right")->gain = 4;
    LogCapture log;
    EXPECT_FALSE(sorvel_set_devices(list_.get(), nullptr));
    // The order is the failed write, the failed restore call, the summary, then a line for each
    // value left changed. The right channel is not listed because its write never took effect.
    EXPECT_EQ(log.messages(),
              (Strings{"Could not set property com.velk.AudioChannel.Gain on object with path " +
                           right + ": busy",
                       "Could not set property com.velk.AudioChannel.Gain on object with path " +
                           left + ": still busy",
                       "Failed to restore audio devices settings",
                       "Not put back: com.velk.AudioChannel.Gain on object with path " + left}));
}

// The restore writes back the whole first reading: a value that another client
// set while the pass waited for an answer is written back too.
TEST_F(SettingsWriter, RestoreWritesBackOtherClientsChangesToo) {
    sim_->refuse_write(right, "com.velk.AudioChannel", "Mute", "org.example.Error.Locked",
                       "locked");
    // Keeps back the answer to the refused call, so the pass waits at a known point while another
    // client makes its change.
    sim_->hold_failed_writes();
    sorvel_channel *channel =
        find_channel(list_.get(), "dsp", "mic", "analog", "balanced", "right");
    *channel->gain = 5;
    *channel->mute = true;
    // The call blocks until the held answer arrives, so it runs on its own thread and this one
    // plays the other client.
    std::future<bool> pass =
        std::async(std::launch::async, [this] { return sorvel_set_devices(list_.get(), nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The simulator records the held call before answering it, so two writes mean that the pass is
    // now waiting. The deadline keeps a failure from hanging the test.
    while (sim_->writes().size() < 2 && std::chrono::steady_clock::now() < deadline)
        usleep(10 * 1000);
    ASSERT_EQ(sim_->writes().size(), 2u);

    sorvel::bus other = open_bus(bus_.address());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The pass itself never touches the left channel, so its later return from -1 to -6 can only
    // come from the restore.
    int r = sd_bus_set_property(other.get(), "com.velk.Sorvel", left.c_str(),
                                "com.velk.AudioChannel", "Gain", &error, "i", -1);
    sd_bus_error_free(&error);
    ASSERT_GE(r, 0);
    // Lets the refusal through. The pass then sees its failure and begins the restore, after the
    // other client's value is in place.
    sim_->release_held_writes();

    // get() waits for the pass and its restore to end, so the list of writes read next is
    // complete.
    EXPECT_FALSE(pass.get());
    // Both gains go back to -6, in the order of the list and not of the changes: left, set by the
    // other client, before right, set by the pass.
    EXPECT_EQ(shown(sim_->writes()),
              (Strings{"dsp/in_mic/analog/balanced/right com.velk.AudioChannel.Gain=5",
                       "dsp/in_mic/analog/balanced/right com.velk.AudioChannel.Mute=true refused",
                       "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=-1",
                       "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=-6",
                       "dsp/in_mic/analog/balanced/right com.velk.AudioChannel.Gain=-6"}));
    EXPECT_EQ(service_state(), initial_);
}

// dbus-daemon drops a sender whose message is larger than it allows (32 MiB).
const std::string too_large_for_the_bus(40 << 20, 'n');

class LostConnection : public SettingsWriter, public ::testing::WithParamInterface<bool> {};

TEST_P(LostConnection, ValueTooLargeForTheBusIsPutBackOnANewConnection) {
    // An empty handle gives a null pointer, which makes the library open its own connection. Both
    // kinds have to recover in the same way when the bus drops them.
    sorvel::bus callers = GetParam() ? open_bus(bus_.address()) : sorvel::bus();
    *left_of(list_.get())->gain = 4;
    // 40 << 20 is 40 MiB, above the 32 MiB limit, so sending this name costs the pass its
    // connection. The gain is written before it and has to be restored.
    replace(find_connection(list_.get(), "dsp", "mic")->name, too_large_for_the_bus.c_str());
    LogCapture log;
    EXPECT_FALSE(sorvel_set_devices(list_.get(), callers.get()));
    // The name never reaches the service and so is not in the list. The second call can only have
    // come over a new connection, as the old one was dropped.
    EXPECT_EQ(shown(sim_->writes()),
              (Strings{"dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=4",
                       "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=-6"}));
    EXPECT_EQ(service_state(), initial_);
    Strings messages = log.messages();
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    // Only the start is compared, since the text after the colon is the error of the broken
    // connection and may differ.
    EXPECT_EQ(messages[0].rfind(
                  "Could not set property com.velk.AudioInputConnection.Name on object with path "
                  "/com/velk/Sorvel/dsp/in_mic: ",
                  0),
              0u)
        << messages[0];
}

INSTANTIATE_TEST_SUITE_P(Connections, LostConnection, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &test) {
                             return std::string(test.param ? "CallersConnection" : "OwnConnection");
                         });

// The steps of a pass as "event channel.Property=value", with a hook that
// runs after each one, so that a test can stop the service or the bus at a
// chosen step.
class StepRecorder final : public pass::PassObserver {
public:
    // Runs inside the observer call, on the thread of the pass, so the pass cannot take its next
    // step until the hook returns. Stopping a process here therefore happens at an exact point.
    std::function<void(const std::string &event)> after;
    Strings steps;

    void written(const plan::Write &step) noexcept override { note("written", step); }
    // The kind of failure and its text are dropped; the tests check the text through the captured
    // log instead.
    void failed(const plan::Write &step, pass::WriteFailure, const char *) noexcept override {
        note("failed", step);
    }
    void put_back(const plan::Write &step) noexcept override { note("put back", step); }
    void sent_back(const plan::Write &step) noexcept override { note("sent back", step); }
    void not_put_back(const plan::Write &step) noexcept override { note("not put back", step); }

private:
    void note(const std::string &event, const plan::Write &step) {
        std::string path = step.object_path;
        // The type says which member of the value holds it, so only that one may be read: i for
        // Int32, b for Boolean, and s for the rest.
        std::string value = step.wanted.type == plan::Type::Int32 ? std::to_string(step.wanted.i)
                            : step.wanted.type == plan::Type::Boolean
                                ? (step.wanted.b ? "true" : "false")
                                : step.wanted.s;
        // Keeps only the last part of the path. A restored gain on ".../balanced/left" is noted as
        // "put back left.Gain=-6". The step is stored before the hook runs.
        steps.push_back(event + " " + path.substr(path.rfind('/') + 1) + "." + step.property + "=" +
                        value);
        if (after)
            after(event);
    }
};

// Continues a stopped process when the test ends, however it ends.
struct Resume {
    pid_t pid;
    // As a local of the test this is destroyed before the fixture shuts the simulator down, also
    // when an ASSERT returns early. SIGCONT does nothing to a process that is already running.
    ~Resume() { kill(pid, SIGCONT); }
};

struct HungCase {
    const char *name;
    std::function<void(sorvel_device **list, Simulator &sim)> change;
    // Compared with the event name alone, such as "written". Only the first such step counts.
    const char *stop_after; // the service stops answering after this step
    Strings steps;
    Strings log;
    std::size_t service_writes; // all the service takes once it goes on
};

void PrintTo(const HungCase &c, std::ostream *os) { *os << c.name; }

class HungService : public SettingsWriter, public ::testing::WithParamInterface<HungCase> {};

// A service that stops answering takes the unanswered call later, and then
// what was sent back behind it: it ends as it was.
TEST_P(HungService, TakesTheValuesSentBackAfterTheUnansweredCall) {
    const HungCase &c = GetParam();
    // The test needs the connection in hand to shorten its timeout in the middle of the pass,
    // which a connection opened by the library would not allow.
    sorvel::bus callers = open_bus(bus_.address());
    device_list first(sorvel_get_devices(callers.get()));
    ASSERT_NE(first.get(), nullptr);
    c.change(list_.get(), *sim_);
    // Asks the bus which process owns the service's name, to have a process to send the signals
    // to.
    Resume sim{private_bus::owner_pid(callers.get(), "com.velk.Sorvel")};
    bool stopped = false;
    StepRecorder recorder;
    recorder.after = [&](const std::string &event) {
        // Later steps can have the same event name, so the flag makes the stop happen once.
        if (stopped || event != c.stop_after)
            return;
        stopped = true;
        kill(sim.pid, SIGSTOP);
        // The timeout is in microseconds, so an unanswered call now fails after one second. It is
        // set only after the stop, so that the earlier calls keep the longer default.
        sd_bus_set_method_call_timeout(callers.get(), 1000 * 1000);
    };
    LogCapture log;
    // The pass is run directly because the observer and the restore scope are not parameters of
    // sorvel_set_devices. RestoreSent is the outcome between success and failure: the old values
    // went out, but no answer confirms them.
    EXPECT_EQ(pass::run_write_pass(callers.get(), false, list_.get(), first.get(),
                                   pass::RestoreScope::FirstReading, 1, recorder),
              pass::PassOutcome::RestoreSent);
    EXPECT_EQ(recorder.steps, c.steps);
    EXPECT_EQ(log.messages(), c.log);

    // The calls sent meanwhile have waited for the service, and it now takes them in the order
    // they were sent. In "InThePass" these are Mute=true, Gain=-6 and Mute=false, after the Gain=4
    // it had already taken.
    kill(sim.pid, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sim_->writes().size() < c.service_writes && std::chrono::steady_clock::now() < deadline)
        usleep(10 * 1000);
    // The loop also ends at the deadline or once there are too many writes, so the exact count is
    // checked here.
    EXPECT_EQ(sim_->writes().size(), c.service_writes)
        << ::testing::PrintToString(shown(sim_->writes()));
    EXPECT_EQ(service_state(), initial_);
}

// The system's text for ETIMEDOUT, which ends the message of a call that got no answer.
const std::string timed_out = ": Connection timed out";

INSTANTIATE_TEST_SUITE_P(
    Cases, HungService,
    ::testing::Values(
        HungCase{
            "InThePass",
            [](sorvel_device **list, Simulator &) {
                *left_of(list)->gain = 4;
                *left_of(list)->mute = true;
            },
            "written",
            {"written left.Gain=4", "failed left.Mute=true", "sent back left.Gain=-6",
             "sent back left.Mute=false"},
            {"Could not set property com.velk.AudioChannel.Mute on object with path " + left +
                 timed_out,
             "Failed to restore audio devices settings",
             "Sent back without an answer: com.velk.AudioChannel.Gain on object with path " + left,
             "Sent back without an answer: com.velk.AudioChannel.Mute on object with path " + left},
            4},
        HungCase{
            "InTheRestore",
            [](sorvel_device **list, Simulator &sim) {
                // The stop comes after the first value put back. The service takes seven calls in
                // all: left Gain=4 and Mute=true, right Gain=4, the refused right Mute, then left
                // Gain=-6, left Mute=false and right Gain=-6.
                sorvel_channel *r = find_channel(list, "dsp", "mic", "analog", "balanced", "right");
                *left_of(list)->gain = 4;
                *left_of(list)->mute = true;
                *r->gain = 4;
                *r->mute = true;
                sim.refuse_write(right, "com.velk.AudioChannel", "Mute", "org.example.Error.Locked",
                                 "locked");
            },
            "put back",
            {"written left.Gain=4", "written left.Mute=true", "written right.Gain=4",
             "failed right.Mute=true", "put back left.Gain=-6", "sent back left.Mute=false",
             "sent back right.Gain=-6"},
            {"Could not set property com.velk.AudioChannel.Mute on object with path " + right +
                 ": locked",
             "Could not set property com.velk.AudioChannel.Mute on object with path " + left +
                 timed_out,
             "Failed to restore audio devices settings",
             "Sent back without an answer: com.velk.AudioChannel.Mute on object with path " + left,
             "Sent back without an answer: com.velk.AudioChannel.Gain on object with path " +
                 right},
            7},
        // The re-read gets no answer: what the pass wrote is sent back behind it.
        HungCase{
            "InTheReread",
            [](sorvel_device **list, Simulator &sim) {
                *left_of(list)->gain = 4;
                *left_of(list)->mute = true;
                // The refusal starts the restore, and the service is stopped before it can be read
                // again. Only the gain is sent back: a refused mute is known not to have changed,
                // unlike the unanswered one in "InThePass", which may still be taken.
                sim.refuse_write(left, "com.velk.AudioChannel", "Mute", "org.example.Error.Locked",
                                 "locked");
            },
            "failed",
            {"written left.Gain=4", "failed left.Mute=true", "sent back left.Gain=-6"},
            {"Could not set property com.velk.AudioChannel.Mute on object with path " + left +
                 ": locked",
             "Unable to find device with ID dsp", "Failed to restore audio devices settings",
             "Sent back without an answer: com.velk.AudioChannel.Gain on object with path " + left},
            3}),
    [](const ::testing::TestParamInfo<HungCase> &test) { return std::string(test.param.name); });

// The own-writes restore, its pairs awaited in turn (window 1) or in flight:
// the value another client set since the pass wrote it is left, the pass's
// own is put back, each read again and written once.
TEST_F(SettingsWriter, OwnWritesRestorePutsBackOnlyWhatTheServiceStillHoldsOfThePass) {
    // Refuses the last of the three calls, so that two gains are already written when the restore
    // begins.
    sim_->refuse_write(right, "com.velk.AudioChannel", "Mute", "org.example.Error.Locked",
                       "locked");
    *left_of(list_.get())->gain = 4;
    sorvel_channel *channel =
        find_channel(list_.get(), "dsp", "mic", "analog", "balanced", "right");
    *channel->gain = 5;
    *channel->mute = true;
    // The same steps are expected for both windows: having several calls in flight may save time
    // but must not change the result.
    for (unsigned window : {1u, pass::max_window}) {
        SCOPED_TRACE(window);
        // The simulator lives through both rounds, so the calls of the first must not be counted
        // in the second.
        sim_->clear_writes();
        sorvel::bus callers = open_bus(bus_.address());
        device_list first(sorvel_get_devices(callers.get()));
        ASSERT_NE(first.get(), nullptr);
        sorvel::bus other = open_bus(bus_.address());
        StepRecorder recorder;
        recorder.after = [&](const std::string &event) {
            // Runs between the failed write and the restore, so the left gain is 7, no longer the
            // pass's 4, when the service is read again.
            if (event == "failed") {
                ASSERT_GE(sd_bus_set_property(other.get(), "com.velk.Sorvel", left.c_str(),
                                              "com.velk.AudioChannel", "Gain", nullptr, "i", 7),
                          0);
            }
        };
        EXPECT_EQ(pass::run_write_pass(callers.get(), false, list_.get(), first.get(),
                                       pass::RestoreScope::OwnWrites, window, recorder),
                  pass::PassOutcome::Restored);
        // Left holds 7 where the pass wrote 4, so it belongs to someone else now and is left
        // alone. Right still holds the 5 of the pass and goes back to -6.
        EXPECT_EQ(recorder.steps, (Strings{"written left.Gain=4", "written right.Gain=5",
                                           "failed right.Mute=true", "put back right.Gain=-6"}));
        // The simulator records calls from every client, so the other client's 7 stands between
        // the pass and its restore.
        EXPECT_EQ(shown(sim_->writes()),
                  (Strings{"dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=4",
                           "dsp/in_mic/analog/balanced/right com.velk.AudioChannel.Gain=5",
                           "dsp/in_mic/analog/balanced/right com.velk.AudioChannel.Mute=true "
                           "refused",
                           "dsp/in_mic/analog/balanced/left com.velk.AudioChannel.Gain=7",
                           "dsp/in_mic/analog/balanced/right com.velk.AudioChannel.Gain=-6"}));
        // Undoes the other client's change, which the restore rightly left. The state then equals
        // the first reading, and the next round starts from the same values.
        ASSERT_GE(sd_bus_set_property(other.get(), "com.velk.Sorvel", left.c_str(),
                                      "com.velk.AudioChannel", "Gain", nullptr, "i", -6),
                  0);
        EXPECT_EQ(service_state(), initial_);
    }
}

TEST_F(SettingsWriter, BusGoneForGoodLeavesALogOfTheValuesLeftChanged) {
    sorvel::bus callers = open_bus(bus_.address());
    device_list first(sorvel_get_devices(callers.get()));
    ASSERT_NE(first.get(), nullptr);
    *left_of(list_.get())->gain = 4;
    *left_of(list_.get())->mute = true;
    // The name org.freedesktop.DBus belongs to the bus daemon itself, so its owner is the process
    // to kill.
    pid_t daemon = private_bus::owner_pid(callers.get(), "org.freedesktop.DBus");
    StepRecorder recorder;
    recorder.after = [&](const std::string &event) {
        // Fires after the gain was accepted and before the mute is sent, so one value is surely
        // changed and the next call meets a dead bus.
        if (event != "written")
            return;
        kill(daemon, SIGKILL);
        // Dead, its socket closed, before the write pass tries to reconnect; left
        // unreaped for the fixture.
        siginfo_t info{};
        waitid(P_PID, daemon, &info, WEXITED | WNOWAIT);
    };
    LogCapture log;
    EXPECT_EQ(pass::run_write_pass(callers.get(), false, list_.get(), first.get(),
                                   pass::RestoreScope::FirstReading, 1, recorder),
              pass::PassOutcome::RestoreFailed);
    // Mute is reported as well as the gain: its call failed without an answer from the service, so
    // the pass cannot rule out that it was taken.
    EXPECT_EQ(recorder.steps,
              (Strings{"written left.Gain=4", "failed left.Mute=true", "not put back left.Gain=-6",
                       "not put back left.Mute=false"}));
    Strings messages = log.messages();
    ASSERT_FALSE(messages.empty());
    // The error text after the path depends on how the broken connection is noticed, so only the
    // start is compared. The messages after it are fixed and are compared whole below.
    EXPECT_EQ(
        messages[0].rfind(
            "Could not set property com.velk.AudioChannel.Mute on object with path " + left, 0),
        0u)
        << messages[0];
    EXPECT_EQ(Strings(messages.begin() + 1, messages.end()),
              (Strings{"Could not connect to the bus again to restore the settings.",
                       "Failed to restore audio devices settings",
                       "Not put back: com.velk.AudioChannel.Gain on object with path " + left,
                       "Not put back: com.velk.AudioChannel.Mute on object with path " + left}));
}

TEST_F(SettingsWriter, CallersConnectionStaysOpenWhateverTheOutcome) {
    sorvel::bus callers = open_bus(bus_.address());
    *left_of(list_.get())->gain = 4;
    EXPECT_TRUE(sorvel_set_devices(list_.get(), callers.get()));
    // The first device is no longer found, so this call fails before it writes anything. With the
    // success above, both outcomes are tried on the same connection.
    replace(list_.get()[0]->id, "ghost");
    EXPECT_FALSE(sorvel_set_devices(list_.get(), callers.get()));
    // sd_bus_is_open gives a negative number on error, so a plain truth test would accept a
    // failure. The reading that follows shows that the connection also still works.
    EXPECT_GT(sd_bus_is_open(callers.get()), 0);
    device_list again(sorvel_get_devices(callers.get()));
    EXPECT_NE(again.get(), nullptr);
}

// A device without connections is enough here, since these tests fail before anything below the
// device is looked at.
device_list one_device(const char *id) {
    return device_list(sorvel_device_add_device(
        nullptr, sorvel_device_new_device(id, "Name", true, nullptr, nullptr)));
}

TEST(SettingsWriterWithoutService, LogsTheUnreachableServiceSequence) {
    PrivateBus bus;
    device_list list = one_device("dsp");
    LogCapture log;
    EXPECT_FALSE(sorvel_set_devices(list.get(), nullptr));
    // The bus works but nobody owns the service's name, so the reading has no devices. The lookup
    // fails first, then the restore finds its list empty and reports that it failed.
    EXPECT_EQ(log.entries(),
              (std::vector<LogEntry>{{LOG_DEBUG, "Unable to find device with ID dsp"},
                                     {LOG_DEBUG, "Device list is empty."},
                                     {LOG_DEBUG, "Failed to restore audio devices settings"}}));
}

TEST(SettingsWriterWithoutService, LogsWhenTheSystemBusCannotBeOpened) {
    PrivateBus bus;
    // Set after the private bus is up, to replace its address with a socket that does not exist.
    // Without a connection there is neither a lookup nor a restore, hence the single message.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.folder() + "/missing").c_str(), 1);
    device_list list = one_device("dsp");
    LogCapture log;
    EXPECT_FALSE(sorvel_set_devices(list.get(), nullptr));
    EXPECT_EQ(log.entries(), (std::vector<LogEntry>{{LOG_DEBUG, "Could not open system bus."}}));
}

TEST(SettingsWriterWithoutService, ErrorWithoutTextIsLoggedByItsName) {
    PrivateBus bus;
    // The handler owns the objects through its capture, so they live as long as it does. It
    // answers Set on the input itself and passes other calls on to the ordinary handler.
    ScriptedService service(bus, [objects = std::vector<Object>{
                                      device_object("/d", "d"),
                                      connection_object("com.velk.AudioInputConnection", "/d/i",
                                                        "i", "/d")}](sd_bus_message *call) {
        if (is_call(call, "/d/i", "org.freedesktop.DBus.Properties", "Set")) {
            // The error has a name but no message, so the log has to fall back to the name to say
            // anything after the colon.
            sd_bus_error error = SD_BUS_ERROR_MAKE_CONST("org.example.Error.Silent", nullptr);
            sd_bus_reply_method_error(call, &error);
            return true;
        }
        return managed_objects(objects)(call);
    });
    device_list list(sorvel_get_devices(nullptr));
    ASSERT_NE(list.get(), nullptr);
    // Any name other than the published one will do: it makes the values differ, so that a Set
    // call is made at all.
    replace(list.get()[0]->inputs[0]->name, "New");
    LogCapture log;
    EXPECT_FALSE(sorvel_set_devices(list.get(), nullptr));
    EXPECT_EQ(
        log.messages(),
        Strings{
            "Could not set property com.velk.AudioInputConnection.Name on object with path /d/i: "
            "org.example.Error.Silent"});
}

TEST(SettingsWriterContract, StopsOnANullOrEmptyList) {
    // This style starts the test program anew for the child instead of only forking, which matters
    // when threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern covers the file, the function and the condition, so another crash does not pass.
    // It needs a build in which assert is active.
    EXPECT_DEATH(
        sorvel_set_devices(nullptr, nullptr),
        "src/bus/set_devices.cpp:[0-9]+: .*sorvel_set_devices.*Assertion `devices != NULL' failed");
    // Only the closing null is present: the pointer to the list is valid but there is no device,
    // which the second assertion catches.
    sorvel_device *empty[] = {nullptr};
    EXPECT_DEATH(sorvel_set_devices(empty, nullptr),
                 "src/bus/set_devices.cpp:[0-9]+: .*sorvel_set_devices.*Assertion `\\*devices != "
                 "NULL' failed");
}

} // namespace
} // namespace sorvel::test
