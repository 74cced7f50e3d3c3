// The write pass as apply, set, restore and a trial's rollback run it, each
// step reported.
#pragma once

#include <string>
#include <vector>

#include <sorvel/sorvel.hpp>

#include "options.h"
#include "service.h"
#include "src/write_pass/write_pass.h"

namespace sorvelctl {

class WriteReport;

// Writes wanted (the caller's list) against current, the reading it was
// planned against, reporting each write; shared by apply, set and restore.
// With --verify, then verify_devices.
void write_devices(const Service &service, sorvel_device **wanted,
                   const sorvel::device_list &current, const Options &options, WriteReport &report);
// Reads the service again and reports each value that differs from wanted;
// fails when one does.
void verify_devices(const Service &service, sorvel_device **wanted, WriteReport &report);
// Writes back what writes (steps an earlier pass made over first_reading)
// wrote, where now still holds it, reporting each value; returns the summary
// line, or fails with it when a value could not be put back.
std::string write_back_devices(const Service &service,
                               const std::vector<sorvel::plan::Write> &writes,
                               sorvel_device **first_reading, const sorvel::device_list &now,
                               WriteReport &report);

} // namespace sorvelctl
