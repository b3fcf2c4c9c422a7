/*
 * Walks an absolute path from the root one component at a time, creating missing folders and
 * checking each one's owner and mode through its open descriptor, then keeps only the last
 * descriptor. The resulting object owns it, and file operations resolve their names against it
 * rather than against the path, which serves for messages alone. Opening and reading report
 * failure through an error string, while writing and removing throw with the errno of the failed
 * call.
 */
#include "platform/StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace platform {
namespace {

// Reads errno as it stands, so a caller that cleans up first must save it and put it back before
// calling.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Whether the folder open as `fd` may hold or lead to the daemon's state.
bool Trusted(int fd, bool last, const std::string& shown, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot inspect " + shown + ": " + std::strerror(errno);
        return false;
    }
    const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // The sticky bit excuses a shared folder only above the last one, since there it stops others
    // renaming or deleting entries they don't own. Root's /tmp with mode 1777 passes as a parent
    // but is refused as the state folder itself; mode 0775 is refused in either place.
    if (ownerTrusted && !(othersWrite && (last || !sticky))) return true;
    error = shown + (ownerTrusted ? " is writable by others" : " is owned by uid " + std::to_string(st.st_uid)) +
            " (every folder of the path must belong to root, or to the user waldr runs as, and be writable by "
            "that user only)";
    return false;
}

int OpenComponent(int parent, const std::string& name, bool last, const std::string& shown, std::string& error) {
    // O_PATH needs no read permission on the folders above. The last one is opened for reading
    // because Write calls fsync on it, which an O_PATH descriptor refuses.
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY : O_PATH);
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && ::mkdirat(parent, name.c_str(), last ? 0700 : 0755) == 0)
        fd = ::openat(parent, name.c_str(), flags);
    if (fd >= 0) return fd;
    // With O_NOFOLLOW and O_DIRECTORY together a link may give either errno, hence one message for
    // both.
    error = shown + (errno == ELOOP || errno == ENOTDIR ? " is a link or not a folder"
                                                        : std::string(": ") + std::strerror(errno));
    return -1;
}

}  // namespace

std::optional<StateFolder> StateFolder::Open(const std::filesystem::path& path, std::string& error) {
    if (!path.is_absolute()) {
        error = path.string() + " is not an absolute path";
        return std::nullopt;
    }
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::filesystem::path shown = "/";
    const std::filesystem::path relative = path.lexically_normal().relative_path();
    const auto last = relative.empty() ? relative.end() : std::prev(relative.end());
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        if (part->empty() || *part == ".") continue;
        if (*part == "..") {
            error = path.string() + " holds '..'";
            ::close(fd);
            return std::nullopt;
        }
        shown /= *part;
        const bool isLast = part == last;
        const int next = fd < 0 ? -1 : OpenComponent(fd, part->string(), isLast, shown.string(), error);
        // The child's descriptor no longer depends on its parent's, so at most two are open at a
        // time.
        if (fd >= 0) ::close(fd);
        fd = next;
        if (fd < 0 || !Trusted(fd, isLast, shown.string(), error)) {
            if (fd >= 0) ::close(fd);
            return std::nullopt;
        }
    }
    return StateFolder(fd, path);
}

// Leaves -1 behind so that only one of the two objects closes the descriptor.
StateFolder::StateFolder(StateFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StateFolder::~StateFolder() {
    if (fd_ >= 0) ::close(fd_);
}

// A link counts as existing even when its target does not.
bool StateFolder::Exists(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::string> StateFolder::Read(const std::string& name, std::size_t limit, std::string& error) const {
    // O_NONBLOCK keeps a FIFO of this name from hanging the open; the S_ISREG test then rejects
    // it.
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read " + (path_ / name).string() + (fd < 0 ? std::string(": ") + std::strerror(errno) : "");
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    // With a limit of 4, a file of 4 bytes comes back as 4 and one of 9 as 5.
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

void StateFolder::Write(const std::string& name, std::string_view bytes, const std::string& previous) const {
    const std::string tmp = "." + name + ".new";
    ::unlinkat(fd_, tmp.c_str(), 0);  // a save killed before its rename
    // O_EXCL ensures a newly created file, so mode 0600 applies and no existing file's content or
    // owner is taken over.
    const int fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + (path_ / tmp).string());
    bool written = true;
    for (std::string_view left = bytes; written && !left.empty();) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) left.remove_prefix(std::size_t(n));
    }
    // The bytes must reach the disk before the rename, or a crash could leave the name pointing at
    // incomplete content.
    if (!written || ::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlinkat(fd_, tmp.c_str(), 0);
        errno = err;
        Fail("cannot write " + (path_ / tmp).string());
    }
    // ENOENT is the first save, when there is no old file to keep.
    if (!previous.empty() && ::renameat(fd_, name.c_str(), fd_, previous.c_str()) != 0 && errno != ENOENT)
        Fail("cannot keep " + (path_ / name).string() + " as " + previous);
    if (::renameat(fd_, tmp.c_str(), fd_, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(fd_, tmp.c_str(), 0);
        errno = err;
        Fail("cannot replace " + (path_ / name).string());
    }
    ::fsync(fd_);
}

void StateFolder::Remove(const std::string& name) const {
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) Fail("cannot remove " + (path_ / name).string());
}

}  // namespace platform
