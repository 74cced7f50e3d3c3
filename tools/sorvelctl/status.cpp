// sorvelctl status: the configuration for a person, one line a device,
// connection or channel, in aligned columns, each line beginning with the
// selector that names its record.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "commands.h"
#include "failure.h"
#include "printable.h"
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

std::string text(const char *value) { return value ? tools::printable(value) : "-"; }
std::string yes_no(const bool *value) {
    return value ? (*reinterpret_cast<const unsigned char *>(value) ? "yes" : "no") : "-";
}
bool same(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

// "analog/balanced" and the power type of the signaling type a connection has selected.
void add_selection(Row &row, const sorvel_connection &connection) {
    const char *type_id = connection.connection_type_selected;
    row[Selected] = text(type_id);
    sorvel_connection_type *type =
        type_id ? sorvel::find(sorvel::view(connection.connection_types), type_id) : nullptr;
    if (!type)
        return;
    row[Selected] += '/';
    row[Selected] += text(type->signaling_type_selected);
    sorvel_signaling_type *signaling =
        type->signaling_type_selected
            ? sorvel::find(sorvel::view(type->signaling_types), type->signaling_type_selected)
            : nullptr;
    if (signaling && signaling->power_type)
        row[Power] = text(signaling->power_type);
}

// Calls each(row) with the heading, then with a row for each device,
// connection and channel; a channel of the connection's selected connection
// type and signaling type is marked "*".
template <typename Each> void for_each_row(const sorvel::device_list &devices, Each each) {
    each(heading);
    visit_records(devices, [&each](const Located &at) {
        const Selection &records = at.records;
        Row row;
        switch (at.depth) {
        case Depth::Device:
            row[Record] = tools::printable(at.selector);
            row[Enabled] = yes_no(records.device->enabled);
            row[Name] = text(records.device->name);
            break;
        case Depth::Connection:
            row[Record] = "  " + tools::printable(at.selector);
            row[Enabled] = yes_no(records.connection->enabled);
            add_selection(row, *records.connection);
            row[Name] = text(records.connection->name);
            break;
        case Depth::Channel: {
            bool selected =
                same(records.connection->connection_type_selected, records.connection_type->id) &&
                same(records.connection_type->signaling_type_selected, records.signaling_type->id);
            row[Record] = (selected ? "  * " : "    ") + tools::printable(at.selector);
            const int32_t *gain = records.channel->gain;
            row[Gain] = gain ? std::to_string(*gain) : "-";
            row[Mute] = yes_no(records.channel->mute);
            break;
        }
        case Depth::ConnectionType:
        case Depth::SignalingType:
            return;
        }
        each(row);
    });
}

} // namespace

int status_command(const Options &options) {
    Service service(options.bus);
    const sorvel::device_list devices = service.read_devices();

    // The rows are made twice from the records, once for the widths of the
    // columns and once to print them, rather than held all at once.
    std::array<std::size_t, column_count> widths{};
    for_each_row(devices, [&widths](const Row &row) {
        for (int column = 0; column < column_count; ++column)
            widths[column] = std::max(widths[column], width_of(row[column]));
    });
    std::string line;
    for_each_row(devices, [&](const Row &row) {
        line.clear();
        for (int column = 0; column < column_count; ++column) {
            // Numbers to the right of their column, the rest to the left.
            std::size_t padding = widths[column] - width_of(row[column]);
            if (column == Gain)
                line.append(padding, ' ');
            line += row[column];
            if (column != Gain)
                line.append(padding, ' ');
            line += "  ";
        }
        line.erase(line.find_last_not_of(' ') + 1);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    });
    if (options.bus.remote().empty())
        if (std::optional<std::string> trial = trial_status(trial_state_file(options)))
            std::printf("\n%s\n", tools::printable(*trial).c_str());
    return exit_ok;
}

} // namespace sorvelctl
