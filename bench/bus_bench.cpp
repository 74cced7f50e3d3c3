// The bus client against sorvel-sim on a private bus, on the configurations
// of bench_devices.h; the argument is the number of devices. Times are wall
// clock: most of a call is spent waiting for the bus and the simulator.
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include <sorvel/sorvel.h>

#include "bench_devices.h"
#include "support-plain/private_service.h"

namespace {

struct DeviceListFree {
    void operator()(sorvel_device **devices) const noexcept { sorvel_device_free_devices(devices); }
};
using DeviceList = std::unique_ptr<sorvel_device *[], DeviceListFree>;

// The simulator serving the unchanged configuration of device_count devices.
// It stays up for the next run of the same size, so that the repeated runs of
// one benchmark do not each start a bus.
sorvel::plain::PrivateService &service_for(int device_count)
{
    static std::unique_ptr<sorvel::plain::PrivateService> service;
    static int served_count = 0;
    if (!service || served_count != device_count) {
        service.reset();
        DeviceList devices(bench::build_devices(device_count));
        service = std::make_unique<sorvel::plain::PrivateService>(devices.get());
        served_count = device_count;
    }
    return *service;
}

// The gain written by the changed-gain benchmark: the first channel of the
// selected signaling type of the first input.
int32_t &first_gain(sorvel_device **devices)
{
    return *devices[0]->inputs[0]->connection_types[0]->signaling_types[0]->channels[0]->gain;
}

void report(benchmark::State &state, int device_count)
{
    const double channels = static_cast<double>(bench::channel_count(device_count));
    state.SetItemsProcessed(state.iterations() * bench::channel_count(device_count));
    state.counters["time_per_channel"] =
        benchmark::Counter(channels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void GetDevices(benchmark::State &state)
{
    const int device_count = static_cast<int>(state.range(0));
    try {
        sd_bus *bus = service_for(device_count).bus();
        for (auto _ : state) {
            DeviceList devices(sorvel_get_devices(bus));
            if (!devices || utils_n_elements(reinterpret_cast<void **>(devices.get())) != device_count) {
                state.SkipWithError("the device query failed");
                return;
            }
        }
        report(state, device_count);
    } catch (const std::exception &failure) {
        state.SkipWithError(failure.what());
    }
}

// One reading and no write.
void SetUnchangedDevices(benchmark::State &state)
{
    const int device_count = static_cast<int>(state.range(0));
    try {
        sd_bus *bus = service_for(device_count).bus();
        DeviceList devices(bench::build_devices(device_count));
        for (auto _ : state) {
            if (!sorvel_set_devices(devices.get(), bus)) {
                state.SkipWithError("writing the unchanged list failed");
                return;
            }
        }
        report(state, device_count);
    } catch (const std::exception &failure) {
        state.SkipWithError(failure.what());
    }
}

// One reading and one gain written, alternately raised and restored.
void SetOneGain(benchmark::State &state)
{
    const int device_count = static_cast<int>(state.range(0));
    try {
        sd_bus *bus = service_for(device_count).bus();
        DeviceList unchanged(bench::build_devices(device_count));
        DeviceList raised(bench::build_devices(device_count));
        first_gain(raised.get()) += 1;
        sorvel_device **wanted = unchanged.get();
        for (auto _ : state) {
            wanted = wanted == raised.get() ? unchanged.get() : raised.get();
            if (!sorvel_set_devices(wanted, bus)) {
                state.SkipWithError("writing the gain failed");
                return;
            }
        }
        DeviceList now(sorvel_get_devices(bus));
        if (!now || first_gain(now.get()) != first_gain(wanted))
            state.SkipWithError("the service does not hold the gain written last");
        if (!sorvel_set_devices(unchanged.get(), bus))
            state.SkipWithError("restoring the gain failed");
        report(state, device_count);
    } catch (const std::exception &failure) {
        state.SkipWithError(failure.what());
    }
}

} // namespace

BENCHMARK(GetDevices)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SetUnchangedDevices)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SetOneGain)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
