// The utilities and the capability model under failing allocations: the
// utilities report a failure by NULL with the caller's list intact, except the
// two fatal boxes; the capability model stops with the check of the step that
// could not allocate.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sorvel/device_capability.h>
#include <sorvel/utils.h>

#include "sweep/alloc_failure.h"

namespace {

// The list a test starts from is made before the sweep, so each run fails
// only the allocations of the call under test.
TEST(UtilsSweep, AppendersReturnNullAndKeepTheList) {
    // Both appends run inside the sweep, so the failure can hit either. If the first gives NULL
    // there is nothing to free; if the second does, the old list must still hold "first" and its
    // terminator, and is the one to free. After a success, grown takes the place of list, whose
    // old pointer must not be used again.
    auto append_str = [] {
        char **list = utils_add_str(nullptr, "first");
        if (!list)
            return sweep::allocation_failed();
        char **grown = utils_add_str(list, "second");
        bool right;
        if (!grown) {
            right = sweep::allocation_failed() && std::strcmp(list[0], "first") == 0 && !list[1];
        } else {
            right = std::strcmp(grown[1], "second") == 0 && !grown[2];
            list = grown;
        }
        utils_free_str_list(list);
        return right;
    };
    EXPECT_EQ(sweep::problems(sweep::run(append_str)), "");

    auto append_pointer = [] {
        // The array holds pointers to this static, so the entry costs no allocation and freeing
        // the array alone releases everything.
        static int entry;
        void **array = utils_ptr_array_append(nullptr, &entry);
        if (!array)
            return sweep::allocation_failed();
        void **grown = utils_ptr_array_append(array, &entry);
        bool right = grown ? utils_n_elements(grown) == 2
                           : sweep::allocation_failed() && utils_n_elements(array) == 1;
        std::free(grown ? grown : array);
        return right;
    };
    EXPECT_EQ(sweep::problems(sweep::run(append_pointer)), "");
}

TEST(UtilsSweep, IntBoxesAreFatalOthersReturnNull) {
    auto add_int = [] {
        int32_t **list = utils_add_int(nullptr, -2);
        if (!list)
            return sweep::allocation_failed();
        bool right = *list[0] == -2 && !list[1];
        utils_free_int_list(list);
        return right;
    };
    std::vector<sweep::Run> runs = sweep::run(add_int);
    EXPECT_EQ(sweep::problems(runs, {"utils_new_int: Assertion `new_int != NULL' failed"}), "");
    // Run 0 fails the list, which comes back as NULL and passes; run 1 fails the box, which stops
    // the child; run 2 has no failure left to meet.
    ASSERT_EQ(runs.size(), 3u); // the list, then the box
    EXPECT_EQ(runs[0].outcome, sweep::Outcome::Passed);
    EXPECT_EQ(runs[1].outcome, sweep::Outcome::Stopped);
    EXPECT_NE(runs[1].report.find("src/utils.cpp:"), std::string::npos) << runs[1].report;

    // A single allocation, so two runs: the one that stops and the clean one. The call can return
    // true regardless, because a failure does not get as far as the return.
    runs = sweep::run([] {
        utils_free_int_list(utils_new_int_list());
        return true;
    });
    EXPECT_EQ(
        sweep::problems(runs, {"utils_new_int_list: Assertion `new_int_list != NULL' failed"}), "");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].outcome, sweep::Outcome::Stopped);

    // Three allocations and a final run make four. After a failure one of the three pointers is
    // NULL and is still handed to its free function, so the sweep also checks that these take
    // NULL.
    runs = sweep::run([] {
        bool *flag = utils_new_bool(true);
        char *copy = utils_new_str("text");
        char **list = utils_new_str_list();
        bool right = (flag && copy && list) || sweep::allocation_failed();
        utils_free_bool(flag);
        utils_free_str(copy);
        utils_free_str_list(list);
        return right;
    });
    EXPECT_EQ(sweep::problems(runs), "");
    EXPECT_EQ(runs.size(), 4u);
}

