/*
 * libsorvel for C++17: owning handles over the C interface of <sorvel/sorvel.h>.
 *
 * Header only; it adds no symbol to the library. Every handle is move-only and
 * releases what it holds with the C interface's own release function:
 *
 *   device_list      sorvel_device **        sorvel_device_free_devices
 *   capability_list  sorvel_device_cap **    sorvel_device_cap_free_devices_capabilities
 *   json_document    json_t *                json_decref
 *   subscription     sorvel_subscription *   sorvel_free_subscription
 *   bus              sd_bus *                sd_bus_flush_close_unref
 *
 * The records themselves stay the plain C structs. array_view walks the
 * NULL-terminated arrays in them, value() turns a boxed field into an
 * std::optional, and find() looks a record up by id (nullptr when absent).
 *
 *   sorvel::device_list devices = sorvel::device_list::read();
 *   for (sorvel_device &device : devices)
 *       for (sorvel_connection &output : sorvel::view(device.outputs))
 *           std::printf("%s\n", sorvel::value(output.name).value_or("?").data());
 */
#ifndef SORVEL_SORVEL_HPP
#define SORVEL_SORVEL_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sorvel/sorvel.h>

namespace sorvel {

/* ---- Views ---- */

/**
 * Borrowed view of a NULL-terminated array T** (NULL counts as empty).
 * Iterating yields T& for records, const char * for a string list (char **)
 * and int32_t& for an int list (int32_t **).
 */
template <typename T> class array_view {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using difference_type = std::ptrdiff_t;
        using value_type =
            std::conditional_t<std::is_same_v<std::remove_cv_t<T>, char>, const char *, T>;
        using pointer = void;
        using reference =
            std::conditional_t<std::is_same_v<std::remove_cv_t<T>, char>, const char *, T &>;

        iterator() noexcept = default;
        explicit iterator(T *const *at) noexcept : at_(at) {}

        reference operator*() const noexcept { return dereference(*at_); }
        iterator &operator++() noexcept {
            ++at_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(iterator a, iterator b) noexcept { return a.at_ == b.at_; }
        friend bool operator!=(iterator a, iterator b) noexcept { return a.at_ != b.at_; }

    private:
        static reference dereference(T *entry) noexcept {
            if constexpr (std::is_same_v<std::remove_cv_t<T>, char>)
                return entry;
            else
                return *entry;
        }
        T *const *at_ = nullptr;
    };

    array_view() noexcept = default;
    explicit array_view(T *const *array) noexcept : array_(array) {}

    /** Number of entries before the terminating NULL. */
    std::size_t size() const noexcept {
        std::size_t n = 0;
        while (array_ && array_[n])
            ++n;
        return n;
    }
    bool empty() const noexcept { return !array_ || !array_[0]; }
    /** The entry at index (unchecked). */
    T *operator[](std::size_t index) const noexcept { return array_[index]; }
    T *const *data() const noexcept { return array_; }

    iterator begin() const noexcept { return iterator(array_); }
    iterator end() const noexcept { return iterator(array_ ? array_ + size() : nullptr); }

private:
    T *const *array_ = nullptr;
};

/** View of one of a record's arrays, e.g. view(device.inputs). */
template <typename T> array_view<T> view(T *const *array) noexcept { return array_view<T>(array); }

/** A boxed int as an optional: empty when the box is absent. */
inline std::optional<int32_t> value(const int32_t *box) noexcept {
    return box ? std::optional<int32_t>(*box) : std::nullopt;
}

/** A boxed bool as an optional; the stored byte is read, any non-zero byte is true. */
inline std::optional<bool> value(const bool *box) noexcept {
    return box ? std::optional<bool>(*reinterpret_cast<const unsigned char *>(box) != 0)
               : std::nullopt;
}

/** A string field as an optional view (borrowed from the record). */
inline std::optional<std::string_view> value(const char *str) noexcept {
    return str ? std::optional<std::string_view>(str) : std::nullopt;
}

/* ---- Lookups: the first record whose id equals id, or nullptr (borrowed) ---- */

inline sorvel_device *find(array_view<sorvel_device> devices, const char *id) noexcept {
    return sorvel_device_get_device(const_cast<sorvel_device **>(devices.data()), id);
}
inline sorvel_connection *find(array_view<sorvel_connection> connections, const char *id) noexcept {
    return sorvel_device_get_connection(const_cast<sorvel_connection **>(connections.data()), id);
}
inline sorvel_connection_type *find(array_view<sorvel_connection_type> connection_types,
                                    const char *id) noexcept {
    return sorvel_device_get_connection_type(
        const_cast<sorvel_connection_type **>(connection_types.data()), id);
}
inline sorvel_signaling_type *find(array_view<sorvel_signaling_type> signaling_types,
                                   const char *id) noexcept {
    return sorvel_device_get_signaling_type(
        const_cast<sorvel_signaling_type **>(signaling_types.data()), id);
}
inline sorvel_channel *find(array_view<sorvel_channel> channels, const char *id) noexcept {
    return sorvel_device_get_channel(const_cast<sorvel_channel **>(channels.data()), id);
}
inline sorvel_device_cap *find(array_view<sorvel_device_cap> devices, const char *id) noexcept {
    return sorvel_device_cap_get_device_cap(const_cast<sorvel_device_cap **>(devices.data()), id);
}

namespace detail {
template <typename T> T *find_cap(array_view<T> records, const char *id) noexcept {
    if (!id)
        return nullptr;
    for (T &record : records)
        if (record.id && std::strcmp(record.id, id) == 0)
            return &record;
    return nullptr;
}
} // namespace detail

inline sorvel_connection_cap *find(array_view<sorvel_connection_cap> connections,
                                   const char *id) noexcept {
    return detail::find_cap(connections, id);
}
inline sorvel_connection_type_cap *find(array_view<sorvel_connection_type_cap> connection_types,
                                        const char *id) noexcept {
    return detail::find_cap(connection_types, id);
}
inline sorvel_signaling_type_cap *find(array_view<sorvel_signaling_type_cap> signaling_types,
                                       const char *id) noexcept {
    return detail::find_cap(signaling_types, id);
}

/* ---- Owning handles ---- */

namespace detail {

/** Move-only owner of one pointer, released with Release unless it is null. */
template <typename Pointer, void (*Release)(Pointer) noexcept> class unique_handle {
public:
    unique_handle() noexcept = default;
    /** Takes over pointer (which may be null). */
    explicit unique_handle(Pointer pointer) noexcept : pointer_(pointer) {}
    unique_handle(unique_handle &&other) noexcept : pointer_(other.release()) {}
    unique_handle &operator=(unique_handle &&other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_handle(const unique_handle &) = delete;
    unique_handle &operator=(const unique_handle &) = delete;
    ~unique_handle() { reset(); }

    /** The pointer held, still owned by the handle. */
    Pointer get() const noexcept { return pointer_; }
    /** Gives up ownership: the caller releases the result. */
    Pointer release() noexcept { return std::exchange(pointer_, nullptr); }
    /** Releases what is held and takes over pointer. */
    void reset(Pointer pointer = nullptr) noexcept {
        if (Pointer old = std::exchange(pointer_, pointer))
            Release(old);
    }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

private:
    Pointer pointer_ = nullptr;
};

inline void release_json(json_t *json) noexcept { json_decref(json); }
inline void release_bus(sd_bus *bus) noexcept { sd_bus_flush_close_unref(bus); }
inline void release_string(char *str) noexcept { std::free(str); }

} // namespace detail

class json_document;

/** An owned bus connection. */
class bus : public detail::unique_handle<sd_bus *, detail::release_bus> {
public:
    using unique_handle::unique_handle;

