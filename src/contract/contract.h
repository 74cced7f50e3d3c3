// The bus contract of the audio service "com.velk.Sorvel": names, paths,
// interfaces and the properties with their D-Bus types, and the bus daemon's
// names that the subscriptions use. The reply reader, the write pass, the
// capability query and the subscriptions all take their names from here.
#pragma once

namespace sorvel::contract {

inline constexpr const char *service = "com.velk.Sorvel";

inline constexpr const char *objects_path = "/com/velk/Sorvel";
inline constexpr const char *object_manager_interface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char *get_managed_objects = "GetManagedObjects";
inline constexpr const char *interfaces_added = "InterfacesAdded";
inline constexpr const char *interfaces_removed = "InterfacesRemoved";

inline constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";
inline constexpr const char *set_method = "Set";
inline constexpr const char *properties_changed = "PropertiesChanged";

// The match rule of every signal the service sends from its objects: each
// object's change notifications and the object manager's objects added and
// removed.
inline constexpr const char *service_object_signals =
    "type='signal',sender='com.velk.Sorvel',path_namespace='/com/velk/Sorvel'";

// The bus daemon, which tells who owns a name and announces each change of owner.
inline constexpr const char *bus_daemon = "org.freedesktop.DBus";
inline constexpr const char *bus_daemon_path = "/org/freedesktop/DBus";
inline constexpr const char *bus_daemon_interface = "org.freedesktop.DBus";
inline constexpr const char *get_name_owner = "GetNameOwner";
// The match rule of the bus daemon's owner changes of the service's name.
inline constexpr const char *service_owner_changes =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='com.velk.Sorvel'";

inline constexpr const char *capabilities_path = "/com/velk/Sorvel/Device";
inline constexpr const char *capabilities_interface = "com.velk.Sorvel.Devices";
inline constexpr const char *get_capabilities = "GetDevicesCapabilities";

inline constexpr const char *device_interface = "com.velk.AudioDevice";
inline constexpr const char *input_interface = "com.velk.AudioInputConnection";
inline constexpr const char *output_interface = "com.velk.AudioOutputConnection";
inline constexpr const char *connection_type_interface = "com.velk.AudioConnectionType";
inline constexpr const char *signaling_type_interface = "com.velk.AudioSignalingType";
inline constexpr const char *power_interface = "com.velk.AudioPower";
inline constexpr const char *channel_interface = "com.velk.AudioChannel";

// One property: its name and its D-Bus type ('s', 'o', 'b' or 'i').
struct Property {
    const char *name;
    char type;

    const char signature[2] = {type, '\0'};
};

// Device interface.
inline constexpr Property device_id{"Id", 's'};
inline constexpr Property device_name{"Name", 's'};
inline constexpr Property device_enabled{"Enabled", 'b'};

// Both connection interfaces carry the same properties.
inline constexpr Property connection_id{"Id", 's'};
inline constexpr Property connection_name{"Name", 's'};
inline constexpr Property connection_enabled{"Enabled", 'b'};
inline constexpr Property connection_type_selected{"ConnectionTypeSelected", 's'};
inline constexpr Property connection_device{"Device", 'o'};

// Connection type interface.
inline constexpr Property connection_type_id{"Id", 's'};
inline constexpr Property signaling_type_selected{"SignalingTypeSelected", 's'};
inline constexpr Property connection_type_connection{"Connection", 'o'};

// Signaling type interface.
inline constexpr Property signaling_type_id{"Id", 's'};
inline constexpr Property signaling_type_connection_type{"ConnectionType", 'o'};

// Power interface, on the signaling type's object.
inline constexpr Property power_type{"PowerType", 's'};

// Channel interface.
inline constexpr Property channel_id{"Id", 's'};
inline constexpr Property channel_signaling_type{"SignalingType", 'o'};
inline constexpr Property channel_gain{"Gain", 'i'};
inline constexpr Property channel_mute{"Mute", 'b'};

} // namespace sorvel::contract
