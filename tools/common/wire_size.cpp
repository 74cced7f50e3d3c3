/*
 * Computes how many bytes a message body takes when marshalled, by walking its values with the
 * sd-bus read cursor and moving a byte offset along with it. measure_values and measure_value call
 * each other to descend into containers, and share one offset by reference because padding depends
 * on the distance from the start of the body. measure_body walks an array of structures or
 * dictionary entries itself, to find the largest element, and hands other bodies to
 * measure_values. The cursor is left where the walk ended, so a caller must rewind before reading
 * the message again.
 */
#include "wire_size.h"

#include <cstring>

namespace tools {
namespace {

// Rounds up to a multiple of alignment, which must not be 0: aligned(5, 4) is 8 / 4 * 4 = 8, and
// aligned(8, 4) stays 8.
uint64_t aligned(uint64_t offset, uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// The size of a fixed-size basic type (also its alignment), or 0.
uint64_t fixed_size(char type) {
    switch (type) {
    case SD_BUS_TYPE_BYTE:
        return 1;
    case SD_BUS_TYPE_INT16:
    case SD_BUS_TYPE_UINT16:
        return 2;
    case SD_BUS_TYPE_BOOLEAN:
    case SD_BUS_TYPE_INT32:
    case SD_BUS_TYPE_UINT32:
    case SD_BUS_TYPE_UNIX_FD:
        return 4;
    case SD_BUS_TYPE_INT64:
    case SD_BUS_TYPE_UINT64:
    case SD_BUS_TYPE_DOUBLE:
        return 8;
    }
    return 0;
}

// Takes a character from a signature, where a structure opens with '(' and a dictionary entry with
// '{'; measure_value gets 'r' and 'e' for these from the peek.
uint64_t alignment_of(char type) {
    switch (type) {
    case SD_BUS_TYPE_SIGNATURE:
    case SD_BUS_TYPE_VARIANT:
        return 1;
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_ARRAY:
        return 4;
    case SD_BUS_TYPE_STRUCT_BEGIN:
    case SD_BUS_TYPE_DICT_ENTRY_BEGIN:
        return 8;
    }
    return fixed_size(type);
}

int measure_values(sd_bus_message *message, uint64_t &offset);

// Measures the next value, which has type and contents; text receives a
// string or object path it holds directly.
int measure_value(sd_bus_message *message, char type, const char *contents, uint64_t &offset,
                  const char **text = nullptr) {
    switch (type) {
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
        const char *value;
        int r = sd_bus_message_read_basic(message, type, &value);
        if (r < 0)
            return r;
        // a signature has a one-byte length, strings and paths a four-byte one; all end in NUL
        offset = type == SD_BUS_TYPE_SIGNATURE ? offset + 1 : aligned(offset, 4) + 4;
        offset += std::strlen(value) + 1;
        if (text)
            *text = value;
        return 0;
    }
    case SD_BUS_TYPE_ARRAY:
        // Four bytes of length, then padding to the element's alignment: an array of 'x' at offset
        // 0 has its first element at 8, not 4.
        offset = aligned(aligned(offset, 4) + 4,
                         alignment_of(contents[0])); // the padding stays when empty
        break;
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY:
        offset = aligned(offset, 8);
        break;
    case SD_BUS_TYPE_VARIANT:
        // Length byte, signature and NUL: a variant holding "s" adds 3 bytes, and its value then
        // pads for itself.
        offset += 1 + std::strlen(contents) + 1;
        break;
    default: {
        uint64_t size = fixed_size(type);
        const char skipped[] = {type, '\0'};
        offset = aligned(offset, size) + size;
        return sd_bus_message_skip(message, skipped);
    }
    }
    int r = sd_bus_message_enter_container(message, type, contents);
    if (r >= 0)
        r = measure_values(message, offset);
    return r < 0 ? r : sd_bus_message_exit_container(message);
}

// Measures every value up to the end of the current container.
int measure_values(sd_bus_message *message, uint64_t &offset) {
    for (;;) {
        char type;
        const char *contents;
        int r = sd_bus_message_peek_type(message, &type, &contents);
        // 0 marks the end of the container and passes up as success.
        if (r <= 0)
            return r;
        if ((r = measure_value(message, type, contents, offset)) < 0)
            return r;
    }
}

} // namespace

int measure_body(sd_bus_message *message, BodySize &size) {
    size = {};
    int r = sd_bus_message_rewind(message, true);
    char type;
    const char *contents;
    if (r >= 0)
        r = sd_bus_message_peek_type(message, &type, &contents);
    if (r <= 0)
        return r;
    bool array_of_entries =
        type == SD_BUS_TYPE_ARRAY &&
        (contents[0] == SD_BUS_TYPE_STRUCT_BEGIN || contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN);
    if (!array_of_entries)
        return measure_values(message, size.bytes);

    // The array's length takes bytes 0 to 3 and its elements start at 8, even when there are none.
    size.bytes = aligned(4, 8);
    r = sd_bus_message_enter_container(message, type, contents);
    while (r >= 0 && (r = sd_bus_message_peek_type(message, &type, &contents)) > 0) {
        // Taken after the padding, so the gap between elements counts in bytes but not in
        // largest_bytes.
        uint64_t start = size.bytes = aligned(size.bytes, 8);
        char first_type;
        const char *first_contents, *name = nullptr;
        r = sd_bus_message_enter_container(message, type, contents);
        if (r >= 0 && (r = sd_bus_message_peek_type(message, &first_type, &first_contents)) > 0)
            r = measure_value(message, first_type, first_contents, size.bytes, &name);
        if (r >= 0)
            r = measure_values(message, size.bytes);
        if (r >= 0)
            r = sd_bus_message_exit_container(message);
        // A tie keeps the earlier element.
        if (r >= 0 && size.bytes - start > size.largest_bytes) {
            size.largest_bytes = size.bytes - start;
            size.largest_name = name ? name : "";
        }
    }
    if (r >= 0)
        r = sd_bus_message_exit_container(message);
    if (r >= 0)
        r = measure_values(message, size.bytes); // anything after the array
    return r < 0 ? r : 0;
}

} // namespace tools