    /** The system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured); empty on failure, *error = -errno. */
    static bus system(int *error = nullptr) noexcept { return open(sd_bus_open_system, error); }
    /** The user's session bus; empty on failure. */
    static bus session(int *error = nullptr) noexcept { return open(sd_bus_open_user, error); }
    /** The bus at a D-Bus address such as "unix:path=/run/bus"; empty on failure. */
    static bus at_address(const char *address, int *error = nullptr) noexcept {
        sd_bus *raw = nullptr;
        int r = sd_bus_new(&raw);
        bus owned(raw);
        if (r >= 0)
            r = sd_bus_set_address(raw, address);
        if (r >= 0)
            r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0)
            r = sd_bus_start(raw);
        if (error)
            *error = r < 0 ? r : 0;
        return r < 0 ? bus() : std::move(owned);
    }

private:
    static bus open(int (*opener)(sd_bus **), int *error) noexcept {
        sd_bus *raw = nullptr;
        int r = opener(&raw);
        if (error)
            *error = r < 0 ? r : 0;
        return bus(r < 0 ? nullptr : raw);
    }
};

/** An owned device list; iterates its devices. */
class device_list : public detail::unique_handle<sorvel_device **, sorvel_device_free_devices> {
public:
    using unique_handle::unique_handle;

