/*
 * The capability list: what each device supports, as the service reports it.
 *
 * devices -> inputs/outputs -> connection types -> signaling types, each
 * signaling type with a string list and an int list. Records carry only an
 * identifier and their children. Allocation failures and missing parent
 * records stop the process with an assertion report.
 */
#ifndef SORVEL_DEVICE_CAPABILITY_H
#define SORVEL_DEVICE_CAPABILITY_H

#include <stdbool.h>
#include <stdint.h>

#include <sorvel/export.h>

SORVEL_BEGIN_DECLS

/** One signaling type with the service's string and int lists, in its order. */
typedef struct sorvel_signaling_type_cap {
    char *id;
    char **str_list;
    int32_t **int_list;
} sorvel_signaling_type_cap;

/** One connection type with the signaling types it offers. */
typedef struct sorvel_connection_type_cap {
    char *id;
    sorvel_signaling_type_cap **signaling_types;
} sorvel_connection_type_cap;

/** One input or output connection with the connection types it offers. */
typedef struct sorvel_connection_cap {
    char *id;
    sorvel_connection_type_cap **connection_types;
} sorvel_connection_cap;

/** One device with its input and output connections. */
typedef struct sorvel_device_cap {
    char *id;
    sorvel_connection_cap **inputs;
    sorvel_connection_cap **outputs;
} sorvel_device_cap;

SORVEL_API int32_t *sorvel_device_cap_new_int(int32_t value) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_cap_free_int(int32_t *value) SORVEL_NOEXCEPT;
SORVEL_API int32_t **sorvel_device_cap_new_int_list(void) SORVEL_NOEXCEPT;
SORVEL_API int32_t **sorvel_device_cap_add_int(int32_t **int_list, int32_t value) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_cap_free_int_list(int32_t **int_list) SORVEL_NOEXCEPT;
/** New copy of str, which must be present. */
SORVEL_API char *sorvel_device_cap_new_str(const char *str) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_cap_free_str(char *str) SORVEL_NOEXCEPT;
SORVEL_API char **sorvel_device_cap_new_str_list(void) SORVEL_NOEXCEPT;
/** Appends a copy of str, which must be present. */
SORVEL_API char **sorvel_device_cap_add_str(char **str_list, const char *str) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_cap_free_str_list(char **str_list) SORVEL_NOEXCEPT;

/* Constructors copy id (NULL stays absent) and take over the arrays given. */
SORVEL_API sorvel_signaling_type_cap *
sorvel_device_cap_new_signaling_type_cap(const char *id, char **str_list,
                                         int32_t **int_list) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_type_cap *sorvel_device_cap_new_connection_type_cap(
    const char *id, sorvel_signaling_type_cap **signaling_types) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_cap *
sorvel_device_cap_new_connection_cap(const char *id,
                                     sorvel_connection_type_cap **connection_types) SORVEL_NOEXCEPT;
SORVEL_API sorvel_device_cap *
sorvel_device_cap_new_device_cap(const char *id, sorvel_connection_cap **inputs,
                                 sorvel_connection_cap **outputs) SORVEL_NOEXCEPT;

/* Appenders that take the parent store the grown array into its field too. */
SORVEL_API sorvel_signaling_type_cap **
sorvel_device_cap_add_signaling_type(sorvel_connection_type_cap *connection_type,
                                     sorvel_signaling_type_cap *signaling_type) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_type_cap **
sorvel_device_cap_add_connection_type(sorvel_connection_cap *connection,
                                      sorvel_connection_type_cap *connection_type) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_cap **
sorvel_device_cap_add_connection(sorvel_connection_cap **connections,
                                 sorvel_connection_cap *connection) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_cap **
sorvel_device_cap_add_input(sorvel_device_cap *device_capability,
                            sorvel_connection_cap *connection) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_cap **
sorvel_device_cap_add_output(sorvel_device_cap *device_capability,
                             sorvel_connection_cap *connection) SORVEL_NOEXCEPT;
SORVEL_API sorvel_device_cap **
sorvel_device_cap_add_device_cap(sorvel_device_cap **devices_capabilities,
                                 sorvel_device_cap *device_capability) SORVEL_NOEXCEPT;

/* Release functions accept NULL and release the whole subtree. */
SORVEL_API void sorvel_device_cap_free_signaling_type_cap(sorvel_signaling_type_cap *signaling_type)
    SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_cap_free_connection_type_cap(
    sorvel_connection_type_cap *connection_type) SORVEL_NOEXCEPT;
SORVEL_API void
sorvel_device_cap_free_connection_cap(sorvel_connection_cap *connection) SORVEL_NOEXCEPT;
SORVEL_API void
sorvel_device_cap_free_device_cap(sorvel_device_cap *device_capability) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_cap_free_devices_capabilities(
    sorvel_device_cap **devices_capabilities) SORVEL_NOEXCEPT;

/** Calls fn with each entry, first to last. */
SORVEL_API void sorvel_device_cap_foreach_ptr(void **array,
                                              void (*fn)(void *entry)) SORVEL_NOEXCEPT;
/** The first entry for which match(entry, key) is true, or NULL (borrowed). */
SORVEL_API void *sorvel_device_cap_search_ptr(void **array,
                                              bool (*match)(void *entry, const void *key),
                                              const void *key) SORVEL_NOEXCEPT;
/** The first device capability whose id equals id, or NULL (borrowed). */
SORVEL_API sorvel_device_cap *
sorvel_device_cap_get_device_cap(sorvel_device_cap **devices_capabilities,
                                 const char *id) SORVEL_NOEXCEPT;

SORVEL_END_DECLS

#endif
