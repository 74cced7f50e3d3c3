// Writing the device document, all or nothing. The walk is the document's
// rules: the keys of each record in order, "power_type" left out when
// absent, and the refusals: a missing boxed value, a missing required
// string, a string that is not UTF-8 (exactly those json_string refuses).
// Its sinks only shape what it hands them, and a sink's failure ends it.
//
// The tree sink builds objects member by member with jansson's object calls,
// not with json_pack, which parses its format string at every call. The text
// sink formats as json_dumps does and writes through one fixed buffer; it
// runs only over a list that a walk that only checks took, so a refused list
// writes nothing and its strings are not validated again.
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

constexpr uint64_t each_byte = 0x0101010101010101; // times a byte: that byte in all eight

// The eight bytes at bytes, in the machine's order.
uint64_t word_at(const char *bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The length of text when it is UTF-8, or -1: the strings json_string
// refuses are those that are not. ASCII is passed over eight bytes a step.
std::ptrdiff_t utf8_length(const char *text) {
    const std::string_view whole(text);
    for (std::size_t at = 0; at < whole.size();) {
        if (whole.size() - at >= 8 && (word_at(whole.data() + at) & each_byte * 0x80) == 0) {
            at += 8;
            continue;
        }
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

// The name of a member, its length known where it is written: made, without
// a cast, from the literal each key is.
struct Key {
    template <std::size_t N> constexpr Key(const char (&literal)[N]) : name(literal), size(N - 1) {}
    const char *name; // NUL-terminated
    std::size_t size;
};

// One walk over the records into Sink, which has
//   open_object(), close_object(), open_array(key), close_array(),
//   string(key, text, length), integer(key, value), flag(key, value),
// each false when it failed, fault(), why, and proven_utf8: true when the
// sink only runs over lists the check walk took, whose strings are UTF-8.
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

    bool string(Key key, const char *text) {
        if (text == nullptr)
            return refuse(WriteFault::Unwritable);
        if constexpr (Sink::proven_utf8)
            return sink_.string(key, text, std::strlen(text));
        std::ptrdiff_t length = utf8_length(text);
        return length < 0 ? refuse(WriteFault::NotUtf8)
                          : sink_.string(key, text, static_cast<std::size_t>(length));
    }

    bool flag(Key key, const bool *box) {
        return box == nullptr ? refuse(WriteFault::Unwritable) : sink_.flag(key, byte_of(box));
    }

    bool integer(Key key, const int32_t *box) {
        return box == nullptr ? refuse(WriteFault::Unwritable) : sink_.integer(key, *box);
    }

    // An absent array is written as an empty one.
    template <typename Record>
    bool array(Key key, Record *const *records, bool (Walk::*record)(const Record &)) {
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
    static constexpr bool proven_utf8 = false;
    bool open_object() { return true; }
    bool close_object() { return true; }
    bool open_array(Key) { return true; }
    bool close_array() { return true; }
    bool string(Key, const char *, std::size_t) { return true; }
    bool integer(Key, int32_t) { return true; }
    bool flag(Key, bool) { return true; }
    WriteFault fault() const { return WriteFault::None; }
};

// Builds the tree. Each value is attached to its parent as soon as it is made,
// so releasing the root releases everything built, whatever failed.
class TreeSink {
public:
    static constexpr bool proven_utf8 = false;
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
    bool open_array(Key key) {
        json_t *array = json_array();
        if (!add(key, array))
            return false;
        open_[depth_++] = array;
        return true;
    }
    bool close_object() { return close(); }
    bool close_array() { return close(); }
    bool string(Key key, const char *text, std::size_t length) {
        return add(key, json_stringn_nocheck(text, length)); // the walk checked it is UTF-8
    }
    bool integer(Key key, int32_t value) { return add(key, json_integer(value)); }
    bool flag(Key key, bool value) { return add(key, json_boolean(value)); }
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
    bool add(Key key, json_t *value) {
        return json_object_set_new_nocheck(top(), key.name, value) == 0;
    }

    json_t *root_ = nullptr;
    json_t *open_[max_depth] = {};
    int depth_ = 0;
};

// Whether a JSON string cannot hold byte as it is.
bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The first byte from at to end that needs an escape, or end. Eight bytes a
// step: a word's byte below 0x20, or equal to '"' or '\\' (zero once xored
// with it), leaves its high bit in the test, which then says only that such a
// byte is there; the bytes of that word are looked at one by one.
const char *first_to_escape(const char *at, const char *end) {
    for (; end - at >= 8; at += 8) {
        const uint64_t word = word_at(at);
        const uint64_t quote = word ^ each_byte * '"', backslash = word ^ each_byte * '\\';
        const uint64_t found = ((word - each_byte * 0x20) & ~word) |
                               ((quote - each_byte) & ~quote) |
                               ((backslash - each_byte) & ~backslash);
        if ((found & each_byte * 0x80) != 0)
            break;
    }
    while (at < end && !needs_escape(static_cast<unsigned char>(*at)))
        ++at;
    return at;
}

// The escape of byte, one that needs_escape(), into code: its own letter
// after a backslash, or \u00XX. Returns its length.
std::size_t escape_of(unsigned char byte, char (&code)[6]) {
    // Each byte with an escape of its own, then its letter.
    constexpr std::string_view named = "\"\"\\\\\bb\ff\nn\rr\tt";
    code[0] = '\\';
    for (std::size_t at = 0; at < named.size(); at += 2)
        if (static_cast<unsigned char>(named[at]) == byte) {
            code[1] = named[at + 1];
            return 2;
        }
    constexpr const char *hex = "0123456789ABCDEF";
    code[1] = 'u';
    code[2] = code[3] = '0';
    code[4] = hex[byte >> 4];
    code[5] = hex[byte & 0xF];
    return 6;
}

// Writes the text as json_dumps does with JSON_INDENT(2) or JSON_COMPACT:
// members and elements separated by "," (and, indented, a new line and two
// spaces a level), a key and its value by ": " (":" compact), an empty array
// as "[]"; in strings '"', '\\', \b \f \n \r \t escaped as such, the other
// control characters as \u00XX, and everything else, '/' and non-ASCII
// included, as it is. Each piece but a string's text is written straight
// into the buffer, which is first written out when it lacks room.
class TextSink {
public:
    static constexpr bool proven_utf8 = true;

    TextSink(Layout layout, Output &output)
        : indented_(layout == Layout::Indented), output_(output) {}
    TextSink(const TextSink &) = delete;
    TextSink &operator=(const TextSink &) = delete;

    bool open_object() {
        if (depth_ > 0) {
            char *at = room(separator_room);
            if (at == nullptr)
                return false;
            taken(separator(at));
        }
        return open('{');
    }
    bool open_array(Key key) { return member_key(key) && open('['); }
    bool close_object() { return close('}'); }
    bool close_array() { return close(']'); }
    bool string(Key key, const char *text, std::size_t length) {
        if (!member_key(key) || !put('"'))
            return false;
        const char *run = text, *end = text + length;
        while (true) {
            const char *special = first_to_escape(run, end);
            if (!put(run, static_cast<std::size_t>(special - run)))
                return false;
            if (special == end)
                return put('"');
            if (!escape(static_cast<unsigned char>(*special)))
                return false;
            run = special + 1;
        }
    }
    bool integer(Key key, int32_t value) {
        constexpr std::size_t digits = 11; // "-2147483648"
        char *at = member_key(key) ? room(digits) : nullptr;
        if (at == nullptr)
            return false;
        taken(std::to_chars(at, at + digits, value).ptr);
        return true;
    }
    bool flag(Key key, bool value) {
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
    // The indentation of the deepest line.
    static constexpr char spaces[] = "                      ";
    static_assert(sizeof spaces == 2 * max_depth + 1);
    // The most that separator() or close() writes: "," or the bracket, a new
    // line and its indentation.
    static constexpr std::size_t separator_room = 2 + 2 * max_depth;

    // size free bytes at the end of the buffer (size at most the buffer's),
    // which is written out first when it lacks them; NULL once the output failed.
    char *room(std::size_t size) {
        if (failed_ || (buffer_size - used_ < size && !flush()))
            return nullptr;
        return buffer_ + used_;
    }
    // The buffer now holds what was written up to end.
    void taken(const char *end) { used_ = static_cast<std::size_t>(end - buffer_); }

    bool put(char byte) {
        char *at = room(1);
        if (at == nullptr)
            return false;
        *at = byte;
        taken(at + 1);
        return true;
    }
    bool put(const char *bytes, std::size_t size) {
        while (size > buffer_size - used_) {
            std::size_t part = buffer_size - used_;
            std::memcpy(buffer_ + used_, bytes, part);
            used_ = buffer_size;
            if (!flush())
                return false;
            bytes += part;
            size -= part;
        }
        std::memcpy(buffer_ + used_, bytes, size);
        used_ += size;
        return !failed_;
    }
    // Writes a new line and the indentation of the current depth at at.
    char *new_line(char *at) const {
        *at++ = '\n';
        std::memcpy(at, spaces, 2 * static_cast<std::size_t>(depth_));
        return at + 2 * depth_;
    }
    // Before a member or an element, at at: the separator from the one before.
    char *separator(char *at) {
        if (!empty_[depth_ - 1])
            *at++ = ',';
        empty_[depth_ - 1] = false;
        return indented_ ? new_line(at) : at;
    }
    bool member_key(Key key) {
        char *at = room(separator_room + key.size + 4); // the key, its quotes and ": "
        if (at == nullptr)
            return false;
        at = separator(at);
        *at++ = '"';
        std::memcpy(at, key.name, key.size);
        at += key.size;
        *at++ = '"';
        *at++ = ':';
        if (indented_)
            *at++ = ' ';
        taken(at);
        return true;
    }
    bool open(char bracket) {
        empty_[depth_++] = true;
        return put(bracket);
    }
    bool close(char bracket) {
        --depth_;
        char *at = room(separator_room);
        if (at == nullptr)
            return false;
        if (indented_ && !empty_[depth_])
            at = new_line(at);
        *at++ = bracket;
        taken(at);
        return true;
    }
    bool escape(unsigned char byte) {
        char code[6];
        return put(code, escape_of(byte, code));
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

bool write_string(Output &output, const char *text, std::size_t length) noexcept {
    if (!output.write("\"", 1))
        return false;
    const char *run = text, *end = text + length;
    while (true) {
        const char *special = first_to_escape(run, end);
        if (special > run && !output.write(run, static_cast<std::size_t>(special - run)))
            return false;
        if (special == end)
            return output.write("\"", 1);
        char code[6];
        if (!output.write(code, escape_of(static_cast<unsigned char>(*special), code)))
            return false;
        run = special + 1;
    }
}

WriteFault check_devices(sorvel_device *const *devices) noexcept {
    CheckSink sink;
    return walk(devices, sink);
}

json_t *devices_to_tree(sorvel_device *const *devices) noexcept {
    TreeSink sink;
    return walk(devices, sink) == WriteFault::None ? sink.release() : nullptr;
}

WriteFault write_text(const CheckedDevices &devices, Layout layout, Output &output) noexcept {
    if (devices.fault() != WriteFault::None)
        return devices.fault();
    TextSink sink(layout, output);
    WriteFault fault = walk(devices.devices(), sink);
    if (fault == WriteFault::None && !sink.flush())
        fault = WriteFault::OutputFailed;
    return fault;
}

WriteFault write_text(sorvel_device *const *devices, Layout layout, Output &output) noexcept {
    return write_text(CheckedDevices(devices), layout, output);
}

} // namespace sorvel::document
