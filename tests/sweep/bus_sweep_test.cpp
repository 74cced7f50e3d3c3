// The bus calls under allocation failure, against sorvel-sim serving the basic
// fixture on a private bus. A connection must not cross fork, so every run
// opens its own, unswept, and closes it again while counting: sd-bus keeps
// buffers and replies on the connection object that only closing releases.
// A query must give the complete right list or, only when an allocation
// failed, NULL; every call must leave nothing allocated. The only stops
// allowed are the fatal boxes of the gain and of the capability model.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sorvel/sorvel.hpp>

#include "private-bus/private_service.h"
#include "sweep/alloc_failure.h"

namespace {

using sorvel::device_list;

const std::vector<std::string> gain_box_stop{"`new_int != NULL' failed"};

// The capability model stops the process when one of its records or lists
// cannot be allocated.
const std::vector<std::string> capability_model_stops{
    "`new_int != NULL' failed",         "`new_int_list != NULL' failed",
    "`int_list != NULL' failed",        "`new_str != NULL' failed",
    "`new_str_list != NULL' failed",    "`str_list != NULL' failed",
    "`signaling_type != NULL' failed",  "`connection_type != NULL' failed",
    "`connection != NULL' failed",      "`device_capability != NULL' failed",
    "`signaling_types != NULL' failed", "`connection_types != NULL' failed",
    "`connections != NULL' failed",     "`devices_capabilities != NULL' failed"};

std::string devices_text(sorvel_device **devices) {
    sorvel::json_document json{parser_devices_to_json(devices)};
    if (!json)
        return "(the writer refused the list)";
    char *dumped = json_dumps(json.get(), JSON_COMPACT | JSON_SORT_KEYS);
    std::string text = dumped ? dumped : "(no text)";
    std::free(dumped);
    return text;
}

std::string id_text(const char *id) { return id ? id : "(absent)"; }

// Every field of a capability list, nested in brackets.
std::string caps_text(sorvel_device_cap **devices) {
    std::string text;
    for (sorvel_device_cap **device = devices; device && *device; ++device) {
        text += id_text((*device)->id) + "{";
        for (sorvel_connection_cap **side : {(*device)->inputs, (*device)->outputs}) {
            text += "[";
            for (; side && *side; ++side) {
                text += id_text((*side)->id) + "{";
                for (auto **type = (*side)->connection_types; type && *type; ++type) {
                    text += id_text((*type)->id) + "{";
                    for (auto **signaling = (*type)->signaling_types; signaling && *signaling;
                         ++signaling) {
                        text += id_text((*signaling)->id) + "(";
                        for (char **str = (*signaling)->str_list; str && *str; ++str)
                            text += std::string(*str) + ",";
                        text += ";";
                        for (int32_t **number = (*signaling)->int_list; number && *number; ++number)
                            text += std::to_string(**number) + ",";
                        text += ")";
                    }
                    text += "}";
                }
                text += "}";
            }
            text += "]";
        }
        text += "}";
    }
    return text;
}

// Inside a run: a connection with its handshake done, all unswept, so
// that the counted allocations are the call's.
sd_bus *open_ready_bus() {
    sweep::Unswept unswept;
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return nullptr;
    const char *unique_name;
    if (sd_bus_get_unique_name(bus, &unique_name) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

class BusSweep : public testing::Test {
protected:
    // The service is started by the first test rather than in SetUpTestSuite(),
    // whose failure gtest reports as skipped tests, not as failed ones.
    void SetUp() override {
        if (service_)
            return;
        // The first syslog() loads the time zone, which the C library keeps
        // for the whole process; load it here, so that no run counts it.
        tzset();
        service_ = new sorvel::private_bus::PrivateService(std::string(SORVEL_FIXTURES_DIR) +
                                                           "/sim/basic.json");
        // Both for the library's own connections and for the runs' sd_bus_open_system().
        setenv("DBUS_SYSTEM_BUS_ADDRESS", service_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        delete service_;
        service_ = nullptr;
    }

    static sorvel::private_bus::PrivateService *service_;
};

sorvel::private_bus::PrivateService *BusSweep::service_ = nullptr;

// Sweeps query on the caller's connection and on the library's own. A run is
// right when text() of its result equals that of the reading without failure;
// after a failed allocation the result may also be NULL.
template <typename List>
void sweep_query(List (*query)(sd_bus *), void (*release)(List), std::string (*text)(List),
                 const std::vector<std::string> &allowed_stops) {
    List reading = query(nullptr);
    ASSERT_NE(reading, nullptr);
    const std::string expected = text(reading);
    release(reading);

    for (bool own_connection : {false, true}) {
        SCOPED_TRACE(own_connection ? "the library's own connection" : "the caller's connection");
        std::vector<sweep::Run> runs = sweep::run([&] {
            sd_bus *bus = nullptr;
            if (!own_connection && !(bus = open_ready_bus()))
                return false;
            List result = query(bus);
            bool right;
            {
                sweep::Unswept unswept;
                std::string got = result ? text(result) : "NULL";
                right = got == expected || (sweep::allocation_failed() && !result);
                if (!right)
                    std::fprintf(stderr, "got %s", got.c_str());
            }
            release(result);
            sd_bus_flush_close_unref(bus);
            return right;
        });
        EXPECT_EQ(sweep::problems(runs, allowed_stops), "");
        EXPECT_GT(runs.size(), 1u);
    }
}

TEST_F(BusSweep, DeviceQueryGivesNullOrTheWholeList) {
    sweep_query<sorvel_device **>(sorvel_get_devices, sorvel_device_free_devices, devices_text,
                                  gain_box_stop);
}

TEST_F(BusSweep, CapabilityQueryGivesNullOrTheWholeList) {
    sweep_query<sorvel_device_cap **>(sorvel_get_devices_caps,
                                      sorvel_device_cap_free_devices_capabilities, caps_text,
                                      capability_model_stops);
}

// The written gain is set back at the start of each run, so that every run
// writes. A run returns true and has written the gain or, only when an
// allocation failed, returns false; the service may then hold either gain.
TEST_F(BusSweep, SettingsWriterLeavesNothingAllocated) {
    device_list wanted{sorvel_get_devices(service_->bus())};
    ASSERT_NE(wanted.get(), nullptr);
    sorvel_channel *left =
        wanted.get()[0]->inputs[0]->connection_types[0]->signaling_types[0]->channels[0];
    ASSERT_STREQ(left->object_path, "/com/velk/Sorvel/dsp/in_mic/analog/balanced/left");
    const int32_t first_gain = *left->gain;
    *left->gain = first_gain + 3;

    std::vector<sweep::Run> runs = sweep::run([&] {
        sd_bus *bus = open_ready_bus();
        if (!bus)
            return false;
        auto gain = [bus, left](int32_t *value) {
            sweep::Unswept unswept;
            return sd_bus_get_property_trivial(bus, "com.velk.Sorvel", left->object_path,
                                               "com.velk.AudioChannel", "Gain", nullptr, 'i',
                                               value) >= 0;
        };
        bool reset;
        {
            sweep::Unswept unswept;
            reset =
                sd_bus_set_property(bus, "com.velk.Sorvel", left->object_path,
                                    "com.velk.AudioChannel", "Gain", nullptr, "i", first_gain) >= 0;
        }
        bool written = sorvel_set_devices(wanted.get(), bus);
        int32_t now = 0;
        bool right =
            reset && (written ? gain(&now) && now == *left->gain : sweep::allocation_failed());
        sd_bus_flush_close_unref(bus);
        return right;
    });
    EXPECT_EQ(sweep::problems(runs, gain_box_stop), "");
    EXPECT_GT(runs.size(), 1u);
}

// Inside a run, unswept: has the simulator announce a gain on channel_path
// and processes bus until the subscription's callback sets heard.
bool hears_the_service(sd_bus *bus, const char *channel_path, const bool &heard) {
    sweep::Unswept unswept;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "com.velk.Sorvel", "/com/velk/SorvelSim",
                               "com.velk.SorvelSim.Control", "EmitPropertiesChanged", &error,
                               nullptr, "osa{sv}as", channel_path, "com.velk.AudioChannel", 1,
                               "Gain", "i", 5, 0);
    sd_bus_error_free(&error);
    const time_t deadline = time(nullptr) + 60;
    while (r >= 0 && !heard && time(nullptr) < deadline) {
        r = sd_bus_process(bus, nullptr);
        if (r == 0)
            r = sd_bus_wait(bus, 100 * 1000);
    }
    return heard;
}

// A subscription made under failing allocations is NULL or one that works.
TEST_F(BusSweep, ChannelSubscriptionGivesNullOrOneThatHearsTheService) {
    device_list devices{sorvel_get_devices(service_->bus())};
    ASSERT_NE(devices.get(), nullptr);
    const sorvel_channel *channel =
        devices.get()[0]->inputs[0]->connection_types[0]->signaling_types[0]->channels[0];

    std::vector<sweep::Run> runs = sweep::run([&] {
        sd_bus *bus = open_ready_bus();
        if (!bus)
            return false;
        bool heard = false;
        sorvel_subscription *subscription = sorvel_sub_channel_props(
            bus, channel,
            [](const char *, const sorvel_property *, void *flag) {
                *static_cast<bool *>(flag) = true;
            },
            &heard);
        bool right = subscription ? hears_the_service(bus, channel->object_path, heard)
                                  : sweep::allocation_failed();
        sorvel_free_subscription(subscription);
        sd_bus_flush_close_unref(bus);
        return right;
    });
    EXPECT_EQ(sweep::problems(runs), "");
    EXPECT_GT(runs.size(), 1u);
}

} // namespace
