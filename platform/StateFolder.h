// The folder a root daemon keeps its state in, checked and used through one
// descriptor: no component is a link, each belongs to root (or the daemon's
// own user) and none can be written by others (a folder above may, with the
// sticky bit), and every file is read and written relative to it, so a user
// cannot swap or re-point it between the check and the use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class StateFolder {
public:
    // Opens `path` (absolute), creating what is missing (the folder itself
    // 0700, folders above it 0755); nullopt with `error` saying which
    // component was refused and why.
    static std::optional<StateFolder> Open(const std::filesystem::path& path, std::string& error);
    StateFolder(StateFolder&& other) noexcept;
    StateFolder& operator=(StateFolder&&) = delete;
    StateFolder(const StateFolder&) = delete;
    ~StateFolder();

    const std::filesystem::path& Path() const { return path_; }
    // The folder as the open descriptor reaches it (/proc/self/fd/N), for a
    // library that opens files by name (SQLite): the folder checked is the
    // folder used, whatever happens to its path meanwhile.
    std::filesystem::path DescriptorPath() const { return "/proc/self/fd/" + std::to_string(fd_); }
    bool Exists(const std::string& name) const;
    // At most `limit` + 1 bytes of the regular file `name` (a caller's bound
    // tells a file too long); nullopt with `error` when it is missing or
    // cannot be read.
    std::optional<std::string> Read(const std::string& name, std::size_t limit, std::string& error) const;
    // Replaces `name` so that it holds the old or the new bytes, never a mix
    // (a temporary file, flushed, renamed over it, the folder flushed); the
    // file replaced becomes `previous` when one is named. Throws
    // std::system_error; the old file then stays.
    void Write(const std::string& name, std::string_view bytes, const std::string& previous = {}) const;
    void Remove(const std::string& name) const;

private:
    StateFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::filesystem::path path_;
};

}  // namespace platform