// One constructor or appender of the capability model, paired with its release. The call is a
// plain function pointer, so the lambdas in the table cannot capture anything. An empty entry in
// stops means that the run with that allocation failing goes on and passes.
struct CapCase {
    const char *name;
    bool (*call)();
    std::vector<std::string> stops; // the check each failing allocation stops with, in order
};

const CapCase cap_cases[] = {
    {"signaling type",
     [] {
         sorvel_device_cap_free_signaling_type_cap(
             sorvel_device_cap_new_signaling_type_cap("st", nullptr, nullptr));
         return true;
     },
     {"signaling_type != NULL", ""}},
    {"connection type",
     [] {
         sorvel_device_cap_free_connection_type_cap(
             sorvel_device_cap_new_connection_type_cap("ct", nullptr));
         return true;
     },
     {"connection_type != NULL", ""}},
    {"connection",
     [] {
         sorvel_device_cap_free_connection_cap(sorvel_device_cap_new_connection_cap("in", nullptr));
         return true;
     },
     {"connection != NULL", ""}},
    {"device",
     [] {
         sorvel_device_cap_free_device_cap(
             sorvel_device_cap_new_device_cap("dev", nullptr, nullptr));
         return true;
     },
     {"device_capability != NULL", ""}},
    {"int list",
     [] {
         sorvel_device_cap_free_int_list(
             sorvel_device_cap_add_int(sorvel_device_cap_new_int_list(), 3));
         return true;
     },
     {"new_int_list != NULL", "int_list != NULL", "new_int != NULL"}},
    {"string list",
     [] {
         sorvel_device_cap_free_str_list(
             sorvel_device_cap_add_str(sorvel_device_cap_new_str_list(), "x"));
         return true;
     },
     {"new_str_list != NULL", "str_list != NULL", "new_str != NULL"}},
    {"input",
     [] {
         sorvel_device_cap *device = sorvel_device_cap_new_device_cap(nullptr, nullptr, nullptr);
         sorvel_device_cap_add_input(device, nullptr);
         sorvel_device_cap_free_device_cap(device);
         return true;
     },
     {"device_capability != NULL", "connections != NULL"}},
};

// The identifier copy of a record constructor is not checked: a failed copy
// leaves the id absent (the empty entries above).
TEST(CapSweep, EachFailingAllocationStopsWithItsCheck) {
    for (const CapCase &test : cap_cases) {
        SCOPED_TRACE(test.name);
        std::vector<sweep::Run> runs = sweep::run(test.call);
        // One run for each expected allocation plus the final one, so the int list's three stops
        // need four runs. An ASSERT, since the loop below indexes runs by the position in stops.
        ASSERT_EQ(runs.size(), test.stops.size() + 1);
        for (size_t i = 0; i < test.stops.size(); ++i) {
            SCOPED_TRACE("allocation " + std::to_string(i + 1));
            if (test.stops[i].empty()) {
                EXPECT_EQ(runs[i].outcome, sweep::Outcome::Passed) << runs[i].report;
            } else {
                EXPECT_EQ(runs[i].outcome, sweep::Outcome::Stopped);
                EXPECT_NE(runs[i].report.find("src/sorvel_device_capability.cpp:"),
                          std::string::npos);
                // The opening quote is part of the searched text: without it, "int_list != NULL"
                // would also be found in the message for "new_int_list != NULL", and a stop at the
                // wrong step would go unnoticed.
                EXPECT_NE(runs[i].report.find("Assertion `" + test.stops[i] + "' failed"),
                          std::string::npos)
                    << runs[i].report;
            }
        }
        // The last run met no failure, so it shows that the call and its release leave nothing
        // allocated.
        EXPECT_EQ(runs.back().outcome, sweep::Outcome::Passed);
    }
}

} // namespace
