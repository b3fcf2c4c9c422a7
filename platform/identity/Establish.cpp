#include "platform/identity/Establish.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "platform/identity/Fd.h"
#include "platform/identity/MountNamespace.h"
#include "platform/identity/ReadFile.h"

namespace identity {
namespace {

template <typename T>
std::optional<T> Number(std::string_view text) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return v;
}

// Field 22 of /proc/PID/stat. The command name (field 2) may hold spaces and
// parentheses, so the fields are counted from its closing parenthesis.
std::optional<std::uint64_t> StartTime(int dir) {
    const auto stat = ReadFile(dir, "stat");
    if (!stat) return std::nullopt;
    std::size_t at = stat->rfind(')');
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(at + 1);
    for (int field = 3; field <= 22; ++field) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        const std::size_t end = rest.find(' ');
        if (field == 22) return Number<std::uint64_t>(rest.substr(0, end));
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

// The first (real) uid of the "Uid:" line of /proc/PID/status.
std::optional<std::uint32_t> RealUid(int dir) {
    const auto status = ReadFile(dir, "status");
    if (!status) return std::nullopt;
    const std::size_t line = status->find("\nUid:");
    if (line == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*status).substr(line + 5);
    const std::size_t begin = rest.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    return Number<std::uint32_t>(rest.substr(begin));
}

// The kernel names a file that no longer has a directory entry with
// " (deleted)" after the path it was started from. A live file may really
// be called that, so the suffix goes only when the file has no links left.
std::string StartedPath(std::string link, const struct stat& exe) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.st_nlink == 0 && link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
    return link;
}

// The executable's path as the machine names it. A process of the machine's
// mount namespace reads its own path there, whether or not that path still
// names its file (replaced or removed since it started). Any other process's
// path counts only where it resolves, in the machine's namespace, to the file
// it runs; otherwise the process is named by its sandbox.
std::string ProgramPath(int dir, std::string path, const struct stat& exe) {
    if (InMachineNamespace(dir) || IsMachinePathOf(path, exe)) return path;
    return SandboxedPath(dir, path);
}

std::optional<std::string> ExeLink(int dir) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dir, "exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<ProcessIdentity> Establish(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    // Every read goes through this one folder: once the process ends, they
    // fail, even if its pid is given to a new process meanwhile.
    Fd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::nullopt;
    ProcessIdentity id;
    id.pid = pid;
    const auto start = StartTime(dir.get());
    const auto uid = RealUid(dir.get());
    if (!start || !uid) return std::nullopt;
    id.startTime = *start;
    id.uid = *uid;
    // An exec between reading the link and the file's status would pair one
    // program's path with another's inode: both are read until they agree.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat before {};
        struct stat after {};
        if (::fstatat(dir.get(), "exe", &before, 0) != 0) return std::nullopt;
        auto link = ExeLink(dir.get());
        if (!link || ::fstatat(dir.get(), "exe", &after, 0) != 0) return std::nullopt;
        if (before.st_dev != after.st_dev || before.st_ino != after.st_ino) continue;
        id.device = after.st_dev;
        id.inode = after.st_ino;
        id.path = ProgramPath(dir.get(), StartedPath(std::move(*link), after), after);
        return id;
    }
    return std::nullopt;
}

}  // namespace identity
