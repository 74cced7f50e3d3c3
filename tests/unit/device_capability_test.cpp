// Capability records: lists, appenders, release, walk, search and contract checks.
#include <sorvel/device_capability.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts the entries ahead of the terminating null pointer, so the array must end in one. A null
// array counts as 0 because it is tested before it is indexed. A null entry also ends the count:
// {first, null} gives 1.
template <typename Entry> int count(Entry **array) {
    int n = 0;
    while (array && array[n])
        ++n;
    return n;
}

TEST(CapLists, IntListGrowsByOneBoxAtATime) {
    // An append to a null list starts a new one: -5 lands in slot 0 and the terminator in slot 1.
    int32_t **started = sorvel_device_cap_add_int(nullptr, -5);
    ASSERT_NE(started, nullptr);
    ASSERT_NE(started[0], nullptr);
    EXPECT_EQ(*started[0], -5);
    EXPECT_EQ(started[1], nullptr);
    sorvel_device_cap_free_int_list(started);

    // An explicitly created list holds just the terminator and is the other valid starting point
    // for appends.
    int32_t **list = sorvel_device_cap_new_int_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    list = sorvel_device_cap_add_int(list, 48000);
    ASSERT_EQ(count(list), 1);
    list = sorvel_device_cap_add_int(list, 44100);
    // The extreme values show that no number is reserved as an end marker; the list ends at a null
    // pointer, so each int32_t value can be stored.
    list = sorvel_device_cap_add_int(list, INT32_MIN);
    list = sorvel_device_cap_add_int(list, INT32_MAX);
    ASSERT_EQ(count(list), 4);
    EXPECT_EQ(*list[0], 48000);
    EXPECT_EQ(*list[1], 44100);
    EXPECT_EQ(*list[2], INT32_MIN);
    EXPECT_EQ(*list[3], INT32_MAX);
    sorvel_device_cap_free_int_list(list);

    // A single box made outside a list has its own release function.
    int32_t *box = sorvel_device_cap_new_int(7);
    EXPECT_EQ(*box, 7);
    sorvel_device_cap_free_int(box);
}

TEST(CapLists, StrListStoresCopies) {
    char **list = sorvel_device_cap_new_str_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    std::string caller = "phantom";
    list = sorvel_device_cap_add_str(list, caller.c_str());
    list = sorvel_device_cap_add_str(list, "battery");
    ASSERT_EQ(count(list), 2);
    // Different addresses rule out that the list borrowed the caller's buffer.
    EXPECT_NE(list[0], caller.c_str());
    // Seven characters replace seven, so the string needs no larger buffer, and an entry that
    // still pointed into it would read "changed" below.
    caller = "changed";
    EXPECT_STREQ(list[0], "phantom");
    EXPECT_STREQ(list[1], "battery");
    sorvel_device_cap_free_str_list(list);

    char **started = sorvel_device_cap_add_str(nullptr, "none");
    ASSERT_EQ(count(started), 1);
    EXPECT_STREQ(started[0], "none");
    sorvel_device_cap_free_str_list(started);

    char *copy = sorvel_device_cap_new_str("aes3");
    EXPECT_STREQ(copy, "aes3");
    sorvel_device_cap_free_str(copy);
}

