// The simulator's own test control interface, beside the service's contract
// (contract.h), which it shares with the library and sorvelctl.
#pragma once

namespace sim {

inline constexpr const char *control_path = "/com/velk/SorvelSim";
inline constexpr const char *control_interface = "com.velk.SorvelSim.Control";

} // namespace sim
