#include "remote.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "failure.h"
#include "tools/common/printable.h"
#include "service.h"

namespace sorvelctl {

namespace {

constexpr const char *bridge = "systemd-stdio-bridge";

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool is_ipv6_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
}

// Letters, digits, '.', '-' and '_' only, not starting with '-': ssh hands a
// host name to ProxyCommand and other commands through a shell, and reads a
// leading '-' as an option.
bool is_plain_name(const std::string &name) {
    return !name.empty() && name[0] != '-' &&
           std::all_of(name.begin(), name.end(), is_name_character);
}

bool is_ipv6_address(const std::string &host) {
    return host.find(':') != std::string::npos &&
           std::all_of(host.begin(), host.end(), is_ipv6_character);
}

bool is_port(const std::string &port) {
    bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    return number >= 1 && number <= 65535;
}

// value with every byte but [-0-9A-Za-z_/.\*] written %XX, as a value of a
// D-Bus address must be.
std::string address_value(const std::string &value) {
    std::string escaped;
    for (unsigned char c : value) {
        if (is_name_character(static_cast<char>(c)) || c == '/' || c == '\\' || c == '*') {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", c);
            escaped += hex;
        }
    }
    return escaped;
}

// [USER@]HOST[:PORT] taken apart; HOST may be an IPv6 address, in brackets
// when a port follows.
struct SshDestination {
    std::string user; // empty: ssh's own choice
    std::string host;
    std::string port; // digits; empty: ssh's own choice
};

// Checks text as -H takes it; a usage error when it is not of that form or
// holds what ssh or a shell would read as more than a name.
SshDestination parse_ssh_destination(const std::string &text) {
    auto refuse = [&](const std::string &why) {
        usage_error("--host takes [USER@]HOST[:PORT], not \"" + text + "\": " + why);
    };
    if (!text.empty() && text[0] == '-')
        refuse("it must not start with '-'");
    SshDestination destination;
    std::string rest = text;
    if (std::size_t at = text.find('@'); at != std::string::npos) {
        destination.user = text.substr(0, at);
        rest = text.substr(at + 1);
        if (!is_plain_name(destination.user))
            refuse("USER holds only letters, digits, '.', '-' and '_'");
    }
    std::optional<std::string> port;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos)
            refuse("'[' without its ']'");
        destination.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                refuse("only :PORT may follow ']'");
            port = rest.substr(close + 2);
        }
        if (!is_ipv6_address(destination.host))
            refuse("only an IPv6 address stands in brackets");
    } else if (rest.find(':') != rest.rfind(':')) {
        destination.host = rest; // an IPv6 address without a port
        if (!is_ipv6_address(destination.host))
            refuse("an IPv6 address holds only hexadecimal digits, ':' and '.'");
    } else {
        std::size_t colon = rest.find(':');
        destination.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
        if (destination.host.empty())
            refuse("no HOST");
        if (!is_plain_name(destination.host))
            refuse("HOST holds only letters, digits, '.', '-' and '_', and does not start with "
                   "'-'");
    }
    if (port && !is_port(*port))
        refuse("PORT is a number from 1 to 65535");
    destination.port = port.value_or("");
    return destination;
}

// -M [USER@]CONTAINER: USER by the rule of -H, the container name left to
// sd-bus, which knows the names systemd-machined takes.
void check_container(const std::string &text) {
    std::size_t at = text.find('@');
    if (at != std::string::npos && !is_plain_name(text.substr(0, at)))
        usage_error("--machine takes [USER@]CONTAINER, not \"" + text +
                    "\": USER holds only letters, digits, '.', '-' and '_', and does not start "
                    "with '-'");
}

// The unixexec: address that runs "ssh -xT [-p PORT] -- [USER@]HOST
// systemd-stdio-bridge", ssh found in PATH, with the user's own configuration.
std::string ssh_bridge_address(const SshDestination &destination) {
    std::vector<std::string> argv = {"ssh", "-xT"};
    if (!destination.port.empty())
        argv.insert(argv.end(), {"-p", destination.port});
    argv.insert(argv.end(), {"--",
                             destination.user.empty() ? destination.host
                                                      : destination.user + "@" + destination.host,
                             bridge});
    std::string address = "unixexec:path=ssh";
    for (std::size_t i = 0; i < argv.size(); ++i)
        address += ",argv" + std::to_string(i) + "=" + address_value(argv[i]);
    return address;
}