    /** Reads the service's configuration (bus may be null: the system bus); empty on failure. */
    static device_list read(sd_bus *connection = nullptr) noexcept {
        return device_list(sorvel_get_devices(connection));
    }
    /** Reads a document (borrowed); empty when it holds no device or cannot be read. */
    static device_list from_json(json_t *json) noexcept {
        return device_list(sorvel_parse_json_to_devices(json));
    }

    /**
     * Writes every value that differs from the service's (bus may be null).
     * False when the list holds no device, nothing then being sent.
     */
    bool write(sd_bus *connection = nullptr) const noexcept {
        return !empty() && sorvel_set_devices(get(), connection);
    }
    /** The list as a JSON document; empty when a record lacks a required field. */
    json_document to_json() const noexcept;

    array_view<sorvel_device> devices() const noexcept { return array_view<sorvel_device>(get()); }
    array_view<sorvel_device>::iterator begin() const noexcept { return devices().begin(); }
    array_view<sorvel_device>::iterator end() const noexcept { return devices().end(); }
    bool empty() const noexcept { return devices().empty(); }
    std::size_t size() const noexcept { return devices().size(); }
    /** The first device whose id equals id, or nullptr. */
    sorvel_device *find(const char *id) const noexcept { return sorvel::find(devices(), id); }
};

/** An owned capability list; iterates its device capabilities. */
class capability_list : public detail::unique_handle<sorvel_device_cap **,
                                                     sorvel_device_cap_free_devices_capabilities> {
public:
    using unique_handle::unique_handle;

    /** Asks the service what each device supports; empty on failure. */
    static capability_list read(sd_bus *connection = nullptr) noexcept {
        return capability_list(sorvel_get_devices_caps(connection));
    }

    array_view<sorvel_device_cap> devices() const noexcept {
        return array_view<sorvel_device_cap>(get());
    }
    array_view<sorvel_device_cap>::iterator begin() const noexcept { return devices().begin(); }
    array_view<sorvel_device_cap>::iterator end() const noexcept { return devices().end(); }
    bool empty() const noexcept { return devices().empty(); }
    sorvel_device_cap *find(const char *id) const noexcept { return sorvel::find(devices(), id); }
};

/** An owned reference to a JSON value. */
class json_document : public detail::unique_handle<json_t *, detail::release_json> {
public:
    using unique_handle::unique_handle;

    /** Parses text; empty on failure, with the place and reason in *error. */
    static json_document parse(std::string_view text, json_error_t *error = nullptr) noexcept {
        return json_document(json_loadb(text.data(), text.size(), 0, error));
    }
    /** Reads a file; empty on failure, with the place and reason in *error. */
    static json_document load_file(const char *path, json_error_t *error = nullptr) noexcept {
        return json_document(json_load_file(path, 0, error));
    }

