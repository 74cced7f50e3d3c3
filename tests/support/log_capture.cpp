/*
 * Collects what the program logs through the system-log functions into one shared vector while a
 * LogCapture lives. The four C functions at the end pass their format and arguments to record,
 * which formats the text and appends it under a mutex. With no capture alive, the message is
 * formatted and dropped.
 */
#include "support/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace sorvel::test {
namespace {

std::mutex log_mutex;
// Null when no capture is alive; read and changed only under log_mutex.
std::vector<LogEntry> *captured = nullptr;

void record(int priority, const char *format, va_list args) noexcept {
    try {
        va_list copy;
        // Measuring the length uses up an argument list, so it works on a copy and args stays
        // fresh for the second call.
        va_copy(copy, args);
        int size = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string message(size > 0 ? size : 0, '\0');
        std::vsnprintf(message.data(), message.size() + 1, format, args);
        std::lock_guard lock(log_mutex);
        if (captured)
            captured->push_back({priority, std::move(message)});
    } catch (...) {
        // A message that cannot be stored is dropped; the test then sees it missing.
    }
}

} // namespace

LogCapture::LogCapture() {
    std::lock_guard lock(log_mutex);
    captured = new std::vector<LogEntry>;
}

LogCapture::~LogCapture() {
    std::lock_guard lock(log_mutex);
    delete captured;
    captured = nullptr;
}

// Returns a copy, so other threads may go on logging while the caller reads it.
std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard lock(log_mutex);
    return *captured;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> messages;
    for (const LogEntry &entry : entries())
        messages.push_back(entry.message);
    return messages;
}

} // namespace sorvel::test

extern "C" {

void vsyslog(int priority, const char *format, va_list args) {
    sorvel::test::record(priority, format, args);
}

void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    sorvel::test::record(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int, const char *format, va_list args) {
    sorvel::test::record(priority, format, args);
}

void __syslog_chk(int priority, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    sorvel::test::record(priority, format, args);
    va_end(args);
}

} // extern "C"
