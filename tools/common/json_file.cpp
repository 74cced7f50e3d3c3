#include "json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tools {

namespace {

// strerror in the lower case of the middle of a sentence: "permission denied".
std::string reason(int error) {
    std::string text = std::strerror(error);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

} // namespace

bool read_document_text(const std::string &path, std::string &text, JsonProblem &problem) {
    bool from_stdin = path == "-";
    // O_NONBLOCK: opening a FIFO waits for a writer; on a regular file it changes nothing.
    int fd = from_stdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        problem.text = reason(errno);
        return false;
    }
    struct Closer {
        int fd;
        bool owned;
        ~Closer() {
            if (owned)
                close(fd);
        }
    } closer{fd, !from_stdin};

    struct stat status;
    if (fstat(fd, &status) < 0) {
        problem.text = reason(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        problem.text = reason(EISDIR);
        return false;
    }
    // Standard input may be a terminal or a pipe; a named file is a regular one.
    if (!from_stdin && !S_ISREG(status.st_mode)) {
        problem.text = S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)
                           ? "is a device, not a regular file"
                       : S_ISFIFO(status.st_mode) ? "is a FIFO, not a regular file"
                                                  : "is not a regular file";
        return false;
    }
    // Read at its size, the text takes no more than it holds; grown by
    // doubling, up to twice that, which the parse would keep beside its tree.
    if (S_ISREG(status.st_mode) && status.st_size > 0)
        text.reserve(
            std::min<std::size_t>(static_cast<std::size_t>(status.st_size), document_size_limit) +
            1);
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem.text = reason(errno);
            return false;
        }
        if (n == 0) {
            // Standard input's text, grown by doubling, given back before the parse.
            if (text.capacity() > text.size() + text.size() / 4)
                text.shrink_to_fit();
            return true;
        }
        if (text.size() + static_cast<std::size_t>(n) > document_size_limit) {
            problem.text = "is larger than " + std::to_string(document_size_limit / (1024 * 1024)) +
                           " MiB, too large for a document";
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

namespace {

// The key jansson refused as a duplicate, as written: error.position is the
// offset just past its closing quote. Inside a JSON string a quote is escaped
// exactly when an odd number of backslashes stands before it.
std::string duplicate_key_at(const std::string &text, std::size_t end) {
    if (end < 2 || end > text.size() || text[end - 1] != '"')
        return "?";
    for (std::size_t quote = end - 1; quote-- > 0;) {
        if (text[quote] != '"')
            continue;
        std::size_t backslashes = 0;
        while (backslashes < quote && text[quote - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return text.substr(quote, end - quote);
    }
    return "?";
}

// jansson tells a failed allocation inside a string or a number as an invalid
// token, or drops the character it could not store and returns a string
// short of it: its allocations are watched while it parses.
json_malloc_t jansson_malloc = nullptr;
bool jansson_allocation_failed = false;

void *watched_malloc(std::size_t size) {
    void *block = jansson_malloc(size);
    jansson_allocation_failed = jansson_allocation_failed || !block;
    return block;
}

json_t *watched_load(const std::string &text, json_error_t &error, bool &allocation_failed) {
    json_free_t jansson_free = nullptr;
    json_get_alloc_funcs(&jansson_malloc, &jansson_free);
    jansson_allocation_failed = false;
    json_set_alloc_funcs(watched_malloc, jansson_free);
    json_t *document = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
    json_set_alloc_funcs(jansson_malloc, jansson_free);
    allocation_failed = jansson_allocation_failed;
    return document;
}

} // namespace

json_t *parse_json_document(const std::string &text, JsonProblem &problem) {
    problem = {};
    json_error_t error;
    bool allocation_failed = false;
    json_t *document = watched_load(text, error, allocation_failed);
    if (document && !allocation_failed)
        return document;
    if (allocation_failed) {
        json_decref(document);
        problem.kind = JsonProblem::OutOfMemory;
        problem.text = "out of memory";
        return nullptr;
    }
    problem.line = error.line;
    problem.column = error.column;
    if (json_error_code(&error) == json_error_duplicate_key) {
        problem.kind = JsonProblem::DuplicateKey;
        problem.text = "the key " +
                       duplicate_key_at(text, static_cast<std::size_t>(error.position)) +
                       " appears twice in one object";
    } else {
        problem.kind = JsonProblem::Syntax;
        problem.text = error.text;
    }
    return nullptr;
}

json_t *load_json_document(const std::string &path, JsonProblem &problem) {
    std::string text;
    problem = {};
    return read_document_text(path, text, problem) ? parse_json_document(text, problem) : nullptr;
}

} // namespace tools
