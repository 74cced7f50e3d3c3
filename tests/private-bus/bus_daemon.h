// What every launcher of a private bus needs: a system-type dbus-daemon on a
// socket of its own, child processes that die with the test program, client
// connections and a look at who owns a name. Shared by the sanitized bus
// fixture and by the unsanitized launcher of the benchmarks and sweeps.
// Failures throw std::runtime_error.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include <systemd/sd-bus.h>

namespace sorvel::private_bus {

[[noreturn]] void fail(const std::string &what, int error = 0);
// Fails with what when r, a negative errno, says so.
void check(int r, const char *what);

// The next line written to fd, without its newline; fails naming what when
// it does not come within deadline_from_now.
std::string read_line(int fd, std::chrono::seconds deadline_from_now, const std::string &what);

// A new folder $TMPDIR/PREFIX-XXXXXX (/tmp without TMPDIR).
std::string make_folder(const char *prefix);

// Starts argv in its own process group; it is killed when this process dies.
// Its stdout goes to stdout_fd unless that is -1.
pid_t spawn(const std::vector<std::string> &argv, int stdout_fd = -1);

// Writes FOLDER/bus.conf for a system-type bus listening on socket, starts
// dbus-daemon with it into daemon and returns the address it prints, which
// must come within deadline. extra_policy (<policy> elements) follows the
// default policy, which allows everything.
std::string start_dbus_daemon(const std::string &folder, const std::string &socket, pid_t &daemon,
                              std::chrono::seconds deadline, const std::string &extra_policy = "");

// A new client connection to address, its handshake done.
sd_bus *connect_to(const std::string &address);

// Whether name has an owner on bus.
bool name_has_owner(sd_bus *bus, const char *name);
// The process that owns name on bus ("org.freedesktop.DBus": the bus daemon).
pid_t owner_pid(sd_bus *bus, const char *name);

} // namespace sorvel::private_bus
