#include "platform/identity/MountNamespace.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/identity/Fd.h"
#include "platform/identity/ReadFile.h"

namespace identity {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The machine's root and namespaces, as pid 1 has them. The daemon's own may
// differ: a service given a private /tmp runs in a mount namespace of its
// own, where the desktop's /tmp is not found. Where pid 1 cannot be read, the
// daemon's own stand in. Opened once; the root stays open for the process's
// lifetime.
struct Machine {
    int root = -1;  // O_PATH folder
    std::optional<struct stat> mountNs, cgroupNs;
};

std::optional<struct stat> StatAt(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, 0) != 0) return std::nullopt;
    return st;
}

const Machine& TheMachine() {
    static const Machine machine = [] {
        for (const char* proc : {"/proc/1", "/proc/self"}) {
            Fd dir(::open(proc, O_PATH | O_DIRECTORY | O_CLOEXEC));
            Machine m;
            m.mountNs = StatAt(dir.get(), "ns/mnt");
            m.root = ::openat(dir.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (!m.mountNs || m.root < 0) {
                if (m.root >= 0) ::close(m.root);
                continue;
            }
            m.cgroupNs = StatAt(dir.get(), "ns/cgroup");
            return m;
        }
        return Machine{};
    }();
    return machine;
}

// The unified hierarchy's line of /proc/PID/cgroup ("0::PATH"); the path is
// the one the daemon sees from its own cgroup namespace, the machine's.
std::optional<std::string> Cgroup2Path(int procDir) {
    const auto text = ReadFile(procDir, "cgroup");
    if (!text) return std::nullopt;
    const std::string_view all(*text);
    const std::size_t line = all.starts_with("0::") ? 0 : all.find("\n0::");
    if (line == std::string_view::npos) return std::nullopt;
    const std::size_t begin = line == 0 ? 3 : line + 4;
    return std::string(all.substr(begin, all.find('\n', begin) - begin));
}

// A process that has both a mount and a cgroup namespace of its own is taken
// for a container (docker, podman, LXC and systemd-nspawn all give both).
std::optional<std::string> ContainerCgroup(int procDir) {
    const auto& machine = TheMachine().cgroupNs;
    const auto own = StatAt(procDir, "ns/cgroup");
    if (!machine || !own || SameFile(*machine, *own)) return std::nullopt;
    return Cgroup2Path(procDir);
}

// Cgroup names may hold any byte but '/' and a newline; written so that no
// ':' is left (the path after it is told apart) and the text is ASCII.
std::string Escaped(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7F && c != '%' && c != ':') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// An application id as Flatpak allows it: at most 255 bytes, at least three
// elements split by '.', each of ASCII letters, digits, '_' and '-', none
// empty or starting with a digit.
bool IsApplicationId(std::string_view id) {
    if (id.empty() || id.size() > 255) return false;
    int elements = 0;
    for (std::size_t at = 0; at <= id.size(); ++elements) {
        const std::size_t end = std::min(id.find('.', at), id.size());
        const std::string_view element = id.substr(at, end - at);
        if (element.empty() || IsAsciiDigit(element.front())) return false;
        if (!std::all_of(element.begin(), element.end(),
                         [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '-'; }))
            return false;
        at = end + 1;
    }
    return elements >= 3;
}

std::string_view Trimmed(std::string_view s) {
    const std::size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// `name` of the [Application] group of a key file; nullopt when there is
// none or it is no application id.
std::optional<std::string> ApplicationName(std::string_view text) {
    bool inApplication = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = Trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.starts_with('[')) {
            inApplication = line == "[Application]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inApplication || equals == std::string_view::npos || Trimmed(line.substr(0, equals)) != "name") continue;
        const std::string_view name = Trimmed(line.substr(equals + 1));
        if (!IsApplicationId(name)) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

// Flatpak writes a key file of some hundred bytes; one of any size may be
// there instead, and only complete lines within this many bytes are read.
constexpr std::size_t kFlatpakInfoMost = 16 * 1024;

// The application id in /.flatpak-info of the process's root. That root is
// the process's own file system: /.flatpak-info is taken only when it is a
// regular file itself (a symlink is not followed: it would be resolved in
// the daemon's namespace). Nothing else is opened: opening a device node
// (a watchdog, a terminal) may act, and a FIFO would wait for a writer.
std::optional<std::string> FlatpakApplication(int procDir) {
    Fd info(::openat(procDir, "root/.flatpak-info", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (info.get() < 0 || ::fstat(info.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Opened for reading through the descriptor: the file checked, not
    // whatever its name leads to by now.
    Fd file(
        ::open(("/proc/self/fd/" + std::to_string(info.get())).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return std::nullopt;
    auto text = ReadAtMost(file.get(), kFlatpakInfoMost + 1);
    if (!text) return std::nullopt;
    if (text->size() > kFlatpakInfoMost) {
        const std::size_t lastLine = text->rfind('\n', kFlatpakInfoMost - 1);
        text->resize(lastLine == std::string::npos ? 0 : lastLine + 1);
    }
    return ApplicationName(*text);
}

}  // namespace

bool IsMachinePathOf(const std::string& path, const struct stat& exe) {
    if (!path.starts_with('/')) return false;
    // Symlinks on the way resolve within the machine's root, as stat() does
    // there, and no /proc magic link leads elsewhere.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    Fd file(static_cast<int>(::syscall(SYS_openat2, TheMachine().root, path.c_str(), &how, sizeof how)));
    struct stat st {};
    return file.get() >= 0 && ::fstat(file.get(), &st) == 0 && SameFile(st, exe);
}

bool InMachineNamespace(int procDir) {
    const auto& machine = TheMachine().mountNs;
    const auto own = StatAt(procDir, "ns/mnt");
    return machine && own && SameFile(*machine, *own);
}

std::string SandboxedPath(int procDir, const std::string& path) {
    if (const auto app = FlatpakApplication(procDir)) return "flatpak:" + *app + ":" + path;
    if (const auto cgroup = ContainerCgroup(procDir)) return "container:" + Escaped(*cgroup) + ":" + path;
    return "namespace:" + path;
}

}  // namespace identity
