// Writing the device document, all or nothing. The walk is the document's
// rules: the keys of each record in order, "power_type" left out when
// absent, and the refusals: a missing boxed value, a missing required
// string, a string that is not UTF-8 (exactly those json_string refuses).
// Its sinks only shape what it hands them, and a sink's failure ends it.
//
// The tree sink builds objects member by member with jansson's object calls,
// not with json_pack, which parses its format string at every call. The text
// sink formats as json_dumps does and writes through one fixed buffer; it
// runs after a walk that only checks, so a refused list writes nothing.
#include "document_writer.h"

#include "utf8_sequence.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace sorvel::document {

namespace {

// The length of text when it is UTF-8, or -1: the strings json_string
// refuses are those that are not.
std::ptrdiff_t utf8_length(const char *text) {
    const std::string_view whole(text);
    for (std::size_t at = 0; at < whole.size();) {
        if (static_cast<unsigned char>(whole[at]) < 0x80) {
            ++at;
            continue;
        }
        char32_t code;
        std::size_t length = utf8_sequence(whole.substr(at), code);
        if (length == 0)
            return -1;
        at += length;
    }
    return static_cast<std::ptrdiff_t>(whole.size());
}

// A boxed bool may hold any byte; read the byte, not the bool.
bool byte_of(const bool *box) { return *reinterpret_cast<const unsigned char *>(box) != 0; }

// One walk over the records into Sink, which has
//   open_object(), close_object(), open_array(key), close_array(),
//   string(key, text, length), integer(key, value), flag(key, value),
// each false when it failed, and fault(), why.
template <typename Sink> class Walk {
public:
    explicit Walk(Sink &sink) : sink_(sink) {}

    WriteFault document(sorvel_device *const *devices) {
        if (devices == nullptr)
            return WriteFault::Unwritable;
        bool whole =
            sink_.open_object() && array("devices", devices, &Walk::device) && sink_.close_object();
        return whole ? WriteFault::None : fault_ != WriteFault::None ? fault_ : sink_.fault();
    }

private:
    bool refuse(WriteFault fault) {
        fault_ = fault;
        return false;
    }

    bool string(const char *key, const char *text) {
        if (text == nullptr)
            return refuse(WriteFault::Unwritable);
        std::ptrdiff_t length = utf8_length(text);
        return length < 0 ? refuse(WriteFault::NotUtf8)
                          : sink_.string(key, text, static_cast<std::size_t>(length));
    }

    bool flag(const char *key, const bool *box) {
        return box == nullptr ? refuse(WriteFault::Unwritable) : sink_.flag(key, byte_of(box));
    }

    bool integer(const char *key, const int32_t *box) {
        return box == nullptr ? refuse(WriteFault::Unwritable) : sink_.integer(key, *box);
    }

    // An absent array is written as an empty one.
    template <typename Record>
    bool array(const char *key, Record *const *records, bool (Walk::*record)(const Record &)) {
        if (!sink_.open_array(key))
            return false;
        for (Record *const *entry = records; entry != nullptr && *entry != nullptr; ++entry)
            if (!sink_.open_object() || !(this->*record)(**entry) || !sink_.close_object())
                return false;
        return sink_.close_array();
    }

    // The keys every record but a device ends with.
    template <typename Record> bool paths(const Record &record) {
        return string("object_path", record.object_path) &&
               string("parent_path", record.parent_path);
    }

    bool channel(const sorvel_channel &channel) {
        return string("id", channel.id) && integer("gain", channel.gain) &&
               flag("mute", channel.mute) && paths(channel);
    }

    bool signaling_type(const sorvel_signaling_type &signaling_type) {
        return string("id", signaling_type.id) &&
               (signaling_type.power_type == nullptr ||
                string("power_type", signaling_type.power_type)) &&
               array("channels", signaling_type.channels, &Walk::channel) && paths(signaling_type);
    }

    bool connection_type(const sorvel_connection_type &connection_type) {
        return string("id", connection_type.id) &&
               string("signaling_type_selected", connection_type.signaling_type_selected) &&
               array("signaling_types", connection_type.signaling_types, &Walk::signaling_type) &&
               paths(connection_type);
    }

    bool connection(const sorvel_connection &connection) {
        return string("id", connection.id) && string("name", connection.name) &&
               flag("enabled", connection.enabled) &&
               string("connection_type_selected", connection.connection_type_selected) &&
               array("connection_types", connection.connection_types, &Walk::connection_type) &&
               paths(connection);
    }

    // A device has no parent path.
    bool device(const sorvel_device &device) {
        return string("id", device.id) && string("name", device.name) &&
               flag("enabled", device.enabled) &&
               array("inputs", device.inputs, &Walk::connection) &&
               array("outputs", device.outputs, &Walk::connection) &&
               string("object_path", device.object_path);
    }

    Sink &sink_;
    WriteFault fault_ = WriteFault::None;
};

template <typename Sink> WriteFault walk(sorvel_device *const *devices, Sink &sink) {
    return Walk<Sink>(sink).document(devices);
}

// Takes everything: the walk alone finds the refusals.
struct CheckSink {
    bool open_object() { return true; }
    bool close_object() { return true; }
    bool open_array(const char *) { return true; }
    bool close_array() { return true; }
    bool string(const char *, const char *, std::size_t) { return true; }
    bool integer(const char *, int32_t) { return true; }
    bool flag(const char *, bool) { return true; }
    WriteFault fault() const { return WriteFault::None; }
};

// Builds the tree. Each value is attached to its parent as soon as it is made,
// so releasing the root releases everything built, whatever failed.
class TreeSink {
public:
    TreeSink() = default;
    TreeSink(const TreeSink &) = delete;
    TreeSink &operator=(const TreeSink &) = delete;
    ~TreeSink() { json_decref(root_); }

