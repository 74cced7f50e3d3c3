/*
 * Runs sorvelctl as a child process and gives tests its status and output. The Sorvelctl
 * constructor stores the input in a temporary folder, forks, points the child's standard streams
 * at files there and executes the command. ended asks once whether the child is done and keeps its
 * status; wait and wait_for repeat that every 5 milliseconds for up to 60 seconds. run does the
 * whole sequence in one call.
 */
#include "support/sorvelctl_runner.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sorvel::test {

// A file that cannot be opened reads as empty, so wait_for may poll before the child has created
// its output.
std::string read_file(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TempDir::TempDir() {
    // mkdtemp writes the real name over the X's, so this must be a writable array.
    char name[] = "/tmp/sorvelctl-test-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }

std::string TempDir::file(const std::string &name, const std::string &contents) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path) << contents;
    return path;
}

Sorvelctl::Sorvelctl(const std::vector<std::string> &arguments, const std::string &input,
                     const std::map<std::string, std::string> &environment,
                     const std::vector<std::string> &launcher) {
    std::string in = dir_.file("stdin", input);
    std::vector<std::string> command = launcher;
    command.push_back(SORVELCTL_PATH);
    command.insert(command.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of command, which must not change from here until
    // execv.
    std::vector<char *> argv;
    for (std::string &part : command)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in_fd = open(in.c_str(), O_RDONLY);
        int out_fd = open(out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 127 reports a failure before sorvelctl runs. _exit leaves out the exit handlers
        // and buffered output inherited from the test process.
        if (in_fd < 0 || out_fd < 0 || err_fd < 0)
            _exit(127);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (const auto &[name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        // execv does not search PATH, so a launcher must begin with a full or relative path, such
        // as /bin/sh.
        execv(argv[0], argv.data());
        _exit(127);
    }
}

Sorvelctl::~Sorvelctl() {
    // A child already reaped is left alone, as its pid may by now belong to another process.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Sorvelctl::ended() {
    int status = 0;
    // waitpid gives 0 while the child runs. Once it has been reaped, the kept status answers and
    // waitpid is not called again.
    if (exited_ || waitpid(pid_, &status, WNOHANG) != pid_)
        return exited_;
    exited_ = true;
    // Exit code 3 stays 3; a child ended by SIGTERM, 15, gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int Sorvelctl::wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "sorvelctl did not end";
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // The child was reaped here and not by ended(), so the state is set by hand; otherwise
            // the destructor would signal a stale pid.
            exited_ = true;
            status_ = 128 + SIGKILL;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

std::size_t occurrences(const std::string &all, const std::string &text) {
    std::size_t count = 0;
    // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++count;
    return count;
}

bool Sorvelctl::wait_for(const std::string &path, const std::string &text, std::size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (occurrences(read_file(path), text) < times) {
        // Asked only after the file was read, so text found by that read counts even when the run
        // is over.
        if (ended() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Sorvelctl::wait_for_stderr(const std::string &text, std::size_t times) {
    return wait_for(err_path(), text, times);
}

bool Sorvelctl::wait_for_stdout(const std::string &text, std::size_t times) {
    return wait_for(out_path(), text, times);
}

void Sorvelctl::signal(int number) { kill(pid_, number); }

Outcome run(const std::vector<std::string> &arguments, const std::string &input,
            const std::map<std::string, std::string> &environment,
            const std::vector<std::string> &launcher) {
    Sorvelctl process(arguments, input, environment, launcher);
    // Must come before reading the files, which are complete only once the child has ended.
    int status = process.wait();
    return {status, process.out(), process.err()};
}

void expect_one_error_line(const Outcome &result) {
    std::vector<std::string> lines = lines_of(result.err);
    // On failure this leaves the function, so lines[0] is not read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("sorvelctl: ", 0), 0u) << lines[0];
}

std::string edited_document(const std::function<void(device_list &)> &edit) {
    device_list devices = device_list::read();
    if (!devices)
        throw std::runtime_error("cannot read the simulator's devices");
    edit(devices);
    return devices.to_json().dump();
}

sorvel_channel *channel_at(const device_list &devices, const char *device, bool output,
                           const char *connection, const char *type, const char *signaling,
                           const char *channel) {
    sorvel_device *d = devices.find(device);
    // Each step passes a null on, so an unknown id at any level ends in the throw below.
    sorvel_connection *c = d ? find(view(output ? d->outputs : d->inputs), connection) : nullptr;
    sorvel_connection_type *t = c ? find(view(c->connection_types), type) : nullptr;
    sorvel_signaling_type *s = t ? find(view(t->signaling_types), signaling) : nullptr;
    sorvel_channel *ch = s ? find(view(s->channels), channel) : nullptr;
    if (!ch)
        throw std::runtime_error("the fixture has no such channel");
    return ch;
}

} // namespace sorvel::test
