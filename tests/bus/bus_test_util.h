// Helpers of the bus tests: a compact text form of device and capability
// lists, so that a case states its whole expected tree in one line, and
// builders for the objects of a scripted "GetManagedObjects" reply.
#pragma once

#include <string>
#include <vector>

#include <sorvel/sorvel.h>

#include "support/bus_fixture.h"

namespace sorvel::test {

// "dev in(conn(type(sig^power(chan=gain/mute,...))),...) out(...); dev2 ..."
// An array is shown only when present, so "x()" is a present empty array.
// A NULL list reads "NULL".
std::string describe(sorvel_device **devices);

// "dev in(conn(type(sig[str,...|int,...]))) out(...); ..."; an absent
// string or int list reads "-".
std::string describe(sorvel_device_cap **devices);

// One object per record kind, every property set; the path of a child is
// its parent's path plus "/" and its id.
Object device_object(const std::string &path, const std::string &id);
Object connection_object(const char *interface, const std::string &path, const std::string &id,
                         const std::string &device_path);
Object connection_type_object(const std::string &path, const std::string &id,
                              const std::string &connection_path);
Object signaling_type_object(const std::string &path, const std::string &id,
                             const std::string &connection_type_path);
Object channel_object(const std::string &path, const std::string &id,
                      const std::string &signaling_type_path, int32_t gain, bool mute);
Interface power_interface(const std::string &power_type);

// Removes the named property from every interface of object.
Object without(Object object, const std::string &property);

} // namespace sorvel::test
