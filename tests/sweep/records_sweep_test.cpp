// Device list records under failing allocations: a constructor returns NULL
// only when its record cannot be allocated, leaves a field absent when its
// copy or flag box cannot be made, stops the process only for the gain box,
// and leaks nothing on any path.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sorvel/device.h>

#include "sweep/alloc_failure.h"

namespace {

constexpr char null_record_mark[] = "constructor returned NULL\n";

// Inside a swept call: tells the parent that the constructor returned NULL
// (write(2) allocates nothing, so the count of allocations stays the same).
bool null_record() {
    (void)!write(STDERR_FILENO, null_record_mark, sizeof null_record_mark - 1);
    return sweep::allocation_failed();
}

// Checks the fields of one record: each holds its value, or is absent when
// the one allocation that failed in this run was its own.
class Fields {
public:
    void string(const char *field, const char *expected) {
        if (!field)
            ++absent_;
        else
            right_ = right_ && std::strcmp(field, expected) == 0;
    }
    void flag(const bool *field, unsigned char expected) {
        if (!field)
            ++absent_;
        else
            right_ = right_ && *reinterpret_cast<const unsigned char *>(field) == expected;
    }
    void untouched(const void *field) { right_ = right_ && field == nullptr; }
    bool right() const { return right_ && absent_ <= (sweep::allocation_failed() ? 1 : 0); }

private:
    int absent_ = 0;
    bool right_ = true;
};

struct ConstructorCase {
    const char *name;
    long allocations; // the record and one per copied string or box
    bool gain_box;    // the one allocation whose failure stops the process
    std::function<bool()> call;
};

const ConstructorCase constructor_cases[] = {
    {"channel", 4, true,
     [] {
         sorvel_channel *channel = sorvel_device_new_channel("left", -7, true);
         if (!channel)
             return null_record();
         Fields fields;
         fields.string(channel->id, "left");
         fields.flag(channel->mute, 1);
         fields.untouched(channel->object_path);
         fields.untouched(channel->parent_path);
         bool right = fields.right() && channel->gain && *channel->gain == -7;
         sorvel_device_free_channel(channel);
         return right;
     }},
    {"signaling type", 3, false,
     [] {
         sorvel_signaling_type *signaling_type =
             sorvel_device_new_signaling_type("spdif", "phantom", nullptr);
         if (!signaling_type)
             return null_record();
         Fields fields;
         fields.string(signaling_type->id, "spdif");
         fields.string(signaling_type->power_type, "phantom");
         fields.untouched(signaling_type->channels);
         bool right = fields.right();
         sorvel_device_free_signaling_type(signaling_type);
         return right;
     }},
    {"connection type", 3, false,
     [] {
         sorvel_connection_type *connection_type =
             sorvel_device_new_connection_type("digital", "spdif", nullptr);
         if (!connection_type)
             return null_record();
         Fields fields;
         fields.string(connection_type->id, "digital");
         fields.string(connection_type->signaling_type_selected, "spdif");
         bool right = fields.right();
         sorvel_device_free_connection_type(connection_type);
         return right;
     }},
    {"connection", 5, false,
     [] {
         sorvel_connection *connection =
             sorvel_device_new_connection("in1", "Line in", false, "digital", nullptr);
         if (!connection)
             return null_record();
         Fields fields;
         fields.string(connection->id, "in1");
         fields.string(connection->name, "Line in");
         fields.flag(connection->enabled, 0);
         fields.string(connection->connection_type_selected, "digital");
         bool right = fields.right();
         sorvel_device_free_connection(connection);
         return right;
     }},
    {"device", 4, false,
     [] {
         sorvel_device *device = sorvel_device_new_device("dev0", "Card", true, nullptr, nullptr);
         if (!device)
             return null_record();
         Fields fields;
         fields.string(device->id, "dev0");
         fields.string(device->name, "Card");
         fields.flag(device->enabled, 1);
         bool right = fields.right();
         sorvel_device_free_device(device);
         return right;
     }},
};

TEST(DeviceRecordsSweep, ConstructorsFailOnlyAsDocumented) {
    for (const ConstructorCase &test : constructor_cases) {
        SCOPED_TRACE(test.name);
        std::vector<sweep::Run> runs = sweep::run(test.call);
        EXPECT_EQ(sweep::problems(runs, test.gain_box ? std::vector<std::string>{"new_int != NULL"}
                                                      : std::vector<std::string>{}),
                  "");
        ASSERT_EQ(static_cast<long>(runs.size()), test.allocations + 1);
        for (const sweep::Run &run : runs) {
            SCOPED_TRACE("allocation " + std::to_string(run.fail_at));
            // Only the first allocation, the record's, makes the result NULL.
            EXPECT_EQ(run.report.find(null_record_mark) != std::string::npos, run.fail_at == 1);
            if (run.outcome == sweep::Outcome::Stopped) {
                EXPECT_EQ(run.fail_at, 3) << "only the gain box, after the record and the id";
            }
        }
    }
}

TEST(DeviceRecordsSweep, EmptyConstructorsReturnNullOrARecord) {
    auto make_all = [] {
        // One allocation each; the chain stops at the first NULL.
        sorvel_channel *channel = sorvel_device_new_channel_empty();
        sorvel_signaling_type *signaling_type =
            channel ? sorvel_device_new_signaling_type_empty() : nullptr;
        sorvel_connection_type *connection_type =
            signaling_type ? sorvel_device_new_connection_type_empty() : nullptr;
        sorvel_connection *connection =
            connection_type ? sorvel_device_new_connection_empty() : nullptr;
        sorvel_device *device = connection ? sorvel_device_new_device_empty() : nullptr;
        bool right = device || sweep::allocation_failed();
        sorvel_device_free_channel(channel);
        sorvel_device_free_signaling_type(signaling_type);
        sorvel_device_free_connection_type(connection_type);
        sorvel_device_free_connection(connection);
        sorvel_device_free_device(device);
        return right;
    };
    std::vector<sweep::Run> runs = sweep::run(make_all);
    EXPECT_EQ(sweep::problems(runs), "");
    EXPECT_EQ(runs.size(), 6u);
}

// A builder's error path: an appender that cannot grow the array leaves the
// array and the record the caller's, to release or keep using.
TEST(DeviceRecordsSweep, AppendersLeaveArrayAndRecordToTheCaller) {
    auto build = [] {
        sorvel_device *first = sorvel_device_new_device_empty();
        if (!first)
            return sweep::allocation_failed();
        sorvel_device **devices = sorvel_device_add_device(nullptr, first);
        if (!devices) {
            sorvel_device_free_device(first);
            return sweep::allocation_failed();
        }
        sorvel_device *second = sorvel_device_new_device("dev1", nullptr, false, nullptr, nullptr);
        if (!second) {
            sorvel_device_free_devices(devices);
            return sweep::allocation_failed();
        }
        sorvel_device **grown = sorvel_device_add_device(devices, second);
        bool right;
        if (!grown) {
            right = sweep::allocation_failed() && devices[0] && !devices[1];
            sorvel_device_free_device(second);
        } else {
            right = grown[1] == second && !grown[2];
            devices = grown;
        }
        sorvel_device_free_devices(devices);
        return right;
    };
    EXPECT_EQ(sweep::problems(sweep::run(build)), "");
}

} // namespace
