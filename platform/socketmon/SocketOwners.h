// Finds the process that holds a socket, by the socket's inode, from the
// descriptor links under /proc/<pid>/fd, and under /proc/<pid>/task/<tid>/fd
// for a thread that has a descriptor table of its own (unshare(CLONE_FILES)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace socketmon {

class SocketOwners {
public:
    explicit SocketOwners(std::filesystem::path procRoot = "/proc");

    // Pid of a process holding the socket, 0 when none does (any more).
    // Looks in the cache first (an owner found there is trusted only once it
    // is seen to hold the socket still), then in the processes that owned
    // sockets most recently (a program opening many sockets is found without
    // a full scan), and only then walks every process. The socket is kept
    // until Forget.
    std::uint32_t PidOf(std::uint32_t inode);
    // Drops a socket that has gone away.
    void Forget(std::uint32_t inode);
    // Sockets kept: those asked for and not forgotten, and at most
    // kMaxLearnt others the walks came across.
    std::size_t Cached();

    static constexpr std::size_t kMaxLearnt = 4096;

private:
    bool ProbeLastFd(std::uint32_t pid, std::uint32_t wanted);
    bool ScanProcess(std::uint32_t pid, std::uint32_t wanted);
    // Reads one descriptor table (a folder of links) until `wanted` turns up;
    // `seen` orders the reading when given, and is updated.
    bool ScanTable(std::uint32_t pid, const std::string& folder, std::uint32_t wanted,
                   std::unordered_set<std::uint32_t>* seen);
    // The tables of the process's threads that do not share its own.
    bool ScanThreadTables(std::uint32_t pid, std::uint32_t wanted);
    void ScanAll(std::uint32_t wanted);
    void NoteOwner(std::uint32_t pid);
    void Drop(std::uint32_t pid);  // forgets what was learnt of a process's descriptors

    std::filesystem::path procRoot_;
    std::mutex mutex_;
    void Learn(std::uint32_t inode, std::uint32_t pid);

    std::unordered_map<std::uint32_t, std::uint32_t> owners_;  // inode -> pid, of sockets asked for
    // Other sockets the walks read on the way (most of them never asked for:
    // Unix sockets, sockets no packet of comes); thrown away when full.
    std::unordered_map<std::uint32_t, std::uint32_t> learnt_;
    std::deque<std::uint32_t> recentOwners_;  // most recent first
    // Descriptor numbers each recent owner had at its last walk.
    std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>> seenFds_;
    std::unordered_map<std::uint32_t, std::uint32_t> lastFoundFd_;  // pid -> where its last wanted socket was
};

}  // namespace socketmon
