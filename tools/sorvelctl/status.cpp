// sorvelctl status: the configuration for a person, one line a device,
// connection or channel, in aligned columns, each line beginning with the
// selector that names its record.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "commands.h"
#include "failure.h"
#include "tools/common/printable.h"
#include "selector.h"
#include "trial.h"

namespace sorvelctl {

namespace {

enum Column { Record, Gain, Mute, Enabled, Selected, Power, Name, column_count };
using Row = std::array<std::string, column_count>;

const Row heading = {"SELECTOR", "GAIN", "MUTE", "ENABLED", "SELECTED", "POWER", "NAME"};

// The characters a terminal shows for text that printable() made: one a code point.
std::size_t width_of(std::string_view text) {
    return std::count_if(text.begin(), text.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
    });
}

// Each adds a value to a cell, "-" when there is none.
void add_text(std::string &cell, const char *value) {
    if (value)
        tools::append_printable(cell, value);
    else
        cell += '-';
}
void add_yes_no(std::string &cell, const bool *value) {
    cell += value ? (*reinterpret_cast<const unsigned char *>(value) ? "yes" : "no") : "-";
}
void add_number(std::string &cell, const int32_t *value) {
    if (!value) {
        cell += '-';
        return;
    }
    char digits[16];
    cell.append(digits, std::to_chars(digits, std::end(digits), *value).ptr);
}
bool same(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

// "analog/balanced" and the power type of the signaling type a connection has selected.
void add_selection(Row &row, const sorvel_connection &connection) {
    const char *type_id = connection.connection_type_selected;
    add_text(row[Selected], type_id);
    sorvel_connection_type *type =
        type_id ? sorvel::find(sorvel::view(connection.connection_types), type_id) : nullptr;
    if (!type)
        return;
    row[Selected] += '/';
    add_text(row[Selected], type->signaling_type_selected);
    sorvel_signaling_type *signaling =
        type->signaling_type_selected
            ? sorvel::find(sorvel::view(type->signaling_types), type->signaling_type_selected)
            : nullptr;
    if (signaling && signaling->power_type)
        add_text(row[Power], signaling->power_type);
}

// Calls each(row) with the heading, then with a row for each device,
// connection and channel; a channel of the connection's selected connection
// type and signaling type is marked "*". One row is filled again for each,
// so that its cells keep their room.
template <typename Each> void for_each_row(const sorvel::device_list &devices, Each each) {
    Row row = heading;
    each(row);
    visit_records(devices, [&](const Located &at) {
        if (at.depth == Depth::ConnectionType || at.depth == Depth::SignalingType)
            return;
        for (std::string &cell : row)
            cell.clear();
        const Selection &records = at.records;
        switch (at.depth) {
        case Depth::Device:
            tools::append_printable(row[Record], at.selector);
            add_yes_no(row[Enabled], records.device->enabled);
            add_text(row[Name], records.device->name);
            break;
        case Depth::Connection:
            row[Record] += "  ";
            tools::append_printable(row[Record], at.selector);
            add_yes_no(row[Enabled], records.connection->enabled);
            add_selection(row, *records.connection);
            add_text(row[Name], records.connection->name);
            break;
        case Depth::Channel: {
            bool selected =
                same(records.connection->connection_type_selected, records.connection_type->id) &&
                same(records.connection_type->signaling_type_selected, records.signaling_type->id);
            row[Record] += selected ? "  * " : "    ";
            tools::append_printable(row[Record], at.selector);
            add_number(row[Gain], records.channel->gain);
            add_yes_no(row[Mute], records.channel->mute);
            break;
        }
        case Depth::ConnectionType:
        case Depth::SignalingType:
            break;
        }
        each(row);
    });
}

} // namespace

int status_command(const Options &options) {
    Service service(options.bus);
    // One walk of the records keeps the cells of the rows in one text, each
    // cell ended by a tab and each row by a newline (printable text holds
    // neither), and the widths of the columns; the records are gone before
    // the lines are made. The text is smaller than the reply the records
    // came in, so the peak of the reading stays the peak.
    std::string cells;
    std::array<std::size_t, column_count> widths{};
    for_each_row(service.query_devices(), [&](const Row &row) {
        for (int column = 0; column < column_count; ++column) {
            widths[column] = std::max(widths[column], width_of(row[column]));
            cells += row[column];
            cells += column + 1 < column_count ? '\t' : '\n';
        }
    });
    // The lines go out a block at a time, not a write a line.
    constexpr std::size_t block_size = 64 * 1024;
    std::string lines;
    lines.reserve(block_size + 1024);
    for (std::string_view rest = cells; !rest.empty();) {
        const std::size_t line_start = lines.size();
        for (int column = 0; column < column_count; ++column) {
            std::size_t end = rest.find(column + 1 < column_count ? '\t' : '\n');
            std::string_view cell = rest.substr(0, end);
            rest.remove_prefix(end + 1);
            // Numbers to the right of their column, the rest to the left.
            std::size_t padding = widths[column] - width_of(cell);
            if (column == Gain)
                lines.append(padding, ' ');
            lines += cell;
            if (column != Gain)
                lines.append(padding, ' ');
            lines += "  ";
        }
        const std::size_t last_shown = lines.find_last_not_of(' ');
        lines.resize(last_shown == std::string::npos || last_shown < line_start ? line_start
                                                                                : last_shown + 1);
        lines += '\n';
        if (lines.size() >= block_size || rest.empty()) {
            std::fwrite(lines.data(), 1, lines.size(), stdout);
            lines.clear();
        }
    }
    if (options.bus.remote().empty())
        if (std::optional<std::string> trial = trial_status(trial_state_file(options)))
            std::printf("\n%s\n", tools::printable(*trial).c_str());
    return exit_ok;
}

} // namespace sorvelctl
