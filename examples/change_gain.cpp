// change_gain: the C++ form of change_gain.c, on <sorvel/sorvel.hpp>.
//
//   cmake -S examples -B build-examples && cmake --build build-examples
//   ./build-examples/change_gain_cpp [GAIN]     (default: the current gain minus 1)
//
// GAIN is a 32-bit integer; anything else is refused with exit status 2.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <sorvel/sorvel.hpp>

namespace {

// GAIN as sorvelctl set takes it: a decimal 32-bit integer, nothing else.
std::optional<int32_t> parse_gain(const char *text) {
    int32_t gain = 0;
    const char *end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, gain);
    if (stop == text || error != std::errc() || stop != end)
        return std::nullopt;
    return gain;
}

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
    std::optional<int32_t> new_gain = argc == 2 ? parse_gain(argv[1]) : std::nullopt;
    if (argc > 2 || (argc == 2 && !new_gain)) {
        if (argc == 2)
            std::fprintf(stderr, "change_gain: GAIN must be a 32-bit integer, not \"%s\"\n",
                         argv[1]);
        std::fprintf(stderr, "usage: change_gain [GAIN]\n");
        return 2;
    }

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

    if (!new_gain)
        new_gain = *old_gain > std::numeric_limits<int32_t>::min() ? *old_gain - 1 : *old_gain + 1;
    *channel->gain = *new_gain;
    std::printf("%s: gain %d -> %d\n", channel->object_path, *old_gain, *channel->gain);

    // Only the values that differ from the service's are written: here, one.
    if (!devices.write(bus.get())) {
        std::fprintf(stderr, "change_gain: the service refused the change\n");
        return 1;
    }
    return 0;
}