    /** The text of the document (keys in insertion order); empty when there is none. */
    std::string dump(std::size_t flags = JSON_INDENT(2)) const {
        detail::unique_handle<char *, detail::release_string> text(get() ? json_dumps(get(), flags)
                                                                         : nullptr);
        return text ? std::string(text.get()) : std::string();
    }
};

inline json_document device_list::to_json() const noexcept {
    return json_document(sorvel_parse_devices_to_json(get()));
}

/** Borrowed view of a notification's changed properties (ended by a NULL name). */
class property_list {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using difference_type = std::ptrdiff_t;
        using value_type = sorvel_property;
        using pointer = const sorvel_property *;
        using reference = const sorvel_property &;

        iterator() noexcept = default;
        explicit iterator(const sorvel_property *at) noexcept
            : at_(at && at->name ? at : nullptr) {}
        reference operator*() const noexcept { return *at_; }
        pointer operator->() const noexcept { return at_; }
        iterator &operator++() noexcept {
            ++at_;
            if (!at_->name)
                at_ = nullptr;
            return *this;
        }
        friend bool operator==(iterator a, iterator b) noexcept { return a.at_ == b.at_; }
        friend bool operator!=(iterator a, iterator b) noexcept { return a.at_ != b.at_; }

    private:
        const sorvel_property *at_ = nullptr;
    };

    explicit property_list(const sorvel_property *properties) noexcept : properties_(properties) {}
    iterator begin() const noexcept { return iterator(properties_); }
    iterator end() const noexcept { return iterator(); }
    bool empty() const noexcept { return begin() == end(); }
    /** The first entry named name, or nullptr. */
    const sorvel_property *find(std::string_view name) const noexcept {
        for (const sorvel_property &property : *this)
            if (name == property.name)
                return &property;
        return nullptr;
    }

private:
    const sorvel_property *properties_;
};

/**
 * A live property-change subscription. The callback runs while the caller
 * processes the bus (sd_bus_process); the object path and the properties are
 * valid for the call only. The callback must not throw: an exception ends the
 * program. Destroying the subscription removes the match.
 */
class subscription {
public:
    using callback = std::function<void(const char *object_path, property_list properties)>;

    subscription() noexcept = default;

    /** Subscribes to the changes of a connection ("Name", "Enabled", "ConnectionTypeSelected");
     * empty on failure. */
    static subscription to_connection(sd_bus *connection_bus, const sorvel_connection &connection,
                                      callback fn) {
        auto stored = std::make_unique<callback>(std::move(fn));
        sorvel_subscription *raw =
            sorvel_sub_connection_props(connection_bus, &connection, trampoline, stored.get());
        return raw ? subscription(raw, std::move(stored)) : subscription();
    }
    /** Subscribes to the changes of a channel ("Gain", "Mute"); empty on failure. */
    static subscription to_channel(sd_bus *channel_bus, const sorvel_channel &channel,
                                   callback fn) {
        auto stored = std::make_unique<callback>(std::move(fn));
        sorvel_subscription *raw =
            sorvel_sub_channel_props(channel_bus, &channel, trampoline, stored.get());
        return raw ? subscription(raw, std::move(stored)) : subscription();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    sorvel_subscription *get() const noexcept { return handle_.get(); }

private:
    subscription(sorvel_subscription *raw, std::unique_ptr<callback> fn) noexcept
        : callback_(std::move(fn)), handle_(raw) {}

    static void trampoline(const char *object_path, const sorvel_property *properties,
                           void *user_data) noexcept {
        (*static_cast<callback *>(user_data))(object_path, property_list(properties));
    }

    // Declared first so that it outlives the match, which is removed first.
    std::unique_ptr<callback> callback_;
    detail::unique_handle<sorvel_subscription *, sorvel_free_subscription> handle_;
};

} // namespace sorvel

#endif
