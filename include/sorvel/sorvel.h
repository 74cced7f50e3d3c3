/*
 * libsorvel: client of the audio service "com.velk.Sorvel" on the system bus.
 *
 * The one header a caller includes. Functions that take an sd_bus use the
 * caller's connection and leave it open; given NULL they open the system bus
 * and close it again before returning.
 */
#ifndef SORVEL_SORVEL_H
#define SORVEL_SORVEL_H

#include <stdint.h>

#include <jansson.h>
#include <systemd/sd-bus.h>

#include <sorvel/device.h>
#include <sorvel/device_capability.h>
#include <sorvel/export.h>
#include <sorvel/parser.h>
#include <sorvel/utils.h>

SORVEL_BEGIN_DECLS

/** One changed property of a notification; the list ends with name == NULL. */
typedef struct sorvel_property {
    const char *name; /**< points into the signal; valid during the callback */
    union {
        const char *s;
        int32_t i;
        int b;
    } value;
} sorvel_property;

/** Called with the signal's object path, the changed properties and user_data. */
typedef void (*sorvel_props_cb)(const char *object_path, const sorvel_property *properties,
                                void *user_data);

/** A live subscription; release with sorvel_free_subscription(). */
typedef struct sorvel_subscription {
    void *user_data;
    sorvel_props_cb callback;
    sd_bus_slot *slot;
} sorvel_subscription;

/** New device list read from the service, or NULL on failure or when it has no device. */
SORVEL_API sorvel_device **sorvel_get_devices(sd_bus *bus) SORVEL_NOEXCEPT;

/**
 * Writes every value of devices (borrowed) that differs from the service's,
 * matching records by id. After a failed write the whole first reading is
 * written back, a value another client changed meanwhile included, and false
 * is returned. devices must hold at least one device.
 */
SORVEL_API bool sorvel_set_devices(sorvel_device **devices, sd_bus *bus) SORVEL_NOEXCEPT;

/** New capability list from the service, or NULL on failure or when it reports no device. */
SORVEL_API sorvel_device_cap **sorvel_get_devices_caps(sd_bus *bus) SORVEL_NOEXCEPT;

/**
 * Calls callback for every signal of the service on the connection's object
 * path, while the caller processes bus. Only connection->object_path is read.
 * Takes two of bus's match rules (a stock system bus allows 512 a connection);
 * NULL when the bus refuses them.
 */
SORVEL_API sorvel_subscription *sorvel_sub_connection_props(sd_bus *bus,
                                                            const sorvel_connection *connection,
                                                            sorvel_props_cb callback,
                                                            void *user_data) SORVEL_NOEXCEPT;
/** The same for a channel ("Gain", "Mute"). */
SORVEL_API sorvel_subscription *sorvel_sub_channel_props(sd_bus *bus, const sorvel_channel *channel,
                                                         sorvel_props_cb callback,
                                                         void *user_data) SORVEL_NOEXCEPT;
/** Removes the matches and releases the subscription; NULL is ignored. */
SORVEL_API void sorvel_free_subscription(sorvel_subscription *subscription) SORVEL_NOEXCEPT;

/** Same as parser_devices_to_json(). */
SORVEL_API json_t *sorvel_parse_devices_to_json(sorvel_device **devices) SORVEL_NOEXCEPT;
/** Same as parser_json_to_devices(). */
SORVEL_API sorvel_device **sorvel_parse_json_to_devices(json_t *json) SORVEL_NOEXCEPT;

SORVEL_END_DECLS

#endif
