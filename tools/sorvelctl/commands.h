// The commands of sorvelctl. Each returns the exit status or throws Failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service.h"

namespace sorvelctl {

struct Options {
    BusChoice bus;
    bool compact = false;
    bool dry_run = false;
    bool verify = false;
    std::optional<unsigned long> count;
    bool strict = false;
    std::optional<unsigned long> wait_seconds;
    bool follow = false;
    std::optional<uint64_t> delay_usec; // store --follow
    std::optional<uint64_t> max_delay_usec;
    bool verbose = false;
    std::string command;
    std::vector<std::string> arguments;
};

int show_command(const Options &options);
int caps_command(const Options &options);
int apply_command(const Options &options);
int set_command(const Options &options);
int watch_command(const Options &options);

// The service's configuration as the JSON text show prints, ending in a newline.
std::string configuration_text(const Service &service, bool compact);

// Writes wanted (the caller's list) against current, the reading it was
// planned against, printing each write; shared by apply and set.
void write_devices(const Service &service, sorvel_device **wanted,
                   const sorvel::device_list &current, const Options &options);

} // namespace sorvelctl
