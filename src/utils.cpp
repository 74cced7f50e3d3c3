// NULL-terminated pointer arrays, boxed values and the int and string lists.
#include <sorvel/utils.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "fatal_check.h"

int utils_n_elements(void **array) noexcept {
    int count = 0;
    if (array)
        while (array[count])
            ++count;
    return count;
}

void **utils_ptr_array_append(void **array, void *element) noexcept {
    const size_t count = static_cast<size_t>(utils_n_elements(array));
    // Exactly the entries, the new one and the terminator: no spare room.
    auto **grown = static_cast<void **>(realloc(array, (count + 2) * sizeof(void *)));
    if (!grown)
        return nullptr;
    grown[count] = element;
    grown[count + 1] = nullptr;
    return grown;
}

void utils_ptr_array_foreach(void **array, void (*fn)(void *entry)) noexcept {
    for (size_t i = 0; array && array[i]; ++i)
        fn(array[i]);
}

void utils_ptr_array_foreach_data(void **array, void (*fn)(void *entry, void *data),
                                  void *data) noexcept {
    for (size_t i = 0; array && array[i]; ++i)
        fn(array[i], data);
}

void *utils_ptr_array_search(void **array, bool (*match)(void *entry, const void *key),
                             const void *key) noexcept {
    for (size_t i = 0; array && array[i]; ++i)
        if (match(array[i], key))
            return array[i];
    return nullptr;
}

int32_t *utils_new_int(int32_t value) noexcept {
    auto *new_int = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    SORVEL_CHECK(new_int != NULL);
    *new_int = value;
    return new_int;
}

void utils_free_int(int32_t *value) noexcept { free(value); }

bool *utils_new_bool(bool value) noexcept {
    auto *box = static_cast<unsigned char *>(malloc(sizeof(bool)));
    if (!box)
        return nullptr;
    *box = value ? 1 : 0;
    return reinterpret_cast<bool *>(box);
}

void utils_free_bool(bool *value) noexcept { free(value); }

char *utils_new_str(const char *str) noexcept { return str ? strdup(str) : nullptr; }

void utils_free_str(char *str) noexcept { free(str); }

int32_t **utils_new_int_list(void) noexcept {
    auto **new_int_list = static_cast<int32_t **>(calloc(1, sizeof(int32_t *)));
    SORVEL_CHECK(new_int_list != NULL);
    return new_int_list;
}

int32_t **utils_add_int(int32_t **list, int32_t value) noexcept {
    // Grow first (a NULL list is allocated afresh), then box the value into the new slot.
    const int count = utils_n_elements(reinterpret_cast<void **>(list));
    auto **grown = reinterpret_cast<int32_t **>(
        utils_ptr_array_append(reinterpret_cast<void **>(list), nullptr));
    if (!grown)
        return nullptr;
    grown[count] = utils_new_int(value);
    return grown;
}

void utils_free_int_list(int32_t **list) noexcept {
    utils_ptr_array_foreach(reinterpret_cast<void **>(list),
                            [](void *entry) { utils_free_int(static_cast<int32_t *>(entry)); });
    free(list);
}

char **utils_new_str_list(void) noexcept { return static_cast<char **>(calloc(1, sizeof(char *))); }

char **utils_add_str(char **list, const char *str) noexcept {
    // The copy is made before the list grows, so that a copy that cannot be made
    // fails the call with the list untouched instead of silently adding nothing.
    char *copy = utils_new_str(str);
    if (str && !copy)
        return nullptr;
    auto **grown =
        reinterpret_cast<char **>(utils_ptr_array_append(reinterpret_cast<void **>(list), copy));
    if (!grown)
        utils_free_str(copy);
    return grown;
}

void utils_free_str_list(char **list) noexcept {
    utils_ptr_array_foreach(reinterpret_cast<void **>(list),
                            [](void *entry) { utils_free_str(static_cast<char *>(entry)); });
    free(list);
}
