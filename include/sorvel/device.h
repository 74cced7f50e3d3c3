/*
 * The device list: the whole audio configuration as one tree of plain records.
 *
 * devices -> inputs/outputs (connections) -> connection types -> signaling
 * types -> channels. Every field may be absent (NULL); an absent array is an
 * empty one. A record owns every field, and releasing it releases its whole
 * subtree. Constructors copy strings, box scalars and take over arrays.
 */
#ifndef SORVEL_DEVICE_H
#define SORVEL_DEVICE_H

#include <stdbool.h>
#include <stdint.h>

#include <sorvel/export.h>

SORVEL_BEGIN_DECLS

/** One channel of a signaling type. */
typedef struct sorvel_channel {
    char *id;
    int32_t *gain; /**< boxed 32-bit gain */
    bool *mute;    /**< boxed flag; read its byte */
    char *object_path;
    char *parent_path; /**< object path of the signaling type */
} sorvel_channel;

/** One signaling type of a connection type. */
typedef struct sorvel_signaling_type {
    char *id;
    char *power_type; /**< absent when the signaling type has no power interface */
    sorvel_channel **channels;
    char *object_path;
    char *parent_path; /**< object path of the connection type */
} sorvel_signaling_type;

/** One connection type of a connection. */
typedef struct sorvel_connection_type {
    char *id;
    char *signaling_type_selected; /**< id of an entry of signaling_types */
    sorvel_signaling_type **signaling_types;
    char *object_path;
    char *parent_path; /**< object path of the connection */
} sorvel_connection_type;

/** One input or output connection of a device; the array holding it tells which. */
typedef struct sorvel_connection {
    char *id;
    char *name;
    bool *enabled;
    char *connection_type_selected; /**< id of an entry of connection_types */
    sorvel_connection_type **connection_types;
    char *object_path;
    char *parent_path; /**< object path of the device */
} sorvel_connection;

/** One audio device. */
typedef struct sorvel_device {
    char *id;
    char *name;
    bool *enabled;
    sorvel_connection **inputs;
    sorvel_connection **outputs;
    char *object_path;
} sorvel_device;

/* Constructors return a new record (NULL when it cannot be allocated);
 * appenders return the grown array (NULL when it cannot grow: the array and the
 * record then stay the caller's); release functions accept NULL. */

SORVEL_API sorvel_channel *sorvel_device_new_channel(const char *id, int32_t gain,
                                                     bool mute) SORVEL_NOEXCEPT;
SORVEL_API sorvel_channel *sorvel_device_new_channel_empty(void) SORVEL_NOEXCEPT;
SORVEL_API sorvel_channel **sorvel_device_add_channel(sorvel_channel **channels,
                                                      sorvel_channel *channel) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_free_channel(sorvel_channel *channel) SORVEL_NOEXCEPT;

SORVEL_API sorvel_signaling_type *
sorvel_device_new_signaling_type(const char *id, const char *power_type,
                                 sorvel_channel **channels) SORVEL_NOEXCEPT;
SORVEL_API sorvel_signaling_type *sorvel_device_new_signaling_type_empty(void) SORVEL_NOEXCEPT;
SORVEL_API sorvel_signaling_type **
sorvel_device_add_signaling_type(sorvel_signaling_type **signaling_types,
                                 sorvel_signaling_type *signaling_type) SORVEL_NOEXCEPT;
SORVEL_API void
sorvel_device_free_signaling_type(sorvel_signaling_type *signaling_type) SORVEL_NOEXCEPT;

SORVEL_API sorvel_connection_type *
sorvel_device_new_connection_type(const char *id, const char *signaling_type_selected,
                                  sorvel_signaling_type **signaling_types) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_type *sorvel_device_new_connection_type_empty(void) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_type **
sorvel_device_add_connection_type(sorvel_connection_type **connection_types,
                                  sorvel_connection_type *connection_type) SORVEL_NOEXCEPT;
SORVEL_API void
sorvel_device_free_connection_type(sorvel_connection_type *connection_type) SORVEL_NOEXCEPT;

SORVEL_API sorvel_connection *
sorvel_device_new_connection(const char *id, const char *name, bool enabled,
                             const char *connection_type_selected,
                             sorvel_connection_type **connection_types) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection *sorvel_device_new_connection_empty(void) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection **
sorvel_device_add_connection(sorvel_connection **connections,
                             sorvel_connection *connection) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_free_connection(sorvel_connection *connection) SORVEL_NOEXCEPT;

SORVEL_API sorvel_device *sorvel_device_new_device(const char *id, const char *name, bool enabled,
                                                   sorvel_connection **inputs,
                                                   sorvel_connection **outputs) SORVEL_NOEXCEPT;
SORVEL_API sorvel_device *sorvel_device_new_device_empty(void) SORVEL_NOEXCEPT;
SORVEL_API sorvel_device **sorvel_device_add_device(sorvel_device **devices,
                                                    sorvel_device *device) SORVEL_NOEXCEPT;
SORVEL_API void sorvel_device_free_device(sorvel_device *device) SORVEL_NOEXCEPT;

/** Releases every device, first to last, then the list; NULL is ignored. */
SORVEL_API void sorvel_device_free_devices(sorvel_device **devices) SORVEL_NOEXCEPT;

/* Lookups: the first record of one array (never its children) whose field
 * equals the key; NULL for a NULL array, an empty one, a NULL key or no match.
 * The result is borrowed from the array. */

SORVEL_API sorvel_device *sorvel_device_get_device(sorvel_device **devices,
                                                   const char *id) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection *sorvel_device_get_connection(sorvel_connection **connections,
                                                           const char *id) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection *
sorvel_device_get_connection_by_object_path(sorvel_connection **connections,
                                            const char *object_path) SORVEL_NOEXCEPT;
SORVEL_API sorvel_connection_type *
sorvel_device_get_connection_type(sorvel_connection_type **connection_types,
                                  const char *id) SORVEL_NOEXCEPT;
SORVEL_API sorvel_signaling_type *
sorvel_device_get_signaling_type(sorvel_signaling_type **signaling_types,
                                 const char *id) SORVEL_NOEXCEPT;
SORVEL_API sorvel_channel *sorvel_device_get_channel(sorvel_channel **channels,
                                                     const char *id) SORVEL_NOEXCEPT;

/* Comparisons of the settings that matter (ids, names, flags, selections and
 * the channels of the selected signaling type), pair by pair over the shorter
 * array; object paths are left out. A NULL side compares equal. */

SORVEL_API bool sorvel_device_connections_equal(sorvel_connection **a,
                                                sorvel_connection **b) SORVEL_NOEXCEPT;
SORVEL_API bool sorvel_device_devices_equal(sorvel_device **a, sorvel_device **b) SORVEL_NOEXCEPT;

SORVEL_END_DECLS

#endif