    bool open_object() {
        json_t *object = json_object();
        if (object == nullptr || (depth_ > 0 && json_array_append_new(top(), object) != 0))
            return false;
        if (depth_ == 0)
            root_ = object;
        open_[depth_++] = object;
        return true;
    }
    bool open_array(const char *key) {
        json_t *array = json_array();
        if (!add(key, array))
            return false;
        open_[depth_++] = array;
        return true;
    }
    bool close_object() { return close(); }
    bool close_array() { return close(); }
    bool string(const char *key, const char *text, std::size_t length) {
        return add(key, json_stringn_nocheck(text, length)); // the walk checked it is UTF-8
    }
    bool integer(const char *key, int32_t value) { return add(key, json_integer(value)); }
    bool flag(const char *key, bool value) { return add(key, json_boolean(value)); }
    WriteFault fault() const { return WriteFault::OutOfMemory; }

    json_t *release() {
        json_t *root = root_;
        root_ = nullptr;
        return root;
    }

private:
    // The records of the document nest this deep: the document, then an
    // array and its record for each of the five kinds.
    static constexpr int max_depth = 11;

    json_t *top() const { return open_[depth_ - 1]; }
    bool close() {
        --depth_;
        return true;
    }
    // Adds value (taken over; NULL when it could not be made) to the open object.
    bool add(const char *key, json_t *value) {
        return json_object_set_new_nocheck(top(), key, value) == 0;
    }

    json_t *root_ = nullptr;
    json_t *open_[max_depth] = {};
    int depth_ = 0;
};

// Writes the text as json_dumps does with JSON_INDENT(2) or JSON_COMPACT:
// members and elements separated by "," (and, indented, a new line and two
// spaces a level), a key and its value by ": " (":" compact), an empty array
// as "[]"; in strings '"', '\\', \b \f \n \r \t escaped as such, the other
// control characters as \u00XX, and everything else, '/' and non-ASCII
// included, as it is.
class TextSink {
public:
    TextSink(Layout layout, Output &output)
        : indented_(layout == Layout::Indented), output_(output) {}
    TextSink(const TextSink &) = delete;
    TextSink &operator=(const TextSink &) = delete;