// The last line of text that holds more than blanks.
std::string last_line(const std::string &text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return "";
    std::size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

// The remote shell's words for a command it cannot find: "bash: line 1:
// systemd-stdio-bridge: command not found", "sh: 1: ...: not found".
bool says_bridge_not_found(const std::string &text) {
    for (std::size_t at = text.find(bridge); at != std::string::npos;
         at = text.find(bridge, at + 1)) {
        std::size_t line_end = text.find('\n', at);
        if (text.substr(at, line_end - at).find("not found") != std::string::npos)
            return true;
    }
    return false;
}

// Whether execvp() finds program in PATH.
bool found_in_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::string folders = path ? path : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = std::min(folders.find(':', start), folders.size());
        std::string folder = folders.substr(start, end - start);
        if (access(((folder.empty() ? "." : folder) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Writes text to standard error a line at a time, each escaped as sorvelctl's
// own lines are: ssh passes on what the far side and its configuration say.
void write_escaped(const std::string &text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            std::fprintf(stderr, "%s\n", tools::printable(line).c_str());
        start = end + 1;
    }
}

void close_keeping_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// sd-bus starts ssh in sd_bus_start() with this process's standard error as
// ssh's. For that call, standard error is the writing end of a new pipe,
// whose reading end is returned; the pipe stays ssh's alone.
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            fail(std::string("cannot make a pipe for ssh's messages: ") + std::strerror(errno));
        read_end_ = fds[0];
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
            int error = errno;
            close(fds[0]);
            close(fds[1]);
            if (saved_ >= 0)
                close(saved_);
            fail(std::string("cannot take ssh's messages: ") + std::strerror(error));
        }
        close(fds[1]);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Puts standard error back.
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        close_keeping_errno(saved_);
        if (read_end_ >= 0)
            close_keeping_errno(read_end_);
    }
    int take_read_end() { return std::exchange(read_end_, -1); }

private:
    int read_end_ = -1;
    int saved_ = -1;
};

} // namespace

void check_remote_choice(const BusChoice &choice) {
    if (!choice.host.empty() && !choice.machine.empty())
        usage_error("--host and --machine each name the machine: give one of them");
    if (!choice.remote().empty() && choice.kind != BusChoice::System)
        usage_error(std::string(choice.host.empty() ? "--machine" : "--host") +
                    " reaches the system bus there; it does not combine with --session or "
                    "--address");
    if (!choice.host.empty())
        parse_ssh_destination(choice.host);
    if (!choice.machine.empty())
        check_container(choice.machine);
}

SshErrors::~SshErrors() {
    if (fd_ >= 0)
        close(fd_);
}

void SshErrors::keep(int fd) {
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    over_ssh_ = true;
}

void SshErrors::read_for(uint64_t wait_usec) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(wait_usec);
    while (fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd_, POLLIN, 0};
        int r = poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        char buffer[4096];
        ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        text_.append(buffer, static_cast<std::size_t>(got));
        // Only the last lines matter.
        constexpr std::size_t kept = 16 * 1024;
        if (text_.size() > 2 * kept)
            text_.erase(0, text_.size() - kept);
    }
}

void SshErrors::pass_on() {
    read_for(0);
    write_escaped(text_);
    text_.clear();
}

std::string SshErrors::reason(uint64_t wait_usec) {
    // Up to the end of the pipe, which comes when ssh has ended: its last
    // line may come after the link closed.
    read_for(wait_usec);
    bool bridge_not_found = says_bridge_not_found(text_);
    // The last line is the reason; what ssh said before it (a host key it
    // does not know, or one that changed) is the user's to see.
    std::string line = last_line(text_);
    std::size_t line_start = text_.rfind(line);
    write_escaped(text_.substr(0, line_start == std::string::npos ? 0 : line_start));
    text_ = line;
    if (bridge_not_found)
        return std::string(bridge) + " not found on that machine (it comes with systemd)";
    if (line.empty() || line.rfind("ssh: ", 0) == 0)
        return line;
    return "ssh: " + line;
}

std::string SshErrors::link_failure(int error, uint64_t timeout_usec) {
    // ssh that ended early says why; after a time-out it is still at it,
    // and what it has said is all.
    std::string why = reason(error == -ETIMEDOUT ? 0 : timeout_usec);
    if (why.empty() && error == -ETIMEDOUT)
        why = "the link through ssh did not answer within " + seconds_text(timeout_usec) +
              " s (--timeout sets how long to wait)";
    if (why.empty() && !found_in_path("ssh"))
        why = "ssh not found in PATH (it comes with openssh-client)";
    return why.empty() ? "no system bus through ssh: " + std::string(std::strerror(-error)) : why;
}

sorvel::bus open_over_ssh(const std::string &destination, uint64_t timeout_usec,
                          SshErrors &errors) {
    const std::string address = ssh_bridge_address(parse_ssh_destination(destination));
    sd_bus *raw = nullptr;
    int r = sd_bus_new(&raw);
    sorvel::bus bus(raw);
    if (r >= 0)
        r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) {
        StderrCapture capture;
        r = sd_bus_start(raw);
        errors.keep(capture.take_read_end());
    }
    // Starting writes to the link at once, which fails when ssh has ended.
    if (r < 0)
        fail(errors.link_failure(r, timeout_usec));
    return bus;
}

sorvel::bus open_in_container(const std::string &machine, int *error) {
    sd_bus *raw = nullptr;
    int r = sd_bus_open_system_machine(&raw, machine.c_str());
    *error = r < 0 ? r : 0;
    return sorvel::bus(r < 0 ? nullptr : raw);
}

} // namespace sorvelctl
