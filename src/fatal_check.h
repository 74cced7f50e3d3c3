// Contract checks that stop the process in every build type.
#pragma once

#include <assert.h>

// The C library's assertion reporter: prints "file:line: function: Assertion
// `condition' failed." and aborts. Declared here too because <assert.h> hides it
// under NDEBUG.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));

#define SORVEL_CHECK(condition)                                                                    \
    ((condition) ? static_cast<void>(0) : __assert_fail(#condition, __FILE__, __LINE__, __func__))
