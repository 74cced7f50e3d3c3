// Pointer arrays, boxed values and the int and string lists.
#include <sorvel/utils.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The arrays under test hold the addresses of these. Their values matter in the search test, where
// a (1) and c (3) must not equal the key 2.
int a = 1, b = 2, c = 3;

// An array of the given entries, built by appending them one by one.
void **array_of(std::vector<void *> entries) {
    // A null array is a valid start, as the first append then creates one. With no entries at all
    // the result stays null.
    void **array = nullptr;
    for (void *entry : entries) {
        void **grown = utils_ptr_array_append(array, entry);
        // The fatal ASSERT_NE would not compile here, since it needs a function returning void.
        EXPECT_NE(grown, nullptr);
        array = grown;
    }
    return array;
}

TEST(UtilsPtrArray, CountsEntriesBeforeTheTerminator) {
    EXPECT_EQ(utils_n_elements(nullptr), 0);
    void *empty[] = {nullptr};
    EXPECT_EQ(utils_n_elements(empty), 0);
    // The second &a stands after the terminator and must not be counted, so the result is 3 and
    // not 4.
    void *three[] = {&a, &b, &c, nullptr, &a};
    EXPECT_EQ(utils_n_elements(three), 3);
}

TEST(UtilsPtrArray, AppendKeepsOrderAndEndsWithOneNull) {
    // Appending to null makes a new array of two slots in use: the entry, then the terminator.
    void **array = utils_ptr_array_append(nullptr, &a);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array[0], &a);
    EXPECT_EQ(array[1], nullptr);

    // The returned pointer replaces the old one after each append, as the array may have moved
    // when it grew.
    array = utils_ptr_array_append(array, &b);
    array = utils_ptr_array_append(array, &c);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(utils_n_elements(array), 3);
    EXPECT_EQ(array[0], &a);
    EXPECT_EQ(array[1], &b);
    EXPECT_EQ(array[2], &c);
    EXPECT_EQ(array[3], nullptr);
    free(array);
}

TEST(UtilsPtrArray, AppendedNullIsOverwrittenByTheNextAppend) {
    void **array = array_of({&a, &b});
    // The null goes into slot 2 with the terminator after it in slot 3. Counting stops at the
    // first null, so the count stays 2.
    array = utils_ptr_array_append(array, nullptr);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(utils_n_elements(array), 2);
    EXPECT_EQ(array[2], nullptr);
    EXPECT_EQ(array[3], nullptr);

    // The end is found by counting, so &c lands in slot 2, over the null, and not in slot 3.
    array = utils_ptr_array_append(array, &c);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(utils_n_elements(array), 3);
    EXPECT_EQ(array[2], &c);
    EXPECT_EQ(array[3], nullptr);
    free(array);
}

TEST(UtilsPtrArray, WalksVisitEveryEntryInOrder) {
    // Static, so that the lambda below can reach it without a capture; a lambda with a capture
    // would not convert to a plain function pointer.
    static std::vector<void *> seen;
    auto record = [](void *entry) { seen.push_back(entry); };
    void *empty[] = {nullptr};

    // The static vector outlives one run of the test, so entries from a repeated run must go
    // first.
    seen.clear();
    utils_ptr_array_foreach(nullptr, record);
    utils_ptr_array_foreach(empty, record);
    EXPECT_TRUE(seen.empty());

    void **array = array_of({&a, &b, &c});
    utils_ptr_array_foreach(array, record);
    EXPECT_EQ(seen, (std::vector<void *>{&a, &b, &c}));

    // This walk hands a data pointer through to the callback, so a local vector is enough here.
    std::vector<void *> seen_with_data;
    auto record_into = [](void *entry, void *data) {
        static_cast<std::vector<void *> *>(data)->push_back(entry);
    };
    utils_ptr_array_foreach_data(nullptr, record_into, &seen_with_data);
    utils_ptr_array_foreach_data(empty, record_into, &seen_with_data);
    EXPECT_TRUE(seen_with_data.empty());
    utils_ptr_array_foreach_data(array, record_into, &seen_with_data);
    EXPECT_EQ(seen_with_data, (std::vector<void *>{&a, &b, &c}));
    free(array);
}

// Matches entries pointing at an int equal to the key's; counts its calls.
int match_calls = 0;
bool same_value(void *entry, const void *key) {
    ++match_calls;
    // Neither pointer is checked, so a call with the terminator would dereference null.
    return *static_cast<int *>(entry) == *static_cast<const int *>(key);
}