// Builds a tree from leaf to root, checking at each level that ids are copied while arrays and
// child records are adopted by pointer. That ownership is why a single release ends the test.
TEST(CapRecords, ConstructorsCopyTheIdAndTakeOverArrays) {
    // A writable array, so that the caller's text can be altered after the record is made.
    char id[] = "spdif";
    char **strs = sorvel_device_cap_add_str(nullptr, "x");
    int32_t **ints = sorvel_device_cap_add_int(nullptr, 1);
    sorvel_signaling_type_cap *signaling_type =
        sorvel_device_cap_new_signaling_type_cap(id, strs, ints);
    id[0] = 'x';
    EXPECT_STREQ(signaling_type->id, "spdif");
    // Pointer equality means the record took the arrays themselves. From here on they belong to it
    // and must not be freed separately.
    EXPECT_EQ(signaling_type->str_list, strs);
    EXPECT_EQ(signaling_type->int_list, ints);

    // A null id stays null rather than turning into an empty string, and a null child list is
    // accepted as the start for later appends.
    sorvel_connection_type_cap *connection_type =
        sorvel_device_cap_new_connection_type_cap(nullptr, nullptr);
    EXPECT_EQ(connection_type->id, nullptr);
    EXPECT_EQ(connection_type->signaling_types, nullptr);
    // The appender updates the parent's field and also returns the array, so both must name the
    // same pointer.
    sorvel_signaling_type_cap **signaling_types =
        sorvel_device_cap_add_signaling_type(connection_type, signaling_type);
    EXPECT_EQ(connection_type->signaling_types, signaling_types);
    ASSERT_EQ(count(signaling_types), 1);
    EXPECT_EQ(signaling_types[0], signaling_type);

    sorvel_connection_cap *connection = sorvel_device_cap_new_connection_cap("in1", nullptr);
    sorvel_connection_type_cap **connection_types =
        sorvel_device_cap_add_connection_type(connection, connection_type);
    EXPECT_EQ(connection->connection_types, connection_types);
    ASSERT_EQ(count(connection_types), 1);
    EXPECT_EQ(connection_types[0], connection_type);

    sorvel_connection_cap *output = sorvel_device_cap_new_connection_cap(nullptr, nullptr);
    sorvel_device_cap *device = sorvel_device_cap_new_device_cap("dev0", nullptr, nullptr);
    // Inputs and outputs are separate lists of the same record type; each append must reach its
    // own list and leave one entry there.
    sorvel_connection_cap **inputs = sorvel_device_cap_add_input(device, connection);
    sorvel_connection_cap **outputs = sorvel_device_cap_add_output(device, output);
    EXPECT_EQ(device->inputs, inputs);
    EXPECT_EQ(device->outputs, outputs);
    ASSERT_EQ(count(inputs), 1);
    ASSERT_EQ(count(outputs), 1);
    EXPECT_EQ(inputs[0], connection);
    EXPECT_EQ(outputs[0], output);

    // This appender works on a bare array with no parent. The result is then handed to the device
    // constructor, which adopts it as the inputs.
    sorvel_connection_cap **more = sorvel_device_cap_add_connection(
        nullptr, sorvel_device_cap_new_connection_cap("x", nullptr));
    sorvel_device_cap *second = sorvel_device_cap_new_device_cap(nullptr, more, nullptr);
    EXPECT_EQ(second->id, nullptr);
    EXPECT_EQ(second->inputs, more);

    sorvel_device_cap **list = sorvel_device_cap_add_device_cap(nullptr, device);
    list = sorvel_device_cap_add_device_cap(list, second);
    ASSERT_EQ(count(list), 2);
    EXPECT_EQ(list[0], device);
    EXPECT_EQ(list[1], second);
    sorvel_device_cap_free_devices_capabilities(list); // the sanitizer reports anything left
}

// An appended null looks just like the terminator. The list goes from {first, null} to a count
// that is still 1, and the next append writes second into slot 1, giving {first, second, null}.
TEST(CapRecords, AppendedNullRecordIsOverwrittenByTheNextAppend) {
    sorvel_device_cap *first = sorvel_device_cap_new_device_cap("a", nullptr, nullptr);
    sorvel_device_cap *second = sorvel_device_cap_new_device_cap("b", nullptr, nullptr);
    sorvel_device_cap **list = sorvel_device_cap_add_device_cap(nullptr, first);
    list = sorvel_device_cap_add_device_cap(list, nullptr);
    EXPECT_EQ(count(list), 1);
    list = sorvel_device_cap_add_device_cap(list, second);
    ASSERT_EQ(count(list), 2);
    EXPECT_EQ(list[1], second);
    EXPECT_EQ(list[2], nullptr);
    sorvel_device_cap_free_devices_capabilities(list);
}

// There is nothing to compare here: the test passes if each call returns without crashing.
TEST(CapRecords, ReleaseFunctionsAcceptNull) {
    sorvel_device_cap_free_int(nullptr);
    sorvel_device_cap_free_int_list(nullptr);
    sorvel_device_cap_free_str(nullptr);
    sorvel_device_cap_free_str_list(nullptr);
    sorvel_device_cap_free_signaling_type_cap(nullptr);
    sorvel_device_cap_free_connection_type_cap(nullptr);
    sorvel_device_cap_free_connection_cap(nullptr);
    sorvel_device_cap_free_device_cap(nullptr);
    sorvel_device_cap_free_devices_capabilities(nullptr);
}

