#include "bench_devices.h"

#include <string>

#include <sorvel/sorvel.h>

namespace bench {
namespace {

char *child_path(const char *parent, const std::string &child)
{
    return utils_new_str((std::string(parent) + "/" + child).c_str());
}

} // namespace

sorvel_device **build_devices(int device_count)
{
    sorvel_device **devices = nullptr;
    for (int d = 0; d < device_count; ++d) {
        std::string device_id = "device" + std::to_string(d);
        sorvel_device *device = sorvel_device_new_device(device_id.c_str(), "Device", true, nullptr, nullptr);
        device->object_path = child_path("/com/velk/Sorvel", device_id);
        for (int c = 0; c < connections_per_device; ++c) {
            std::string connection_id = "connection" + std::to_string(c);
            sorvel_connection *connection =
                sorvel_device_new_connection(connection_id.c_str(), "Connection", true, "type0", nullptr);
            connection->object_path = child_path(device->object_path, connection_id);
            connection->parent_path = utils_new_str(device->object_path);
            for (int t = 0; t < connection_types; ++t) {
                std::string type_id = "type" + std::to_string(t);
                sorvel_connection_type *type = sorvel_device_new_connection_type(type_id.c_str(), "signal0", nullptr);
                type->object_path = child_path(connection->object_path, type_id);
                type->parent_path = utils_new_str(connection->object_path);
                for (int s = 0; s < signaling_types; ++s) {
                    std::string signal_id = "signal" + std::to_string(s);
                    sorvel_signaling_type *signal =
                        sorvel_device_new_signaling_type(signal_id.c_str(), s % 2 == 0 ? "phantom" : nullptr, nullptr);
                    signal->object_path = child_path(type->object_path, signal_id);
                    signal->parent_path = utils_new_str(type->object_path);
                    for (int h = 0; h < channels; ++h) {
                        std::string channel_id = "channel" + std::to_string(h);
                        sorvel_channel *channel = sorvel_device_new_channel(channel_id.c_str(), h - 4, h % 2 == 0);
                        channel->object_path = child_path(signal->object_path, channel_id);
                        channel->parent_path = utils_new_str(signal->object_path);
                        signal->channels = sorvel_device_add_channel(signal->channels, channel);
                    }
                    type->signaling_types = sorvel_device_add_signaling_type(type->signaling_types, signal);
                }
                connection->connection_types = sorvel_device_add_connection_type(connection->connection_types, type);
            }
            if (c < connections_per_device / 2)
                device->inputs = sorvel_device_add_connection(device->inputs, connection);
            else
                device->outputs = sorvel_device_add_connection(device->outputs, connection);
        }
        devices = sorvel_device_add_device(devices, device);
    }
    return devices;
}

int64_t channel_count(int device_count)
{
    return int64_t{device_count} * connections_per_device * connection_types * signaling_types * channels;
}

} // namespace bench