    bool open_object() {
        if (depth_ > 0)
            next_item();
        return open('{');
    }
    bool open_array(const char *key) { return member_key(key) && open('['); }
    bool close_object() { return close('}'); }
    bool close_array() { return close(']'); }
    bool string(const char *key, const char *text, std::size_t length) {
        if (!member_key(key))
            return false;
        put('"');
        const char *run = text, *end = text + length;
        for (const char *at = text; at < end; ++at) {
            auto byte = static_cast<unsigned char>(*at);
            if (byte >= 0x20 && byte != '"' && byte != '\\')
                continue;
            put(run, static_cast<std::size_t>(at - run));
            run = at + 1;
            escape(byte);
        }
        put(run, static_cast<std::size_t>(end - run));
        put('"');
        return !failed_;
    }
    bool integer(const char *key, int32_t value) {
        char digits[16];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        (void)error; // 16 characters hold every 32-bit integer
        return member_key(key) && put(digits, static_cast<std::size_t>(end - digits));
    }
    bool flag(const char *key, bool value) {
        return member_key(key) && (value ? put("true", 4) : put("false", 5));
    }
    WriteFault fault() const { return WriteFault::OutputFailed; }

    // Writes out what the buffer holds.
    bool flush() {
        if (!failed_ && used_ > 0 && !output_.write(buffer_, used_))
            failed_ = true;
        used_ = 0;
        return !failed_;
    }

private:
    static constexpr int max_depth = 11; // as the tree's
    static constexpr std::size_t buffer_size = 64 * 1024;

    bool put(char byte) {
        if (used_ == buffer_size)
            flush();
        buffer_[used_++] = byte;
        return !failed_;
    }
    bool put(const char *bytes, std::size_t size) {
        while (size > 0) {
            if (used_ == buffer_size && !flush())
                return false;
            std::size_t part = std::min(size, buffer_size - used_);
            std::memcpy(buffer_ + used_, bytes, part);
            used_ += part;
            bytes += part;
            size -= part;
        }
        return !failed_;
    }
    void new_line() {
        put('\n');
        for (int level = 0; level < depth_; ++level)
            put("  ", 2);
    }
    // Before a member or an element: the separator from the one before.
    void next_item() {
        if (!empty_[depth_ - 1])
            put(',');
        empty_[depth_ - 1] = false;
        if (indented_)
            new_line();
    }
    bool member_key(const char *key) {
        next_item();
        put('"');
        put(key, std::strlen(key));
        return indented_ ? put("\": ", 3) : put("\":", 2);
    }
    bool open(char bracket) {
        empty_[depth_++] = true;
        return put(bracket);
    }
    bool close(char bracket) {
        --depth_;
        if (indented_ && !empty_[depth_])
            new_line();
        return put(bracket);
    }
    void escape(unsigned char byte) {
        // Each byte with an escape of its own, then its letter.
        constexpr std::string_view named = "\"\"\\\\\bb\ff\nn\rr\tt";
        for (std::size_t at = 0; at < named.size(); at += 2)
            if (static_cast<unsigned char>(named[at]) == byte) {
                const char code[] = {'\\', named[at + 1]};
                put(code, sizeof code);
                return;
            }
        constexpr const char *hex = "0123456789ABCDEF";
        const char code[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
        put(code, sizeof code);
    }

    const bool indented_;
    Output &output_;
    char buffer_[buffer_size];
    std::size_t used_ = 0;
    bool failed_ = false;
    bool empty_[max_depth] = {}; // whether each open object or array has no item yet
    int depth_ = 0;
};

} // namespace

bool DescriptorOutput::write(const char *bytes, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t written = ::write(fd_, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            error_ = errno;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

WriteFault check_devices(sorvel_device *const *devices) noexcept {
    CheckSink sink;
    return walk(devices, sink);
}

json_t *devices_to_tree(sorvel_device *const *devices) noexcept {
    TreeSink sink;
    return walk(devices, sink) == WriteFault::None ? sink.release() : nullptr;
}

WriteFault write_text(sorvel_device *const *devices, Layout layout, Output &output) noexcept {
    WriteFault fault = check_devices(devices);
    if (fault != WriteFault::None)
        return fault;
    TextSink sink(layout, output);
    fault = walk(devices, sink);
    if (fault == WriteFault::None && !sink.flush())
        fault = WriteFault::OutputFailed;
    return fault;
}

} // namespace sorvel::document
