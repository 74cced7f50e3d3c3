#include "state_file.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"

namespace sorvelctl {

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string folder_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Why the symbolic link at link may not be followed, or "" when it may: it
// must belong to root or to the caller, in a folder that belongs to one of
// them and that nobody else can write, so that no other user can plant it.
std::string untrusted_link(const std::string &link, const struct stat &status) {
    auto trusted_owner = [](uid_t owner) { return owner == 0 || owner == geteuid(); };
    if (!trusted_owner(status.st_uid))
        return "it belongs to another user";
    std::string folder = folder_of(link);
    struct stat folder_status {};
    if (stat(folder.c_str(), &folder_status) != 0)
        return "cannot look at its folder: " + errno_text();
    if (!trusted_owner(folder_status.st_uid) || (folder_status.st_mode & (S_IWGRP | S_IWOTH)))
        return "other users can write its folder " + folder;
    return "";
}

// The file path names once every symbolic link at its end is followed; it
// need not exist yet. Only the last part matters: the file is replaced
// within its folder, however that is reached.
std::string follow_links(const std::string &path) {
    constexpr int most_links = 40; // as the kernel allows in one lookup
    std::string file = path;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (lstat(file.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return file;
        if (links == most_links)
            fail("cannot store in " + path + ": " + std::strerror(ELOOP));
        std::string distrust = untrusted_link(file, status);
        if (!distrust.empty())
            fail("cannot store in " + path + ": the symbolic link " + file +
                 " is not followed: " + distrust);
        char target[PATH_MAX];
        ssize_t length = readlink(file.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) == sizeof target)
            fail("cannot read the symbolic link " + file + ": " +
                 (length < 0 ? errno_text() : std::strerror(ENAMETOOLONG)));
        std::string folder = folder_of(file);
        file = target[0] == '/' ? std::string(target, static_cast<std::size_t>(length))
                                : (folder == "/" ? "" : folder) + "/" +
                                      std::string(target, static_cast<std::size_t>(length));
    }
}

// The folder of the file, open for its flush to disk.
class Folder {
public:
    explicit Folder(const std::string &path) : path_(path) {
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            fail("cannot open the folder " + path + ": " + errno_text());
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    ~Folder() { close(fd_); }

    void flush() {
        if (fsync(fd_) != 0)
            fail("cannot flush the folder " + path_ + " to disk: " + errno_text());
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The longest a store waits for another store into the same file.
constexpr auto lock_wait = std::chrono::seconds(5);

// FOLDER/.NAME.tmp beside FOLDER/NAME, locked while it is written and renamed
// over the file. One name for every store, so that a store killed before its
// rename leaves nothing that the next one does not replace. The lock is on
// the temporary file itself, which only its owner can open: another user
// can neither hold it nor wait for it. A store that finds the name renamed
// away by the store it waited for opens it anew.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string &file) {
        std::size_t name_start = file.rfind('/') + 1; // 0 without a folder
        const std::string path =
            file.substr(0, name_start) + "." + file.substr(name_start) + ".tmp";
        const auto deadline = std::chrono::steady_clock::now() + lock_wait;
        while (!open_locked(path)) {
            if (std::chrono::steady_clock::now() > deadline)
                fail("cannot store in " + file + ": another store has held " + path +
                     " for more than " + std::to_string(lock_wait.count()) + " s");
            usleep(10 * 1000);
        }
        path_ = path;
        // Readable by nobody else until it is whole and has its mode.
        if (fchmod(fd_, 0600) != 0 || ftruncate(fd_, 0) != 0)
            fail("cannot empty " + path_ + ": " + errno_text());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile() {
        if (!path_.empty())
            unlink(path_.c_str());
        if (fd_ >= 0)
            close(fd_);
    }

    // Writes the text, gives the file mode and flushes it to disk.
    void write_all(const FileText &write_text, mode_t mode) {
        sorvel::document::DescriptorOutput output(fd_);
        if (!write_text(output))
            fail("cannot write " + path_ + ": " + std::strerror(output.error()));
        if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0)
            fail("cannot flush " + path_ + " to disk: " + errno_text());
    }

    // Closing after the rename keeps the lock until the name is gone.
    void rename_over(const std::string &file) {
        if (rename(path_.c_str(), file.c_str()) != 0)
            fail("cannot rename " + path_ + " to " + file + ": " + errno_text());
        path_.clear();
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            fail("cannot write " + file + ": " + errno_text());
    }

private:
    // Opens path and takes its lock; false, holding nothing, while another
    // store holds it or once that store renamed it away.
    bool open_locked(const std::string &path) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            fail("cannot create " + path + ": " + errno_text());
        std::string refusal;
        struct stat opened {};
        if (fstat(fd, &opened) != 0)
            refusal = "cannot look at " + path + ": " + errno_text();
        // Planted by another user, or a second name of another file.
        else if (!S_ISREG(opened.st_mode) || opened.st_uid != geteuid() || opened.st_nlink > 1)
            refusal = "cannot store: " + path + " is not a file of this user's own";
        else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                refusal = "cannot lock " + path + ": " + errno_text();
        } else if (is_named(path, opened)) {
            fd_ = fd;
            return true;
        }
        close(fd);
        if (!refusal.empty())
            fail(refusal);
        return false;
    }

    // Whether path still names the file opened, which its lock is then taken on.
    static bool is_named(const std::string &path, const struct stat &opened) {
        struct stat named {};
        return lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
               named.st_dev == opened.st_dev;
    }

    int fd_ = -1;
    std::string path_;
};

// The permission bits the new file gets.
mode_t file_mode(const std::string &file) {
    struct stat old_file {};
    if (lstat(file.c_str(), &old_file) != 0) {
        mode_t mask = umask(0);
        umask(mask);
        return 0666 & ~mask;
    }
    if (!S_ISREG(old_file.st_mode))
        fail("cannot store in " + file + ": it is not a regular file");
    return old_file.st_mode & 0777;
}

} // namespace

void make_folders(const std::string &folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string prefix = folder.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot create the folder " + prefix + ": " + std::strerror(errno));
        if (slash == std::string::npos)
            return;
    }
}

void replace_state_file(const std::string &path, const FileText &write_text) {
    std::string file = follow_links(path);
    std::string folder_path = folder_of(file);
    make_folders(folder_path);
    Folder folder(folder_path);
    mode_t mode = file_mode(file);
    TemporaryFile temporary(file);
    temporary.write_all(write_text, mode);
    temporary.rename_over(file);
    folder.flush();
}

} // namespace sorvelctl
