#include "platform/socketmon/SocketOwners.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace socketmon {
namespace {

constexpr std::size_t kRecentOwners = 16;

bool ParseNumber(std::string_view text, std::uint32_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// "socket:[12345]" -> 12345
bool SocketInode(std::string_view link, std::uint32_t& inode) {
    constexpr std::string_view prefix = "socket:[";
    if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix || link.back() != ']') return false;
    return ParseNumber(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode);
}

}  // namespace

SocketOwners::SocketOwners(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}

std::uint32_t SocketOwners::PidOf(std::uint32_t inode) {
    if (inode == 0) return 0;
    std::lock_guard lock(mutex_);
    if (auto it = owners_.find(inode); it != owners_.end()) return it->second;
    const auto recent = recentOwners_;  // ScanProcess reorders the list
    for (std::uint32_t pid : recent) {
        if (ScanProcess(pid, inode)) return owners_[inode];
    }
    ScanAll(inode);
    auto it = owners_.find(inode);
    return it == owners_.end() ? 0 : it->second;
}

void SocketOwners::Forget(std::uint32_t inode) {
    std::lock_guard lock(mutex_);
    owners_.erase(inode);
}

// Records every socket of `pid` on the way; true when `wanted` was among them.
bool SocketOwners::ScanProcess(std::uint32_t pid, std::uint32_t wanted) {
    const std::string dirPath = (procRoot_ / std::to_string(pid) / "fd").string();
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return false;
    bool found = false;
    char link[64];
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link);
        std::uint32_t inode;
        if (n <= 0 || !SocketInode(std::string_view(link, static_cast<std::size_t>(n)), inode)) continue;
        owners_[inode] = pid;
        found = found || inode == wanted;
    }
    ::closedir(dir);
    if (found) NoteOwner(pid);
    return found;
}

void SocketOwners::ScanAll(std::uint32_t wanted) {
    DIR* dir = ::opendir(procRoot_.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        std::uint32_t pid;
        if (!ParseNumber(e->d_name, pid)) continue;
        if (ScanProcess(pid, wanted)) break;
    }
    ::closedir(dir);
}

void SocketOwners::NoteOwner(std::uint32_t pid) {
    recentOwners_.erase(std::remove(recentOwners_.begin(), recentOwners_.end(), pid), recentOwners_.end());
    recentOwners_.push_front(pid);
    if (recentOwners_.size() > kRecentOwners) recentOwners_.pop_back();
}

}  // namespace socketmon
