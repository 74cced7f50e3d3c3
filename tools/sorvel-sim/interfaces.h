// Names of the service's bus contract.
#pragma once

namespace sim {

// Object manager; every audio object lies strictly below it.
inline constexpr const char *root_path = "/com/velk/Sorvel";

inline constexpr const char *device_interface = "com.velk.AudioDevice";
// Inputs and outputs have an interface each, so the name alone tells the side of a connection.
inline constexpr const char *input_connection_interface = "com.velk.AudioInputConnection";
inline constexpr const char *output_connection_interface = "com.velk.AudioOutputConnection";
inline constexpr const char *connection_type_interface = "com.velk.AudioConnectionType";
inline constexpr const char *signaling_type_interface = "com.velk.AudioSignalingType";
inline constexpr const char *power_interface = "com.velk.AudioPower";
inline constexpr const char *channel_interface = "com.velk.AudioChannel";

inline constexpr const char *capabilities_path = "/com/velk/Sorvel/Device";
inline constexpr const char *capabilities_interface = "com.velk.Sorvel.Devices";

// Begins with the same characters as root_path but does not lie below it, since the next character
// is "S" and not a slash.
inline constexpr const char *control_path = "/com/velk/SorvelSim";
inline constexpr const char *control_interface = "com.velk.SorvelSim.Control";

// Fixed by the D-Bus specification, not by this service; a property write arrives as a call of its
// Set method.
inline constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";

} // namespace sim
