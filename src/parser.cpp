// The device list as a JSON document and back, through the document's one
// reader and one writer; the public reader drops the reason of a refusal,
// the public writer that of a list it cannot write.
#include <sorvel/parser.h>

#include <sorvel/sorvel.h>

#include "src/document/document_reader.h"
#include "src/document/document_writer.h"

json_t *parser_devices_to_json(sorvel_device **devices) noexcept {
    return sorvel::document::devices_to_tree(devices);
}

sorvel_device **parser_json_to_devices(json_t *json) noexcept {
    sorvel::document::Refusal refusal;
    return sorvel::document::read_devices(json, sorvel::document::EmptyList::Refused, refusal);
}

json_t *sorvel_parse_devices_to_json(sorvel_device **devices) noexcept {
    return parser_devices_to_json(devices);
}

sorvel_device **sorvel_parse_json_to_devices(json_t *json) noexcept {
    return parser_json_to_devices(json);
}
