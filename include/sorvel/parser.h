/*
 * The device list as a JSON document and back.
 *
 * {"devices": [{"id", "name", "enabled", "inputs": [...], "outputs": [...],
 * "object_path"}, ...]} with connections, connection types, signaling types
 * and channels nested the same way.
 */
#ifndef SORVEL_PARSER_H
#define SORVEL_PARSER_H

#include <jansson.h>

#include <sorvel/device.h>
#include <sorvel/export.h>

SORVEL_BEGIN_DECLS

/**
 * New reference to a document holding devices (borrowed, unchanged), or NULL
 * when devices is NULL or a required field is absent. Release with json_decref().
 */
SORVEL_API json_t *parser_devices_to_json(sorvel_device **devices) SORVEL_NOEXCEPT;

/**
 * New device list read from json (borrowed), or NULL when the document holds no
 * device or cannot be read; nothing is kept on failure.
 * Release with sorvel_device_free_devices().
 */
SORVEL_API sorvel_device **parser_json_to_devices(json_t *json) SORVEL_NOEXCEPT;

SORVEL_END_DECLS

#endif
