// The library's system-log messages, captured: the test binary defines
// syslog, vsyslog, __syslog_chk and __vsyslog_chk, which take the place of
// the C library's, so nothing reaches the machine's log.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sorvel::test {

struct LogEntry {
    int priority;
    std::string message;
    bool operator==(const LogEntry &) const = default;
};

inline void PrintTo(const LogEntry &entry, std::ostream *os) {
    *os << "<" << entry.priority << "> " << entry.message;
}

// Records the messages logged while it lives (one at a time).
class LogCapture {
public:
    LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    ~LogCapture();

    std::vector<LogEntry> entries() const;
    // The messages alone, in order.
    std::vector<std::string> messages() const;
};

} // namespace sorvel::test