// Builds a capability list in the order the capability query uses: each
// record hangs in the tree before its children are read.
TEST(CapRecords, TreeBuiltTopDownIsReleasedWhole) {
    sorvel_device_cap **list = nullptr;
    for (const char *device_id : {"dev0", "dev1"}) {
        sorvel_device_cap *device = sorvel_device_cap_new_device_cap(device_id, nullptr, nullptr);
        // The list stores the pointer, so children added through device later show up in the tree
        // without touching the list again.
        list = sorvel_device_cap_add_device_cap(list, device);
        for (int side = 0; side < 2; ++side) {
            sorvel_connection_cap *connection =
                sorvel_device_cap_new_connection_cap("conn", nullptr);
            // The returned array can be dropped because the appender has already stored it in the
            // device. Side 0 becomes an input and side 1 an output.
            side ? sorvel_device_cap_add_output(device, connection)
                 : sorvel_device_cap_add_input(device, connection);
            sorvel_connection_type_cap *connection_type =
                sorvel_device_cap_new_connection_type_cap("digital", nullptr);
            sorvel_device_cap_add_connection_type(connection, connection_type);
            sorvel_signaling_type_cap *signaling_type =
                sorvel_device_cap_new_signaling_type_cap("spdif", nullptr, nullptr);
            sorvel_device_cap_add_signaling_type(connection_type, signaling_type);
            // The value lists are filled after their record is linked. These appenders see just
            // the array and not the record, so each result has to be stored back into the field.
            signaling_type->str_list = sorvel_device_cap_new_str_list();
            signaling_type->int_list = sorvel_device_cap_new_int_list();
            signaling_type->str_list =
                sorvel_device_cap_add_str(signaling_type->str_list, "phantom");
            signaling_type->int_list = sorvel_device_cap_add_int(signaling_type->int_list, 48000);
        }
    }
    ASSERT_EQ(count(list), 2);
    // Follows the deepest path of the last branch built: the second device, its output side, down
    // to the first string.
    EXPECT_STREQ(list[1]->outputs[0]->connection_types[0]->signaling_types[0]->str_list[0],
                 "phantom");
    sorvel_device_cap_free_devices_capabilities(list);
}

// The addresses of these serve as entries, so results can be checked by identity as well as by
// value.
int a = 1, b = 2, c = 3;

// Raised by same_value on each comparison; reset it before any search whose calls are counted.
int match_calls = 0;
// Receives the entry first and the key second, and compares the integers behind them. It
// dereferences both, so a null entry must never reach it.
bool same_value(void *entry, const void *key) {
    ++match_calls;
    return *static_cast<int *>(entry) == *static_cast<const int *>(key);
}

TEST(CapWalk, SearchStopsAtTheFirstMatchAndForeachVisitsInOrder) {
    int other_two = 2;
    // The values are 1, 2, 2, 3. The second 2 sits at a different address, which tells the first
    // match from a later one.
    void *array[] = {&a, &b, &other_two, &c, nullptr};
    void *empty[] = {nullptr};
    const int key = 2;

    match_calls = 0;
    // Key 2 fails on a and matches b, so the search ends after two calls without reaching
    // other_two.
    EXPECT_EQ(sorvel_device_cap_search_ptr(array, same_value, &key), &b);
    EXPECT_EQ(match_calls, 2);
    const int absent = 9;
    match_calls = 0;
    EXPECT_EQ(sorvel_device_cap_search_ptr(array, same_value, &absent), nullptr);
    // Key 9 is compared with all four entries, and the terminator is not passed to the callback.
    EXPECT_EQ(match_calls, 4);
    EXPECT_EQ(sorvel_device_cap_search_ptr(nullptr, same_value, &key), nullptr);
    EXPECT_EQ(sorvel_device_cap_search_ptr(empty, same_value, &key), nullptr);

    // Static storage lets the lambda use the vector without a capture, which keeps it convertible
    // to a plain function pointer. The clear matters when the test is repeated in one process.
    static std::vector<void *> seen;
    seen.clear();
    auto record = [](void *entry) { seen.push_back(entry); };
    sorvel_device_cap_foreach_ptr(nullptr, record);
    sorvel_device_cap_foreach_ptr(empty, record);
    EXPECT_TRUE(seen.empty());
    sorvel_device_cap_foreach_ptr(array, record);
    EXPECT_EQ(seen, (std::vector<void *>{&a, &b, &other_two, &c}));
}

