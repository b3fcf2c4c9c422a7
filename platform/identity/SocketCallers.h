// Who acted on a socket last, recorded by eBPF cgroup socket hooks in the
// calling process's own context and read back by socket cookie.
//
// Open attaches the hooks to a cgroup2 folder: every socket created by a
// process of that folder or below is recorded when a process creates, binds,
// connects it, or sends or receives a datagram on it with an address. The
// daemon attaches at the root of the cgroup2 mount (Cgroup2Root); tests attach
// to a folder of their own. The attachment is held by this object's
// descriptors (bpf links, never pinned): it ends when the object is destroyed
// or the process ends, however it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/identity/ProcessIdentity.h"

struct socket_callers_bpf;

namespace identity {

enum class SocketAct : std::uint8_t { Create = 1, Bind, Connect, Send, Receive };

struct Caller {
    std::uint32_t pid = 0;        // the process (thread group)
    std::uint32_t thread = 0;     // the thread that acted
    std::uint32_t uid = 0;        // real uid at the time
    std::uint64_t startTime = 0;  // clock ticks after boot, as ProcessIdentity::startTime
    std::uint64_t device = 0;     // the executable it ran then: its file system's device (a dev_t)
    std::uint64_t inode = 0;
    SocketAct act = SocketAct::Create;
};

// True when `now`, established after the act, is still the process that acted
// running the same executable: not a new process that was given the pid, nor
// the caller after it exec'd another program. Where stat() reports a device
// other than the file system's own (btrfs subvolumes, overlayfs), the
// executable's mount is looked up in /proc/PID/mountinfo.
bool IsCaller(const ProcessIdentity& now, const Caller& acted);

// The cgroup2 mount point of this process's mount namespace (the unified
// hierarchy: /sys/fs/cgroup, or /sys/fs/cgroup/unified in hybrid mode);
// nullopt when none is mounted.
std::optional<std::filesystem::path> Cgroup2Root();

class SocketCallers {
public:
    // Loads the hooks and attaches them to `cgroup`, a cgroup2 folder. Throws
    // std::system_error saying what failed (no cgroup2 folder, no eBPF, not
    // permitted, a kernel without these hooks); the caller then falls back to
    // finding owners by walking /proc.
    static std::unique_ptr<SocketCallers> Open(const std::filesystem::path& cgroup);
    ~SocketCallers();
    SocketCallers(const SocketCallers&) = delete;
    SocketCallers& operator=(const SocketCallers&) = delete;

    // The last process that acted on the socket with this cookie (SO_COOKIE,
    // or sock_diag's idiag_cookie). A socket stays answerable after it is
    // closed until newer sockets push it out of the bounded map. Any thread
    // may ask at any time: each look-up is one system call.
    std::optional<Caller> Lookup(std::uint64_t cookie) const;
    // The cookie of the datagram socket (UDP or UDP-Lite) that last sent
    // with an address from `localPort`, else of the one that last connected
    // to `remote` (16 bytes, IPv4 mapped) and `remotePort`; ports in host
    // order. Kept after the socket closes, while the bounded record keeps it.
    std::optional<std::uint64_t> DatagramSocket(std::uint8_t protocol, std::uint16_t localPort,
                                                const std::uint8_t* remote, std::uint16_t remotePort) const;

private:
    SocketCallers() = default;
    socket_callers_bpf* hooks_ = nullptr;
};

// The 64-bit cookie from sock_diag's two 32-bit halves (inet_diag_sockid::idiag_cookie).
constexpr std::uint64_t DiagCookie(std::uint32_t low, std::uint32_t high) { return std::uint64_t(high) << 32 | low; }

}  // namespace identity
