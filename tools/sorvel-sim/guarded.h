// The simulator's bus callbacks are noexcept: nothing may throw into sd-bus.
#pragma once

#include <cerrno>
#include <new>

namespace sim {

// Runs a callback body that may allocate: a failed allocation becomes -ENOMEM.
template <typename Body> int guarded(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

} // namespace sim
