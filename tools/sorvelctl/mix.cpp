// sorvelctl mix [SELECTOR]: every channel as a strip on a full screen, kept
// live by the service's change signals, changed with keys that write as set
// does. The screen is drawn with ncurses (its wide-character build), without
// colours; only the cells that changed are sent to the terminal.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

// Has to stand before curses.h, which declares mvaddwstr and the other wide-character calls under
// it.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "commands.h"
#include "src/contract/contract.h"
#include "failure.h"
#include "src/contract/owner_change.h"
#include "tools/common/printable.h"
#include "report.h"
#include "selector.h"
#include "set.h"

namespace sorvelctl {

namespace {

namespace contract = sorvel::contract;

// ---- Text in terminal cells ------------------------------------------------

// text (already printable()) as wide characters of the locale; a byte the
// locale cannot read (any non-ASCII one in the C locale) and a character
// without a width become '?'.
std::wstring wide(const std::string &text) {
    std::wstring out;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < text.size();) {
        wchar_t c = 0;
        std::size_t used = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
        // The two error results of mbrtowc: an invalid sequence, and one the text ends in the
        // middle of. After the first the state is unspecified, so it is reset before the next byte
        // is tried. Skipping a single byte lets decoding catch up at the next character that can
        // be read.
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            state = {};
            out += L'?';
            ++at;
            continue;
        }
        out += wcwidth(c) < 0 ? L'?' : c;
        // mbrtowc returns 0 for a null character; counting it as one byte keeps the loop moving.
        at += std::max<std::size_t>(used, 1);
    }
    return out;
}

// text cut to columns cells and padded with spaces to fill them.
std::wstring fit(const std::wstring &text, int columns) {
    // Every text drawn goes through here or is cut to the width in another way, so that a row does
    // not run on into the next. fit(L"abc", 5) gives "abc" and two spaces; a two-cell character
    // with one cell left is dropped and a space takes its place. With columns of 0 or less the
    // result is empty.
    std::wstring out;
    int used = 0;
    for (wchar_t c : text) {
        int cells = wcwidth(c);
        if (used + cells > columns)
            break;
        out += c;
        used += cells;
    }
    return out + std::wstring(std::max(columns - used, 0), L' ');
}

// Cells, not characters: one character may take two. Expects text from wide(), which has replaced
// the characters whose width would count as -1.
int cells_of(const std::wstring &text) {
    int cells = 0;
    for (wchar_t c : text)
        cells += wcwidth(c);
    return cells;
}

// text broken at spaces into lines of at most columns cells.
std::vector<std::wstring> wrapped(const std::wstring &text, int columns) {
    // At 7 columns "gain is low" gives "gain is" (4 + 1 + 2 = 7 cells) and "low", since 7 + 1 + 3
    // is over. A word wider than a line gets a line of its own uncut, and draw's fit cuts it.
    // Empty text gives one empty line.
    std::vector<std::wstring> lines(1);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.find(L' ', start), text.size());
        std::wstring word = text.substr(start, end - start);
        std::wstring &line = lines.back();
        if (!line.empty() && cells_of(line) + 1 + cells_of(word) > columns)
            lines.emplace_back();
        // lines.back() is asked for again from here on, because emplace_back may have moved the
        // lines and left the reference above dangling, and because the word belongs on the new
        // line.
        if (!lines.back().empty())
            lines.back() += L' ';
        lines.back() += word;
        start = end + 1;
    }
    return lines;
}

// ---- The model: strips grouped by connection --------------------------------

std::string shown(const char *text) { return text ? tools::printable(text) : "-"; }

// "Microphone (mic)": the name a person knows, with the id the selectors use.
std::string named(const char *name, const char *id) {
    // A record without a name, or whose name is its id, is shown by the id alone instead of the
    // same text twice.
    if (!name || (id && std::strcmp(name, id) == 0))
        return shown(id);
    return shown(name) + " (" + shown(id) + ")";
}

