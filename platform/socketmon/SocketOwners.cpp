#include "platform/socketmon/SocketOwners.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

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
    std::uint32_t cached = 0;
    if (auto it = owners_.find(inode); it != owners_.end()) {
        cached = it->second;
        owners_.erase(it);
    } else if (auto learnt = learnt_.find(inode); learnt != learnt_.end()) {
        cached = learnt->second;
        learnt_.erase(learnt);
    }
    // The process it was found in may have closed it or exited since (and
    // its pid been given to another): it answers for the socket only while
    // it still holds it.
    if (cached != 0 && (ProbeLastFd(cached, inode) || ScanProcess(cached, inode))) return owners_[inode];
    const auto recent = recentOwners_;  // ScanProcess reorders the list
    for (std::uint32_t pid : recent) {
        if (ProbeLastFd(pid, inode) || ScanProcess(pid, inode)) return owners_[inode];
    }
    ScanAll(inode);
    auto it = owners_.find(inode);
    return it == owners_.end() ? 0 : it->second;
}

// A program that opens and closes sockets one after another gets the same
// descriptor number back each time: one link read finds its new socket.
bool SocketOwners::ProbeLastFd(std::uint32_t pid, std::uint32_t wanted) {
    const auto last = lastFoundFd_.find(pid);
    if (last == lastFoundFd_.end()) return false;
    const std::string path = (procRoot_ / std::to_string(pid) / "fd" / std::to_string(last->second)).string();
    char link[64];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    std::uint32_t inode;
    if (n <= 0 || !SocketInode(std::string_view(link, static_cast<std::size_t>(n)), inode) || inode != wanted)
        return false;
    owners_[inode] = pid;
    NoteOwner(pid);
    return true;
}

void SocketOwners::Forget(std::uint32_t inode) {
    std::lock_guard lock(mutex_);
    owners_.erase(inode);
    learnt_.erase(inode);
}

std::size_t SocketOwners::Cached() {
    std::lock_guard lock(mutex_);
    return owners_.size() + learnt_.size();
}

void SocketOwners::Learn(std::uint32_t inode, std::uint32_t pid) {
    if (owners_.count(inode)) {
        owners_[inode] = pid;
        return;
    }
    if (learnt_.size() >= kMaxLearnt) learnt_.clear();
    learnt_[inode] = pid;
}

// Reads `pid`'s descriptors until `wanted` turns up, recording every socket
// on the way; true when it was found. A new socket most often sits behind a
// descriptor number the last walk did not see, or a high one, so those are
// read first: a program holding many sockets is not read whole per connect.
bool SocketOwners::ScanProcess(std::uint32_t pid, std::uint32_t wanted) {
    const std::string folder = (procRoot_ / std::to_string(pid) / "fd").string();
    const bool found = ScanTable(pid, folder, wanted, &seenFds_[pid]) || ScanThreadTables(pid, wanted);
    if (found)
        NoteOwner(pid);
    else if (std::find(recentOwners_.begin(), recentOwners_.end(), pid) == recentOwners_.end())
        Drop(pid);
    return found;
}

bool SocketOwners::ScanTable(std::uint32_t pid, const std::string& folder, std::uint32_t wanted,
                             std::unordered_set<std::uint32_t>* seen) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    std::vector<std::uint32_t> fds;
    while (const dirent* e = ::readdir(dir)) {
        std::uint32_t fd;
        if (ParseNumber(e->d_name, fd)) fds.push_back(fd);
    }
    std::unordered_set<std::uint32_t> stillSeen;
    auto fresh = seen ? std::partition(fds.begin(), fds.end(), [&](std::uint32_t fd) { return !seen->count(fd); })
                      : fds.end();
    std::sort(fds.begin(), fresh, std::greater<>());
    std::sort(fresh, fds.end(), std::greater<>());
    stillSeen.insert(fresh, fds.end());
    bool found = false;
    char link[64];
    for (std::uint32_t fd : fds) {
        stillSeen.insert(fd);
        const std::string name = std::to_string(fd);
        const ssize_t n = ::readlinkat(::dirfd(dir), name.c_str(), link, sizeof link);
        std::uint32_t inode;
        if (n <= 0 || !SocketInode(std::string_view(link, static_cast<std::size_t>(n)), inode)) continue;
        if (inode != wanted) {
            Learn(inode, pid);
            continue;
        }
        owners_[inode] = pid;
        learnt_.erase(inode);
        found = true;
        if (seen) lastFoundFd_[pid] = fd;
        break;
    }
    ::closedir(dir);
    if (seen) *seen = std::move(stillSeen);
    return found;
}

// Threads share their process's table unless one unshared it; kcmp tells
// which do without reading theirs. In a tree other than this system's /proc
// (or where kcmp is not allowed) every thread's table is read.
bool SocketOwners::ScanThreadTables(std::uint32_t pid, std::uint32_t wanted) {
    const std::string tasks = (procRoot_ / std::to_string(pid) / "task").string();
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    const bool thisSystem = procRoot_ == "/proc";
    bool found = false;
    while (const dirent* e = found ? nullptr : ::readdir(dir)) {
        std::uint32_t tid;
        if (!ParseNumber(e->d_name, tid) || tid == pid) continue;
        if (thisSystem && ::syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0) == 0) continue;
        found = ScanTable(pid, tasks + "/" + e->d_name + "/fd", wanted, nullptr);
    }
    ::closedir(dir);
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
    if (recentOwners_.size() > kRecentOwners) {
        Drop(recentOwners_.back());
        recentOwners_.pop_back();
    }
}

void SocketOwners::Drop(std::uint32_t pid) {
    seenFds_.erase(pid);
    lastFoundFd_.erase(pid);
}

}  // namespace socketmon
