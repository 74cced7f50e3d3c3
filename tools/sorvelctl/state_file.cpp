#include "state_file.h"

#include <cerrno>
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

// The folder of the file, open for its lock and its flush to disk.
class Folder {
public:
    explicit Folder(const std::string &path) : path_(path) {
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            fail("cannot open the folder " + path + ": " + errno_text());
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    // Closing releases the lock.
    ~Folder() { close(fd_); }

    // Waits while another store into this folder holds it.
    void lock() {
        while (flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR)
                fail("cannot lock the folder " + path_ + ": " + errno_text());
    }

    void flush() {
        if (fsync(fd_) != 0)
            fail("cannot flush the folder " + path_ + " to disk: " + errno_text());
    }

private:
    std::string path_;
    int fd_ = -1;
};

// FOLDER/.NAME.tmp beside FOLDER/NAME, made new, removed unless it was renamed
// over the file. One name for every store, so that a store killed before
// its rename leaves nothing that the next one does not replace; the folder's
// lock keeps two stores from sharing it.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string &file) {
        std::size_t name_start = file.rfind('/') + 1; // 0 without a folder
        std::string path = file.substr(0, name_start) + "." + file.substr(name_start) + ".tmp";
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove the unfinished " + path + ": " + errno_text());
        // Readable by nobody else until it is whole and has its mode.
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0)
            fail("cannot create " + path + ": " + errno_text());
        path_ = path;
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0)
            close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }

    // Writes the text, gives the file mode and flushes it to disk.
    void write_all(const FileText &write_text, mode_t mode) {
        sorvel::document::DescriptorOutput output(fd_);
        if (!write_text(output))
            fail("cannot write " + path_ + ": " + std::strerror(output.error()));
        if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0)
            fail("cannot flush " + path_ + " to disk: " + errno_text());
        int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            fail("cannot write " + path_ + ": " + errno_text());
    }

    void rename_over(const std::string &file) {
        if (rename(path_.c_str(), file.c_str()) != 0)
            fail("cannot rename " + path_ + " to " + file + ": " + errno_text());
        path_.clear();
    }

private:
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
    folder.lock();
    mode_t mode = file_mode(file);
    TemporaryFile temporary(file);
    temporary.write_all(write_text, mode);
    temporary.rename_over(file);
    folder.flush();
}

} // namespace sorvelctl