// Two missing values do not count as the same, so a type without an id is not taken for the
// selected one when no selection is set.
bool same(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

// gain_range gives no range unless low is less than high, so draw_strip can divide by their
// difference.
struct Range {
    int32_t low, high;
};

// One channel.
struct Strip {
    std::string selector;
    std::string label; // "analog/balanced/left"
    bool selected;     // of its connection's selected connection and signaling type
    // Empty when the service gives no gain for the channel; the same goes for mute and for the
    // group's enabled. The keys then show a message instead of writing.
    std::optional<int32_t> gain;
    std::optional<bool> mute;
    std::optional<Range> range; // of the gain, where the capabilities give one
    // Index into Model::groups, and good for the model this strip is in, not for the one a reload
    // puts in its place.
    std::size_t group;
};

// One connection, with the device it belongs to.
struct Group {
    // Kept as finished text: draw prints a new device heading where it differs from that of the
    // strip before.
    std::string device; // "Main DSP (dsp)", with " disabled" when it is
    std::string title;  // "in  Microphone (mic)"
    std::string selector;
    std::optional<bool> enabled;
    std::string selected; // "analog/balanced"
    // The ids as the service gives them, not made printable, because the t key writes them back.
    std::vector<std::string> types;
};

// The value is read as a byte, as a bool holding anything but 0 or 1 is undefined to read; any
// byte but 0 counts as true.
std::optional<bool> boolean(const bool *box) {
    if (!box)
        return std::nullopt;
    return *reinterpret_cast<const unsigned char *>(box) != 0;
}

// The gain range of a signaling type: its capability's two integers, low first.
std::optional<Range> gain_range(const sorvel::capability_list &caps, const Located &at) {
    // Goes down the capabilities by id, one level at a time: device, connection on the side the
    // channel is on, connection type, signaling type. A level that is not found leaves the ones
    // below null, and the result is then empty. All records down to the signaling type must be set
    // in at, as they are for a channel.
    const Selection &r = at.records;
    sorvel_device_cap *device =
        caps ? sorvel::find(sorvel::view(caps.get()), r.device->id) : nullptr;
    sorvel_connection_cap *connection =
        device ? sorvel::find(sorvel::view(at.output ? device->outputs : device->inputs),
                              r.connection->id)
               : nullptr;
    sorvel_connection_type_cap *type =
        connection ? sorvel::find(sorvel::view(connection->connection_types), r.connection_type->id)
                   : nullptr;
    sorvel_signaling_type_cap *signaling =
        type ? sorvel::find(sorvel::view(type->signaling_types), r.signaling_type->id) : nullptr;
    if (!signaling)
        return std::nullopt;
    sorvel::array_view<int32_t> bounds = sorvel::view(signaling->int_list);
    // A list of another length, or one whose first number is not below the second, is taken as no
    // range. The strip is then drawn without a bar, and its gain is bounded by 32 bits alone.
    if (bounds.size() != 2 || *bounds[0] >= *bounds[1])
        return std::nullopt;
    return Range{*bounds[0], *bounds[1]};
}

// Built anew by each reading and replaced as a whole, so pointers and references to its strips and
// groups end with the next reload.
struct Model {
    std::vector<Group> groups;
    std::vector<Strip> strips;
};

// Whether selector names record or one above it ("dsp" holds "dsp/in:mic").
bool holds(const std::string &selector, const std::string &record) {
    // The character after the prefix has to be a slash: "dsp" holds "dsp/in:mic" but not
    // "dsp2/in:mic". An empty selector holds every record.
    return selector.empty() || record == selector ||
           (record.size() > selector.size() && record.compare(0, selector.size(), selector) == 0 &&
            record[selector.size()] == '/');
}

Model model_of(const sorvel::device_list &devices, const sorvel::capability_list &caps,
               const std::string &within) {
    // Relies on the order of the visit: a device before its connections, a connection before its
    // channels. The text of the last device is carried into the groups that follow, and a strip
    // belongs to the last group added.
    Model model;
    std::string device;
    visit_records(devices, [&](const Located &at) {
        const Selection &r = at.records;
        if (at.depth == Depth::Device) {
            device = named(r.device->name, r.device->id);
            // An optional without a value is not equal to false, so a device that gives no enabled
            // state gets no mark.
            if (boolean(r.device->enabled) == false)
                device += "  disabled";
            return;
        }
        // Asked both ways, to keep the records above the selector as well as those below. With
        // "dsp/in:mic/analog" the connection "dsp/in:mic" lies above it, yet its group is needed
        // for the strips.
        if (!holds(within, at.selector) && !holds(at.selector, within))
            return;
        if (at.depth == Depth::Connection) {
            Group group{device,
                        std::string(at.output ? "out " : "in  ") +
                            named(r.connection->name, r.connection->id),
                        at.selector,
                        boolean(r.connection->enabled),
                        shown(r.connection->connection_type_selected),
                        {}};
            // The selected signaling type is held by the selected connection type, which is looked
            // up by id. With "analog" selected and "balanced" selected in it the text is
            // "analog/balanced"; when the type is not found it stays "analog".
            if (sorvel_connection_type *type =
                    r.connection->connection_type_selected
                        ? sorvel::find(sorvel::view(r.connection->connection_types),
                                       r.connection->connection_type_selected)
                        : nullptr)
                group.selected += "/" + shown(type->signaling_type_selected);
            for (const sorvel_connection_type &type : sorvel::view(r.connection->connection_types))
                if (type.id)
                    group.types.push_back(type.id);
            model.groups.push_back(std::move(group));
            return;
        }
        // Channels count only below the selector, not above it. The test for a group comes before
        // size() - 1 further down, which would wrap round on an empty list.
        if (at.depth != Depth::Channel || !holds(within, at.selector) || model.groups.empty())
            return;
        // The strip counts as selected when both choices lead to it: its connection type in the
        // connection, and its signaling type in that connection type.
        Strip strip{at.selector,
                    shown(r.connection_type->id) + "/" + shown(r.signaling_type->id) + "/" +
                        shown(r.channel->id),
                    same(r.connection->connection_type_selected, r.connection_type->id) &&
                        same(r.connection_type->signaling_type_selected, r.signaling_type->id),
                    std::nullopt,
                    boolean(r.channel->mute),
                    gain_range(caps, at),
                    model.groups.size() - 1};
        if (r.channel->gain)
            strip.gain = *r.channel->gain;
        model.strips.push_back(std::move(strip));
    });
    return model;
}

// ---- The terminal ----------------------------------------------------------

// The screen of ncurses for as long as it lives: the terminal is given back
// as it was however the view ends, a failure's message printed after that.
class Screen {
public:
    Screen() {
        // newterm returns null for a terminal it cannot drive, where initscr would end the
        // program, so the failure can be reported like the others. A constructor that throws has
        // no destructor run, so endwin is not called without a screen.
        screen_ = newterm(nullptr, stdout, stdin);
        if (!screen_)
            usage_error("mix cannot drive this terminal (TERM=" +
                        tools::printable(std::getenv("TERM") ? std::getenv("TERM") : "") + ")");
        cbreak();
        noecho();
        nonl();
        // Arrow and page keys arrive as single codes such as KEY_UP instead of the bytes of their
        // escape sequences.
        keypad(stdscr, TRUE);
        // getch returns ERR at once when no key waits. The key loop in Mixer::run ends on that,
        // and the waiting is left to poll, which watches the bus too.
        nodelay(stdscr, TRUE);
        // Milliseconds ncurses waits after an Esc byte to see whether it begins the sequence of a
        // key.
        set_escdelay(25);
        curs_set(0);
    }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;
    ~Screen() {
        // endwin gives the terminal back its modes while the screen is still there; delscreen
        // frees it afterwards.
        endwin();
        delscreen(screen_);
    }

private:
    SCREEN *screen_;
};

// The signals that end the view or resize it, taken through a signalfd.
class Signals {
public:
    Signals() {
        sigset_t set;
        sigemptyset(&set);
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
            sigaddset(&set, number);
        // Blocked signals stay pending for the signalfd; unblocked, they would take their default
        // action, and SIGINT would end the program with the terminal still in the modes of
        // ncurses. The destructor does not unblock them.
        if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0 ||
            (fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)) < 0)
            fail(std::string("cannot take the stop signals: ") + std::strerror(errno));
    }
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;
    ~Signals() { close(fd_); }
    int fd() const { return fd_; }
    // The next pending signal, or 0.
    int next() const {
        signalfd_siginfo info{};
        // The descriptor does not block, so with nothing pending read fails and the result is 0,
        // which is no signal's number.
        return read(fd_, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : 0;
    }

private:
    int fd_ = -1;
};

