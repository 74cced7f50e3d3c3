// Running sorvelctl as a user runs it: a child whose standard input is given
// and whose output goes to files, with the temporary folder that holds them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <sorvel/sorvel.hpp>

namespace sorvel::test {

std::string read_file(const std::string &path);
std::vector<std::string> lines_of(const std::string &text);
// How many times text occurs in all.
std::size_t occurrences(const std::string &all, const std::string &text);

// A temporary folder, removed with all it holds.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    // Writes a file of the folder and returns its path.
    std::string file(const std::string &name, const std::string &contents) const;

private:
    std::string path_;
};

// sorvelctl started in the background, its output going to files. A launcher
// (e.g. {"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\""}) runs it with
// the sorvelctl path and the arguments after its own.
class Sorvelctl {
public:
    explicit Sorvelctl(const std::vector<std::string> &arguments, const std::string &input = "",
                       const std::map<std::string, std::string> &environment = {},
                       const std::vector<std::string> &launcher = {});
    Sorvelctl(const Sorvelctl &) = delete;
    Sorvelctl &operator=(const Sorvelctl &) = delete;
    ~Sorvelctl();

    // The exit status (128 + signal when killed); a run that does not end
    // within the deadline is killed and fails the test.
    int wait();
    // Waits until standard error or output holds text, times times; false when it does not come
    // in time or the run ends first.
    bool wait_for_stderr(const std::string &text, std::size_t times = 1);
    bool wait_for_stdout(const std::string &text, std::size_t times = 1);
    void signal(int number);
    pid_t pid() const { return pid_; }

    std::string out() const { return read_file(out_path()); }
    std::string err() const { return read_file(err_path()); }

private:
    bool wait_for(const std::string &path, const std::string &text, std::size_t times);
    // Whether the run has ended, its status kept.
    bool ended();
    std::string out_path() const { return dir_.path() + "/stdout"; }
    std::string err_path() const { return dir_.path() + "/stderr"; }

    TempDir dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(const std::vector<std::string> &arguments, const std::string &input = "",
            const std::map<std::string, std::string> &environment = {},
            const std::vector<std::string> &launcher = {});

// A failure is one line on stderr, "sorvelctl: ...".
void expect_one_error_line(const Outcome &result);

// The configuration of the service on the system bus as a document, changed by edit.
std::string edited_document(const std::function<void(device_list &)> &edit);

// A channel of devices by the ids down to it; throws when there is none.
sorvel_channel *channel_at(const device_list &devices, const char *device, bool output,
                           const char *connection, const char *type, const char *signaling,
                           const char *channel);

} // namespace sorvel::test
