// Processes of the commands' table, each measured as the commands are: it
// connects to the bus at ADDRESS, reads the configuration once and exits.
//
//   sorvel_bench_floor read ADDRESS     the floor, of CPU and of heap: the
//                                       GetManagedObjects reply read through
//                                       sd-bus, every value with its known
//                                       signature, nothing built
//   sorvel_bench_floor records ADDRESS  sorvel_get_devices, the records
//                                       freed: the library's reading alone
//
// Prints what it read, so that the bench sees that it did.
#include <cstdio>
#include <cstring>
#include <exception>

#include <sorvel/sorvel.h>

#include "floors.h"
#include "tests/private-bus/bus_daemon.h"

int main(int argc, char **argv) {
    const bool records = argc == 3 && std::strcmp(argv[1], "records") == 0;
    if (argc != 3 || (!records && std::strcmp(argv[1], "read") != 0)) {
        std::fprintf(stderr, "usage: sorvel_bench_floor read|records ADDRESS\n");
        return 2;
    }
    sd_bus *bus = nullptr;
    try {
        bus = sorvel::private_bus::connect_to(argv[2]);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "sorvel_bench_floor: %s\n", failure.what());
        return 1;
    }
    long read = -1;
    if (records) {
        if (sorvel_device **devices = sorvel_get_devices(bus)) {
            read = utils_n_elements(reinterpret_cast<void **>(devices));
            sorvel_device_free_devices(devices);
        }
    } else {
        read = bench::read_objects_floor(bus);
    }
    sd_bus_flush_close_unref(bus);
    if (read <= 0) {
        std::fprintf(stderr, "sorvel_bench_floor: the %s read failed\n", argv[1]);
        return 1;
    }
    std::printf("read %ld %s\n", read, records ? "devices" : "values");
    return 0;
}
