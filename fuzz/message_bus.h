// A connection only for making messages, for the fuzzers that build them: it
// never leaves its first state.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

inline sd_bus *message_bus() {
    static sd_bus *bus = [] {
        int fds[2];
        sd_bus *made = nullptr;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&made) < 0 ||
            sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0) {
            std::fprintf(stderr, "cannot make a connection to build messages on\n");
            std::abort();
        }
        close(fds[1]);
        return made;
    }();
    return bus;
}