TEST(UtilsPtrArray, SearchReturnsTheFirstMatchAndStopsThere) {
    // Two separate variables with one value: only the address tells which of them the search
    // returned.
    int first_two = 2, second_two = 2;
    void **array = array_of({&a, &first_two, &second_two, &c});
    const int key = 2;

    match_calls = 0;
    EXPECT_EQ(utils_ptr_array_search(array, same_value, &key), &first_two);
    // a (1) fails and first_two (2) matches, which makes two calls; second_two is not looked at.
    EXPECT_EQ(match_calls, 2);

    const int absent = 9;
    match_calls = 0;
    EXPECT_EQ(utils_ptr_array_search(array, same_value, &absent), nullptr);
    EXPECT_EQ(match_calls, 4); // never called with the terminator

    void *empty[] = {nullptr};
    EXPECT_EQ(utils_ptr_array_search(nullptr, same_value, &key), nullptr);
    EXPECT_EQ(utils_ptr_array_search(empty, same_value, &key), nullptr);
    free(array);
}

TEST(UtilsBoxes, HoldTheirValues) {
    // The two ends of the range, a negative number and zero show that no value is narrowed or
    // treated as missing.
    for (int32_t value : {INT32_MIN, -3, 0, INT32_MAX}) {
        int32_t *box = utils_new_int(value);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(*box, value);
        utils_free_int(box);
    }
    for (bool value : {false, true}) {
        bool *box = utils_new_bool(value);
        ASSERT_NE(box, nullptr);
        // Read as a raw byte, since a comparison as bool could hide a stored value other than 0 or
        // 1.
        EXPECT_EQ(*reinterpret_cast<unsigned char *>(box), value ? 1 : 0);
        utils_free_bool(box);
    }
    char original[] = "line in";
    char *copy = utils_new_str(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    // Changing the source afterwards shows that the copy has storage of its own.
    original[0] = 'x';
    EXPECT_STREQ(copy, "line in");
    utils_free_str(copy);
    EXPECT_EQ(utils_new_str(nullptr), nullptr);
}

TEST(UtilsBoxes, ReleaseFunctionsAcceptNull) {
    // There is nothing to compare: the test passes when none of these calls crashes.
    utils_free_int(nullptr);
    utils_free_bool(nullptr);
    utils_free_str(nullptr);
    utils_free_int_list(nullptr);
    utils_free_str_list(nullptr);
}

TEST(UtilsIntList, StartsEmptyAndGrowsByBoxes) {
    int32_t **list = utils_new_int_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    list = utils_add_int(list, -5);
    list = utils_add_int(list, 7);
    ASSERT_NE(list, nullptr);
    // Fatal on a mismatch, because the lines below dereference both boxes. The cast lets the
    // generic counter walk the typed list, which ends in null the same way.
    ASSERT_EQ(utils_n_elements(reinterpret_cast<void **>(list)), 2);
    EXPECT_EQ(*list[0], -5);
    EXPECT_EQ(*list[1], 7);
    EXPECT_EQ(list[2], nullptr);
    utils_free_int_list(list);

    // A null list is accepted and started by the first value, without utils_new_int_list.
    int32_t **started = utils_add_int(nullptr, INT32_MIN);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(*started[0], INT32_MIN);
    EXPECT_EQ(started[1], nullptr);
    utils_free_int_list(started);
}

TEST(UtilsStrList, StoresCopiesAndSkipsNull) {
    char **list = utils_new_str_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);

    std::string caller = "spdif";
    list = utils_add_str(list, caller.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list[0], caller.c_str());
    // Rewrites the caller's string, so a list that had kept the pointer instead of a copy would
    // not still read "spdif".
    caller = "changed";
    EXPECT_STREQ(list[0], "spdif");

    // A NULL string adds no visible entry; the next one fills its slot.
    list = utils_add_str(list, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(utils_n_elements(reinterpret_cast<void **>(list)), 1);
    list = utils_add_str(list, "analog");
    ASSERT_NE(list, nullptr);
    // "analog" takes slot 1, where the null went, so the count goes from 1 to 2.
    ASSERT_EQ(utils_n_elements(reinterpret_cast<void **>(list)), 2);
    EXPECT_STREQ(list[1], "analog");
    EXPECT_EQ(list[2], nullptr);
    utils_free_str_list(list);

    char **started = utils_add_str(nullptr, "hdmi");
    ASSERT_NE(started, nullptr);
    EXPECT_STREQ(started[0], "hdmi");
    EXPECT_EQ(started[1], nullptr);
    utils_free_str_list(started);
}

} // namespace