TEST(CapLookup, FindsTheFirstDeviceByIdAndSkipsThoseWithout) {
    // The device without an id comes first, so each lookup by name has to step over a null id.
    sorvel_device_cap *unnamed = sorvel_device_cap_new_device_cap(nullptr, nullptr, nullptr);
    sorvel_device_cap *first = sorvel_device_cap_new_device_cap("dev0", nullptr, nullptr);
    sorvel_device_cap *duplicate = sorvel_device_cap_new_device_cap("dev0", nullptr, nullptr);
    sorvel_device_cap *other = sorvel_device_cap_new_device_cap("dev1", nullptr, nullptr);
    sorvel_device_cap **list = nullptr;
    for (sorvel_device_cap *device : {unnamed, first, duplicate, other})
        list = sorvel_device_cap_add_device_cap(list, device);

    // Two devices share "dev0"; the one appended earlier is returned.
    EXPECT_EQ(sorvel_device_cap_get_device_cap(list, "dev0"), first);
    EXPECT_EQ(sorvel_device_cap_get_device_cap(list, "dev1"), other);
    // "dev" is a prefix of the stored ids but equals none, so the whole id must match.
    EXPECT_EQ(sorvel_device_cap_get_device_cap(list, "dev"), nullptr);
    // A null id finds nothing, even though the unnamed device has a null id too.
    EXPECT_EQ(sorvel_device_cap_get_device_cap(list, nullptr), nullptr);
    sorvel_device_cap *empty[] = {nullptr};
    EXPECT_EQ(sorvel_device_cap_get_device_cap(nullptr, "dev0"), nullptr);
    EXPECT_EQ(sorvel_device_cap_get_device_cap(empty, "dev0"), nullptr);
    sorvel_device_cap_free_devices_capabilities(list);
}

class CapContract : public ::testing::Test {
protected:
    // Threadsafe style re-executes the test binary for each death check, rather than just forking
    // a process that may have other threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The standard report: "file:line: function: Assertion `condition' failed."
std::string report(const char *function, const char *condition) {
    // The result is used as a regular expression, hence the escaped dot and the digits pattern for
    // the line number. The condition is inserted unescaped: "str != NULL" is fine, but one with
    // parentheses or a star would need escaping.
    return std::string("src/sorvel_device_capability\\.cpp:[0-9]+: ") + function + ": Assertion `" +
           condition + "' failed";
}

TEST_F(CapContract, AppendersStopWithoutTheirParent) {
    // The children are real records, which leaves the null parent as the one invalid argument in
    // each call below.
    sorvel_connection_cap *connection = sorvel_device_cap_new_connection_cap("in", nullptr);
    sorvel_connection_type_cap *connection_type =
        sorvel_device_cap_new_connection_type_cap("ct", nullptr);
    sorvel_signaling_type_cap *signaling_type =
        sorvel_device_cap_new_signaling_type_cap("st", nullptr, nullptr);

    EXPECT_DEATH(sorvel_device_cap_add_input(nullptr, connection),
                 report("sorvel_device_cap_add_input", "device_capability != NULL"));
    EXPECT_DEATH(sorvel_device_cap_add_output(nullptr, connection),
                 report("sorvel_device_cap_add_output", "device_capability != NULL"));
    EXPECT_DEATH(sorvel_device_cap_add_signaling_type(nullptr, signaling_type),
                 report("sorvel_device_cap_add_signaling_type", "connection_type != NULL"));
    EXPECT_DEATH(sorvel_device_cap_add_connection_type(nullptr, connection_type),
                 report("sorvel_device_cap_add_connection_type", "connection != NULL"));

    // The failed appends ran in child processes, so here the records were never linked and each
    // needs its own release.
    sorvel_device_cap_free_connection_cap(connection);
    sorvel_device_cap_free_connection_type_cap(connection_type);
    sorvel_device_cap_free_signaling_type_cap(signaling_type);
}

TEST_F(CapContract, StringsMustBePresent) {
    EXPECT_DEATH(sorvel_device_cap_new_str(nullptr),
                 report("sorvel_device_cap_new_str", "str != NULL"));
    char **list = sorvel_device_cap_new_str_list();
    EXPECT_DEATH(sorvel_device_cap_add_str(list, nullptr),
                 report("sorvel_device_cap_add_str", "str != NULL"));
    // A null list is normally a valid start, so this shows that the string is still checked when
    // no list exists.
    EXPECT_DEATH(sorvel_device_cap_add_str(nullptr, nullptr),
                 report("sorvel_device_cap_add_str", "str != NULL"));
    // The aborted append happened in another process, so this list is still empty and still has to
    // be freed.
    EXPECT_EQ(count(list), 0);
    sorvel_device_cap_free_str_list(list);
}

} // namespace
