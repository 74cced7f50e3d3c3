// The JSON form on large configurations: writing a device list as a document
// and reading the document back. The argument is the number of devices (see
// bench_devices.h).
#include <benchmark/benchmark.h>
#include <jansson.h>

#include <sorvel/sorvel.h>

#include "bench_devices.h"

namespace {

using bench::build_devices;
using bench::channel_count;

// The list is built once, outside the timed loop. Releasing the document is inside it, so the
// figure covers both making and freeing the JSON tree.
void DevicesToJson(benchmark::State &state) {
    int device_count = static_cast<int>(state.range(0));
    sorvel_device **devices = build_devices(device_count);
    for (auto _ : state) {
        json_t *document = parser_devices_to_json(devices);
        if (document == nullptr) {
            state.SkipWithError("the writer failed");
            break;
        }
        json_decref(document);
    }
    // Reports throughput in channels, which makes the two sizes comparable: a rate that falls at
    // the larger size means the cost grows faster than the configuration.
    state.SetItemsProcessed(state.iterations() * channel_count(device_count));
    sorvel_device_free_devices(devices);
}

void JsonToDevices(benchmark::State &state) {
    int device_count = static_cast<int>(state.range(0));
    sorvel_device **built = build_devices(device_count);
    json_t *document = parser_devices_to_json(built);
    // Only the document is read from here on, so the list it was made from can go before timing
    // starts. Each iteration then builds and frees a list of its own.
    sorvel_device_free_devices(built);
    for (auto _ : state) {
        sorvel_device **devices = parser_json_to_devices(document);
        if (devices == nullptr) {
            state.SkipWithError("the reader failed");
            break;
        }
        sorvel_device_free_devices(devices);
    }
    state.SetItemsProcessed(state.iterations() * channel_count(device_count));
    json_decref(document);
}

} // namespace

BENCHMARK(DevicesToJson)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(JsonToDevices)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
