/*
 * NULL-terminated pointer arrays, boxed values and the int and string lists
 * built from them.
 *
 * A pointer array is one heap block of pointers ended by a NULL slot, exactly
 * one slot longer than its entries. NULL in place of an array is an empty
 * array. Appenders return the array, which may have moved: store the result in
 * place of the array passed in. Everything is allocated with malloc/realloc and
 * may be released with free().
 */
#ifndef SORVEL_UTILS_H
#define SORVEL_UTILS_H

#include <stdbool.h>
#include <stdint.h>

#include <sorvel/export.h>

SORVEL_BEGIN_DECLS

/** Number of entries before the terminating NULL; 0 for NULL. */
SORVEL_API int utils_n_elements(void **array) SORVEL_NOEXCEPT;

/**
 * Appends element and returns the grown array (new when array is NULL).
 * Returns NULL when the block cannot be grown; array is then unchanged and
 * still the caller's.
 */
SORVEL_API void **utils_ptr_array_append(void **array, void *element) SORVEL_NOEXCEPT;

/** Calls fn with each entry, first to last. fn must not resize the array. */
SORVEL_API void utils_ptr_array_foreach(void **array, void (*fn)(void *entry)) SORVEL_NOEXCEPT;

/** Calls fn with each entry and data, first to last. */
SORVEL_API void utils_ptr_array_foreach_data(void **array, void (*fn)(void *entry, void *data),
                                             void *data) SORVEL_NOEXCEPT;

/** The first entry for which match(entry, key) is true, or NULL (borrowed). */
SORVEL_API void *utils_ptr_array_search(void **array, bool (*match)(void *entry, const void *key),
                                        const void *key) SORVEL_NOEXCEPT;

/** New boxed int. Stops the process when it cannot be allocated. */
SORVEL_API int32_t *utils_new_int(int32_t value) SORVEL_NOEXCEPT;
/** Releases a boxed int; NULL is ignored. */
SORVEL_API void utils_free_int(int32_t *value) SORVEL_NOEXCEPT;

/** New boxed bool (one byte, 0 or 1), or NULL when it cannot be allocated. */
SORVEL_API bool *utils_new_bool(bool value) SORVEL_NOEXCEPT;
/** Releases a boxed bool; NULL is ignored. */
SORVEL_API void utils_free_bool(bool *value) SORVEL_NOEXCEPT;

/** New heap copy of str, or NULL when str is NULL or no memory is left. */
SORVEL_API char *utils_new_str(const char *str) SORVEL_NOEXCEPT;
/** Releases a boxed string; NULL is ignored. */
SORVEL_API void utils_free_str(char *str) SORVEL_NOEXCEPT;

/** New empty int list. Stops the process when it cannot be allocated. */
SORVEL_API int32_t **utils_new_int_list(void) SORVEL_NOEXCEPT;
/** Appends a new box holding value (a NULL list starts a new one); NULL when the list cannot grow.
 */
SORVEL_API int32_t **utils_add_int(int32_t **list, int32_t value) SORVEL_NOEXCEPT;
/** Releases every box, then the list; NULL is ignored. */
SORVEL_API void utils_free_int_list(int32_t **list) SORVEL_NOEXCEPT;

/** New empty string list, or NULL when it cannot be allocated. */
SORVEL_API char **utils_new_str_list(void) SORVEL_NOEXCEPT;
/** Appends a copy of str (a NULL list starts a new one); NULL when the list cannot grow. */
SORVEL_API char **utils_add_str(char **list, const char *str) SORVEL_NOEXCEPT;
/** Releases every string, then the list; NULL is ignored. */
SORVEL_API void utils_free_str_list(char **list) SORVEL_NOEXCEPT;

SORVEL_END_DECLS

#endif