// Shown by draw in place of the strips, as many lines as fit. The keys themselves are in
// Mixer::key, so a change there needs one here.
const wchar_t *const key_help[] = {
    L"Up Down  k j     the channel before, after",
    L"Left Right  h l  the connection before, after",
    L"+ -              gain up, down by 1",
    L"PgUp PgDn        gain up, down by 10",
    L"m                mute or unmute",
    L"e                enable or disable the connection",
    L"t                the connection's next connection type",
    L"u                undo the last change",
    L"?                these keys, or the channels again",
    L"q                quit",
    L"",
    L"Each change is written as sorvelctl set writes it;",
    L"a refusal is shown below, and the strip keeps the",
    L"service's value.",
};

// ---- The view ----------------------------------------------------------------

class Mixer {
public:
    // options is kept by reference and has to outlive the Mixer; within is the selector to show,
    // empty for every device.
    Mixer(const Options &options, std::string within)
        : options_(options), within_(std::move(within)), service_(options.bus) {
        write_options_.bus = options.bus;
        // Lines about each write would land in the middle of the screen; write() puts the outcome
        // in message_ instead.
        write_options_.quiet = true;
        write_options_.command = "set";
    }

    int run();

private:
    // A change and the one that undoes it.
    struct Change {
        // Both texts are in the form the set command takes, such as "dsp/in:mic" and
        // "enabled=false". They are copies, so an entry stays good when the model is replaced.
        std::string selector;
        std::string assignment;
    };

