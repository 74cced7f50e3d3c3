// change_gain: the C++ form of change_gain.c, on <sorvel/sorvel.hpp>.
//
//   cmake -S examples -B build-examples && cmake --build build-examples
//   ./build-examples/change_gain_cpp [GAIN]     (default: the current gain minus 1)
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <sorvel/sorvel.hpp>

namespace {

// The first channel below the connections, or nullptr.
sorvel_channel *first_channel(sorvel::array_view<sorvel_connection> connections) {
    for (sorvel_connection &connection : connections)
        for (sorvel_connection_type &type : sorvel::view(connection.connection_types))
            for (sorvel_signaling_type &signaling : sorvel::view(type.signaling_types))
                if (!sorvel::view(signaling.channels).empty())
                    return signaling.channels[0];
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    // One connection for the read and the write; the handle closes it.
    sorvel::bus bus = sorvel::bus::system();
    sorvel::device_list devices = sorvel::device_list::read(bus.get());
    if (!devices) {
        std::fprintf(
            stderr,
            "change_gain: cannot read the audio configuration (is com.velk.Sorvel running?)\n");
        return 1;
    }

    sorvel_channel *channel = nullptr;
    for (sorvel_device &device : devices) {
        channel = first_channel(sorvel::view(device.outputs));
        if (!channel)
            channel = first_channel(sorvel::view(device.inputs));
        if (channel)
            break;
    }
    std::optional<int32_t> old_gain = channel ? sorvel::value(channel->gain) : std::nullopt;
    if (!old_gain) {
        std::fprintf(stderr, "change_gain: the configuration has no channel\n");
        return 1;
    }

    *channel->gain =
        argc > 1 ? static_cast<int32_t>(std::strtol(argv[1], nullptr, 10)) : *old_gain - 1;
    std::printf("%s: gain %d -> %d\n", channel->object_path, *old_gain, *channel->gain);

    // Only the values that differ from the service's are written: here, one.
    if (!devices.write(bus.get())) {
        std::fprintf(stderr, "change_gain: the service refused the change\n");
        return 1;
    }
    return 0;
}
