#include "platform/identity/SocketCallers.h"

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/identity/SocketCallerRecord.h"
#include "platform/identity/socket_callers.skel.h"
#include "platform/identity/Fd.h"

namespace identity {
namespace {

// libbpf reports through one process-wide printer. The first line of each of
// its warnings during an Open goes into the error text (a verifier log stays
// out); nothing reaches stderr, where the daemon says once, in its own words,
// that it works without the hooks.
thread_local std::string warnings;

int KeepWarnings(enum libbpf_print_level level, const char* format, va_list args) {
    constexpr std::size_t kMost = 600;
    if (level != LIBBPF_WARN || warnings.size() >= kMost) return 0;
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n <= 0) return 0;
    const std::string_view line = std::string_view(text, std::min<std::size_t>(std::size_t(n), sizeof text - 1))
                                      .substr(0, std::string_view(text).find('\n'));
    if (line.empty()) return 0;
    if (!warnings.empty()) warnings += "; ";
    warnings.append(line.substr(0, kMost - std::min(kMost, warnings.size())));
    return 0;
}

// `what` names the step, `subject` what it was applied to; err is taken
// before any text is built, which could change errno.
[[noreturn]] void Fail(int err, std::string_view what, const std::filesystem::path& subject = {}) {
    std::string text(what);
    if (!subject.empty()) text += " " + subject.string();
    if (!warnings.empty()) text += " (" + warnings + ")";
    throw std::system_error(err, std::generic_category(), text);
}

// The device of the superblock the process's executable lives on: what the
// hooks read. stat() may report another: a file system with several inode
// spaces on one superblock (btrfs subvolumes, overlayfs over several file
// systems) gives each space a device of its own. The executable's mount names
// the superblock's in the process's mountinfo.
std::optional<std::uint64_t> SuperblockDevice(std::uint32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct statx exe {};
    if (::statx(AT_FDCWD, (proc + "/exe").c_str(), 0, STATX_MNT_ID, &exe) != 0 || !(exe.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    // mountinfo: id parent major:minor root mountpoint ...
    std::ifstream mounts(proc + "/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::uint64_t id = 0;
        std::string parent;
        unsigned major = 0, minor = 0;
        char colon = 0;
        if (!(fields >> id >> parent) || id != exe.stx_mnt_id) continue;
        if (fields >> major >> colon >> minor && colon == ':') return makedev(major, minor);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool IsCaller(const ProcessIdentity& now, const Caller& acted) {
    if (now.pid != acted.pid || now.startTime != acted.startTime || now.inode != acted.inode) return false;
    return now.device == acted.device || SuperblockDevice(now.pid) == acted.device;
}

std::optional<std::filesystem::path> Cgroup2Root() {
    // mountinfo: id parent major:minor root mountpoint options... - fstype source superoptions
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mountPoint;
        if (fields >> id >> parent >> device >> root >> mountPoint && root == "/") return mountPoint;
    }
    return std::nullopt;
}

std::unique_ptr<SocketCallers> SocketCallers::Open(const std::filesystem::path& cgroup) {
    warnings.clear();
    libbpf_set_print(KeepWarnings);
    Fd folder(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) Fail(errno, "cannot open the cgroup folder", cgroup);
    struct statfs fs {};
    if (::fstatfs(folder.get(), &fs) != 0) Fail(errno, "cannot read the file system of", cgroup);
    if (fs.f_type != CGROUP2_SUPER_MAGIC) Fail(ENOTDIR, "not a cgroup2 folder:", cgroup);

    std::unique_ptr<SocketCallers> callers(new SocketCallers);
    callers->hooks_ = socket_callers_bpf__open_and_load();
    if (!callers->hooks_) Fail(errno, "cannot load the socket hooks into the kernel");
    // The skeleton lists a link slot beside each program and destroys what they hold.
    const bpf_object_skeleton* hooks = callers->hooks_->skeleton;
    for (int i = 0; i < hooks->prog_cnt; ++i) {
        bpf_program* program = *hooks->progs[i].prog;
        *hooks->progs[i].link = bpf_program__attach_cgroup(program, folder.get());
        if (!*hooks->progs[i].link) {
            const int err = errno;
            Fail(err, std::string("cannot attach the socket hook ") + bpf_program__name(program) + " to", cgroup);
        }
    }
    return callers;
}

SocketCallers::~SocketCallers() { socket_callers_bpf__destroy(hooks_); }

std::optional<Caller> SocketCallers::Lookup(std::uint64_t cookie) const {
    socket_caller found{};
    if (bpf_map__lookup_elem(hooks_->maps.callers, &cookie, sizeof cookie, &found, sizeof found, 0) != 0)
        return std::nullopt;
    // The kernel gives /proc's start time as nanoseconds divided down to clock ticks.
    static const std::uint64_t kNanosPerTick = 1000000000ull / std::uint64_t(::sysconf(_SC_CLK_TCK));
    Caller c;
    c.pid = found.tgid;
    c.thread = found.tid;
    c.uid = found.uid;
    c.startTime = found.start_time / kNanosPerTick;
    c.device = makedev(found.exe_dev >> 20, found.exe_dev & 0xFFFFF);
    c.inode = found.exe_ino;
    c.act = static_cast<SocketAct>(found.act);
    return c;
}

std::optional<std::uint64_t> SocketCallers::DatagramSocket(std::uint8_t protocol, std::uint16_t localPort,
                                                          const std::uint8_t* remote,
                                                          std::uint16_t remotePort) const {
    datagram_end sent{};
    sent.protocol = protocol;
    sent.port = localPort;
    datagram_end connected{};
    connected.protocol = protocol;
    connected.port = remotePort;
    connected.remote = 1;
    std::memcpy(connected.address, remote, sizeof connected.address);
    for (const datagram_end& end : {sent, connected}) {
        std::uint64_t cookie = 0;
        if (bpf_map__lookup_elem(hooks_->maps.datagram_ends, &end, sizeof end, &cookie, sizeof cookie, 0) == 0)
            return cookie;
    }
    return std::nullopt;
}

}  // namespace identity