    // The bus library calls both callbacks with the Mixer as userdata. They are noexcept, as an
    // exception must not pass through C code, and they do no more than set a flag that run looks
    // at afterwards.
    static int on_change(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept;
    static int on_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept;

    void listen();
    // The model of a reading made now, or of devices; the focus stays on its channel.
    void reload();
    void show(const sorvel::device_list &devices);
    void draw();
    void draw_strip(int row, const Strip &strip, bool focused);
    // False for the key that quits.
    bool key(int ch);
    void move_focus(int strips);
    void move_group(int groups);
    void change_gain(int32_t amount);
    // Writes change as set would, remembering undo once it is written.
    void write(const Change &change, std::optional<Change> undo);

    // Null when there is no strip. The pointer leads into model_ and is dead after reload, which
    // write() calls too.
    const Strip *focus() const {
        return focus_ < model_.strips.size() ? &model_.strips[focus_] : nullptr;
    }

    const Options &options_;
    Options write_options_;
    const std::string within_;
    Service service_;
    sorvel::handles::slot change_signals_, owner_changes_;
    contract::ServiceOwner owner_{};
    // Set by a change signal and cleared by whoever reads the devices again; a burst of signals
    // handled in one go costs one reading.
    bool changed_ = false;
    bool gone_ = false;
    // Read once when the view starts and empty if that failed; reload uses it again without asking
    // the service.
    sorvel::capability_list caps_;
    Model model_;
    // Index into model_.strips. show() keeps it inside the list, or at 0 when the list is empty.
    std::size_t focus_ = 0;
    // Kept from one draw to the next, so the list stays put while the focus moves inside the
    // visible part.
    std::size_t top_ = 0; // the first body line shown
    bool help_ = false;
    // Stays on the screen until the next message takes its place.
    std::string message_;
    // Newest last. An undo is not added itself, so pressing u repeatedly goes further back instead
    // of turning the last change on and off.
    std::vector<Change> undo_;
};

int Mixer::on_change(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Mixer *>(userdata);
    // A signal with the right path and name can come from any client on the bus; those not sent by
    // the service's owner are passed over.
    if (self->owner_.sent(message))
        self->changed_ = true;
    return 0;
}

int Mixer::on_owner_changed(sd_bus_message *message, void *userdata, sd_bus_error *) noexcept {
    auto *self = static_cast<Mixer *>(userdata);
    // An empty name after the change means that nobody owns the service any more. A new owner in
    // place of the old one does not end the view.
    if (self->owner_.follow(message) && !self->owner_.name[0])
        self->gone_ = true;
    return 0;
}

// The matches first, then the owner, so that no change of owner in between is missed.
void Mixer::listen() {
    sd_bus *bus = service_.bus();
    // The slots are members, so the matches last as long as the Mixer that their callbacks get as
    // userdata.
    int r = service_.add_change_matches(change_signals_, on_change, owner_changes_,
                                        on_owner_changed, this);
    if (r < 0)
        fail("cannot follow the changes of " + std::string(contract::service) + " on " +
             service_.bus_name() + ": " + std::strerror(-r));
    if (!owner_.look_up(bus))
        fail("cannot ask " + service_.bus_name() + " who owns " + contract::service);
}

// A Failure of the query is not caught here: the view ends and main prints the reason.
void Mixer::reload() { show(service_.query_devices()); }

void Mixer::show(const sorvel::device_list &devices) {
    // A copy, because the next line replaces the model the selector is in.
    std::string focused = focus() ? focus()->selector : "";
    model_ = model_of(devices, caps_, within_);
    // The focus stays on its channel where it is still there.
    for (std::size_t k = 0; k < model_.strips.size(); ++k)
        if (model_.strips[k].selector == focused)
            focus_ = k;
    // A channel that is gone leaves the focus at its index, cut to the list: 5 becomes 2 when
    // three strips remain.
    focus_ = std::min(focus_, model_.strips.empty() ? 0 : model_.strips.size() - 1);
}

int Mixer::run() {
    // Before the first reading: a change made between the two is then signalled and read, where
    // the other order would miss it.
    listen();
    // Fails saying why when there is nothing to read, or nothing under the selector.
    sorvel::device_list devices = service_.query_devices();
    if (!within_.empty())
        resolve_selector(parse_selector(within_), devices);
    try {
        caps_ = service_.query_capabilities();
    } catch (const Failure &) {
        // Without capabilities the gains are shown without their bars.
    }
    show(devices);

    // Before Screen, so that a stop signal cannot end the process while the terminal is in its
    // changed modes. Until this line Ctrl-C ends the program in the ordinary way, also during the
    // queries above.
    Signals signals;
    Screen screen;
    draw();
    sd_bus *bus = service_.bus();
    for (;;) {
        int r;
        // Runs until nothing is left to handle. Messages the library has already read, for example
        // while write() waited for an answer, do not make the descriptor readable, so poll could
        // sleep with a change still queued.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0)
            fail(service_.lost_connection(r));
        // Before the reading below, which would ask a service that is no longer there.
        if (gone_)
            fail(std::string(contract::service) + " left " + service_.bus_name() +
                 "; the mix ends");
        if (changed_) {
            // Cleared before the reading, so that a signal handled later sets it again and is not
            // lost.
            changed_ = false;
            reload();
            draw();
        }

        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                         {signals.fd(), POLLIN, 0},
                         {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
        // The library gives a point in time on the monotonic clock in microseconds, not a length,
        // and UINT64_MAX for no deadline; poll then gets -1 and waits without limit.
        uint64_t until = UINT64_MAX;
        sd_bus_get_timeout(bus, &until);
        int wait_ms = -1;
        if (until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t now_usec = now.tv_sec * 1'000'000ULL + now.tv_nsec / 1000;
            // Rounded up to whole milliseconds: 1500 microseconds left give (1500 + 999) / 1000 =
            // 2. Rounded down, poll would return early and the loop would spin until the deadline.
            // One already past gives 0, as the unsigned difference would wrap.
            wait_ms = until > now_usec ? static_cast<int>((until - now_usec + 999) / 1000) : 0;
        }
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR)
            fail(std::string("cannot wait for the terminal and the bus: ") + std::strerror(errno));

        // All pending signals are taken before any key. A lost terminal counts as a failure, while
        // SIGINT and SIGTERM end the view with success, as q does.
        for (int number; (number = signals.next()) != 0;) {
            if (number == SIGHUP)
                return exit_failed; // the terminal is gone
            if (number != SIGWINCH)
                return exit_ok;
            winsize size{};
            // ncurses cannot notice the new size through a handler of its own, as SIGWINCH is
            // blocked, so it is asked for here and handed over. A size of 0 is passed over and the
            // old one kept.
            if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row && size.ws_col)
                resizeterm(size.ws_row, size.ws_col);
            draw();
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
            return exit_failed;
        if (fds[0].revents & POLLIN) {
            // Takes all keys that wait, so a held key leads to one draw for the lot. KEY_RESIZE is
            // what resizeterm leaves in the queue; that resize has been drawn already.
            for (int ch; (ch = getch()) != ERR;)
                if (ch != KEY_RESIZE && !key(ch))
                    return exit_ok;
            draw();
        }
    }
}

bool Mixer::key(int ch) {
    // These keys work without a strip too, so the help can be read and the view left when no
    // channel is shown. The keys of the second switch, u among them, need a strip in focus.
    switch (ch) {
    case 'q':
        return false;
    case '?':
        help_ = !help_;
        return true;
    case KEY_UP:
    case 'k':
        move_focus(-1);
        return true;
    case KEY_DOWN:
    case 'j':
        move_focus(1);
        return true;
    case KEY_LEFT:
    case 'h':
        move_group(-1);
        return true;
    case KEY_RIGHT:
    case 'l':
        move_group(1);
        return true;
    }
    const Strip *strip = focus();
    if (!strip)
        return true;
    // This reference and strip lead into model_, which write() replaces; neither may be used after
    // a call of it. The arguments built from them are copies made before the call.
    const Group &group = model_.groups[strip->group];
    switch (ch) {
    case '+':
    case '=':
        change_gain(1);
        break;
    case '-':
        change_gain(-1);
        break;
    case KEY_PPAGE:
        change_gain(10);
        break;
    case KEY_NPAGE:
        change_gain(-10);
        break;
    case 'm':
        // The assignments name a value instead of using toggle: on a muted strip the write is
        // mute=false and the undo mute=true. Were it toggle, the result would depend on what
        // another client did in between.
        if (!strip->mute)
            message_ = strip->selector + " has no mute on the service";
        else
            write({strip->selector, *strip->mute ? "mute=false" : "mute=true"},
                  Change{strip->selector, *strip->mute ? "mute=true" : "mute=false"});
        break;
    case 'e':
        if (!group.enabled)
            message_ = group.selector + " has no enabled state on the service";
        else
            write({group.selector, *group.enabled ? "enabled=false" : "enabled=true"},
                  Change{group.selector, *group.enabled ? "enabled=true" : "enabled=false"});
        break;
    case 't': {
        // The connection type is the part before the slash: "analog" of "analog/balanced". Without
        // a slash find gives npos, and the whole text is taken.
        std::string held = group.selected.substr(0, group.selected.find('/'));
        auto at = std::find(group.types.begin(), group.types.end(), held);
        if (group.types.size() < 2 || at == group.types.end()) {
            message_ = group.selector + " has no other connection type to select";
            break;
        }
        // Goes round at the end: with the types analog and digital and digital held, the next is
        // analog. at has to point at a type to be moved on, which the test above ensures.
        std::string next = ++at == group.types.end() ? group.types.front() : *at;
        write({group.selector, "connection_type_selected=" + next},
              Change{group.selector, "connection_type_selected=" + held});
        break;
    }
    case 'u':
        if (undo_.empty()) {
            message_ = "nothing to undo";
            break;
        }
        {
            // Taken off the list before the write, so an undo that the service refuses is dropped
            // and the next u tries the change before it.
            Change last = undo_.back();
            undo_.pop_back();
            write(last, std::nullopt);
        }
        break;
    }
    return true;
}

void Mixer::move_focus(int strips) {
    if (model_.strips.empty())
        return;
    // Signed, so that one up from the first strip is -1 and is cut to 0; as a size_t it would wrap
    // to the last strip.
    long moved = static_cast<long>(focus_) + strips;
    focus_ = static_cast<std::size_t>(
        std::clamp<long>(moved, 0, static_cast<long>(model_.strips.size()) - 1));
}

// To the first strip of the connection so many groups away that has one.
void Mixer::move_group(int groups) {
    const Strip *strip = focus();
    if (!strip)
        return;
    // Only the sign of groups counts, and a call moves by one connection. With strips 0 to 2 in
    // one group and 3 to 5 in the next, Left on 4 goes to 3, and Left again to 0.
    std::size_t group = strip->group;
    if (groups < 0) {
        // The first strip of this group, then that of the one before.
        std::size_t k = focus_;
        while (k > 0 && model_.strips[k - 1].group == group)
            --k;
        // The focus was already on the first strip of its group, so the step goes to the start of
        // the group before. On the very first strip nothing moves.
        if (k == focus_ && k > 0) {
            group = model_.strips[k - 1].group;
            while (k > 0 && model_.strips[k - 1].group == group)
                --k;
        }
        focus_ = k;
        return;
    }
    // Strips of a group stand next to each other, so the first one with another group is the start
    // of the next connection. In the last group the loop finds none and the focus stays.
    for (std::size_t k = focus_; k < model_.strips.size(); ++k)
        if (model_.strips[k].group != group) {
            focus_ = k;
            return;
        }
}

void Mixer::change_gain(int32_t amount) {
    // key() has checked that a strip is in focus.
    const Strip &strip = *focus();
    if (!strip.gain) {
        message_ = strip.selector + " has no gain on the service";
        return;
    }
    // In 64 bits, so that a gain near the end of int32_t plus 10 does not overflow before it is
    // cut.
    int64_t held = *strip.gain;
    int64_t wanted = held + amount;
    // Within the capabilities' range, when they give one.
    if (strip.range)
        wanted = std::clamp<int64_t>(wanted, std::min<int64_t>(held, strip.range->low),
                                     std::max<int64_t>(held, strip.range->high));
    wanted = std::clamp<int64_t>(wanted, INT32_MIN, INT32_MAX);
    if (wanted == held) {
        message_ = "the gain of " + strip.selector + " is at the end of its range (" +
                   std::to_string(held) + ")";
        return;
    }
    // Written as a step from what the service holds, while the undo is the full value seen before.
    // With 8 held, a top of 12 and PgUp, wanted is 12, the write gain+=4 and the undo gain=8.
    std::string by = std::to_string(wanted > held ? wanted - held : held - wanted);
    write({strip.selector, wanted > held ? "gain+=" + by : "gain-=" + by},
          Change{strip.selector, "gain=" + std::to_string(held)});
}

void Mixer::write(const Change &change, std::optional<Change> undo) {
    WriteReport report(write_options_);
    try {
        // Throws when the write fails, so the message of success and the undo are recorded after a
        // write that went through.
        set_values(service_, change.selector, {change.assignment}, write_options_, report);
        message_ = change.selector + ": " + change.assignment;
        if (undo)
            undo_.push_back(std::move(*undo));
    } catch (const Failure &failure) {
        // A refused write does not end the view: the reason goes to the message lines, and the
        // reading below shows the value that stands.
        message_ = failure.message;
    }
    // What the service holds now, whatever became of the write.
    changed_ = false;
    reload();
}

void Mixer::draw_strip(int row, const Strip &strip, bool focused) {
    int columns = COLS;
    // The labels' column as wide as the longest, leaving room for a bar.
    int label_width = 8;
    for (const Strip &other : model_.strips)
        label_width = std::max(label_width, cells_of(wide(other.label)));
    // At 80 columns the labels get 50 cells at most. The rest of the row then takes 6 for the
    // mark, 1, 5 for the gain, 1, 6 for the mute and 2 brackets, which leaves a bar of 9. A narrow
    // terminal still gives the labels 8 cells, and the bar goes instead.
    label_width = std::max(std::min(label_width, columns - 30), 8);
    std::wstring line = fit(wide(std::string("    ") + (strip.selected ? "* " : "  ")), 6) +
                        fit(wide(strip.label), label_width) + L" ";
    std::wstring gain = wide(strip.gain ? std::to_string(*strip.gain) : "-");
    // Set to the right in five cells, so the digits of the strips line up; a longer number pushes
    // the rest along.
    line += std::wstring(std::max(0, 5 - cells_of(gain)), L' ') + gain + L" ";
    // Three states in texts of the same width: muted, not muted, and "-" where the service gives
    // no mute.
    std::wstring mute = strip.mute == true ? L" MUTED" : strip.mute ? L"      " : L"     -";
    int bar = columns - cells_of(line) - cells_of(mute) - 2;
    // Without a range, a gain or four free cells, spaces fill the place of the bar and its
    // brackets, so the mute column stays in line.
    if (strip.range && strip.gain && bar >= 4) {
        int64_t span = int64_t(strip.range->high) - strip.range->low;
        // A gain outside the range gives an empty or a full bar. From -60 to 0 with a gain of -15
        // and 20 cells, span is 60 and into 45, so 45 * 20 / 60 = 15 cells are filled. The cut
        // also keeps both counts of characters below from going negative.
        int64_t into = std::clamp<int64_t>(int64_t(*strip.gain) - strip.range->low, 0, span);
        int filled = static_cast<int>(into * bar / span);
        line += L"[" + std::wstring(filled, L'#') + std::wstring(bar - filled, L'-') + L"]";
    } else {
        line += std::wstring(std::max(bar + 2, 0), L' ');
    }
    line += mute;
    if (focused)
        attron(A_REVERSE);
    // Padded to the full width, so that the reverse video of the focus reaches across the row.
    mvaddwstr(row, 0, fit(line, columns).c_str());
    if (focused)
        attroff(A_REVERSE);
}

void Mixer::draw() {
    erase();
    int rows = LINES, columns = COLS;
    std::string where = service_.bus_name();
    if (!options_.bus.remote().empty())
        where = options_.bus.remote() + ": " + where;
    std::wstring title = wide("Audio mixer - " + tools::printable(where));
    std::wstring hint = L"  ? keys  q quit";
    attron(A_BOLD);
    // The key hint takes 16 cells at the right, so at 80 columns the title has 64. On a terminal
    // narrower than the hint the title gets none, and the hint is cut.
    mvaddwstr(0, 0,
              (fit(title, std::max(columns - cells_of(hint), 0)) + fit(hint, columns))
                  .substr(0, columns)
                  .c_str());
    attroff(A_BOLD);

    std::vector<std::wstring> message;
    if (!message_.empty())
        message = wrapped(wide(tools::printable(message_)), columns);
    // A long message must not push the strips off the screen; what goes beyond three lines is left
    // out.
    if (message.size() > 3)
        message.resize(3);
    int body_top = 1;
    // Two rows are kept for the title and the selector in focus. With 24 rows and a message of two
    // lines the body has 20, rows 1 to 20; the selector is on row 21 and the message on 22 and 23.
    int body_rows = std::max(rows - 2 - static_cast<int>(message.size()), 0);

    if (help_) {
        int row = body_top;
        for (const wchar_t *line : key_help)
            if (row < body_top + body_rows)
                mvaddwstr(row++, 0, fit(std::wstring(L"  ") + line, columns).c_str());
    } else {
        // The body's lines: device and connection headings, then the strips.
        struct Line {
            std::wstring text;
            const Strip *strip;
        };
        std::vector<Line> lines;
        std::size_t focus_line = 0;
        const std::string *device = nullptr;
        // No group has this index, so the first strip gets its headings.
        std::size_t group = SIZE_MAX;
        // Goes over the strips, not the groups, so a connection without a channel gets no heading.
        for (const Strip &strip : model_.strips) {
            const Group &g = model_.groups[strip.group];
            if (strip.group != group) {
                group = strip.group;
                if (!device || *device != g.device)
                    lines.push_back({wide(g.device), nullptr});
                device = &g.device;
                std::string state = !g.enabled ? "" : *g.enabled ? "  enabled" : "  disabled";
                lines.push_back({wide("  " + g.title + state + "  type " + g.selected), nullptr});
            }
            // Compares addresses, which works because the loop goes over the very list that
            // focus() points into.
            if (&strip == focus())
                focus_line = lines.size();
            lines.push_back({{}, &strip});
        }
        if (lines.empty())
            lines.push_back({wide("no channel under " +
                                  (within_.empty() ? "any device" : tools::printable(within_))),
                             nullptr});
        // Scrolled so that the focus and, where they fit, its headings show.
        std::size_t shown_rows = static_cast<std::size_t>(body_rows);
        if (focus_line < top_ + 2)
            top_ = focus_line >= 2 ? focus_line - 2 : 0;
        if (shown_rows > 0 && focus_line >= top_ + shown_rows)
            top_ = focus_line - shown_rows + 1;
        for (std::size_t k = top_; k < lines.size() && k < top_ + shown_rows; ++k) {
            int row = body_top + static_cast<int>(k - top_);
            if (lines[k].strip)
                draw_strip(row, *lines[k].strip, lines[k].strip == focus());
            else
                mvaddwstr(row, 0, fit(lines[k].text, columns).c_str());
        }
    }

    int row = rows - 1 - static_cast<int>(message.size());
    // On a terminal of very few rows the selector is left out, so that it does not write over the
    // title.
    if (row >= 1) {
        attron(A_BOLD);
        mvaddwstr(row, 0,
                  fit(wide(focus() ? tools::printable(focus()->selector) : ""), columns).c_str());
        attroff(A_BOLD);
    }
    // row goes up for every line, shown or not, so lines that fall outside the screen are passed
    // over and the others keep their place.
    for (const std::wstring &line : message)
        if (++row >= 1 && row < rows)
            mvaddwstr(row, 0, fit(line, columns).c_str());
    refresh();
}

} // namespace

int mix_command(const Options &options) {
    // Tested first, so that a call from a pipe or a script ends with this message before a bus is
    // opened or the terminal touched.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        usage_error("mix needs a terminal on its standard input and output (status prints the "
                    "same channels as text)");
    std::string within = options.arguments.empty() ? "" : options.arguments[0];
    // Checks the form alone, and the result is not kept; run() resolves the selector against the
    // devices.
    if (!within.empty())
        parse_selector(within); // a usage error before the bus is reached
    // Has to come before the screen is opened and before any text goes through wide(): both depend
    // on the locale for characters outside ASCII, which would show as '?' in the C locale.
    std::setlocale(LC_ALL, "");
    Mixer mixer(options, within);
    return mixer.run();
}

} // namespace sorvelctl
