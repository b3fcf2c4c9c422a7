#include "platform/Desktop.h"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Version.h"

extern char** environ;

namespace platform {

bool SelectLocalAddress(const ifaddrs* list, InterfaceRecord& found) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface can appear several times, once for each address, and ifa_addr may be null,
        // so entries of other families are passed over without ending the search.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
        const auto address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (address == 0) continue;
        const auto v4 = [](const sockaddr* a) {
            return a != nullptr && a->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr
                                                           : 0u;
        };
        // `found` is written only once an entry has passed every test, so a false result leaves it
        // as the caller passed it.
        found.Flags = i->ifa_flags;
        found.Address = address;
        found.Mask = v4(i->ifa_netmask);
        // The broadcast address shares a union with the peer address of point-to-point links, so
        // the flag has to be checked before the field is read.
        found.Broadcast = (i->ifa_flags & IFF_BROADCAST) != 0 ? v4(i->ifa_broadaddr) : 0;
        found.Name = i->ifa_name != nullptr ? i->ifa_name : "";
        return true;
    }
    return false;
}

bool FindLocalAddress(InterfaceRecord& found) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    const bool ok = SelectLocalAddress(list, found);
    ::freeifaddrs(list);
    return ok;
}

std::filesystem::path AutostartDir() {
    // A relative XDG_CONFIG_HOME is ignored just like an unset or empty one. With HOME unset too,
    // the result is /.config/autostart.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

std::vector<std::filesystem::path> SystemAutostartDirs() {
    std::vector<std::filesystem::path> dirs;
    const char* config = std::getenv("XDG_CONFIG_DIRS");
    std::istringstream list(config != nullptr && *config != '\0' ? config : "/etc/xdg");
    // Relative folders are invalid and ignored.
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty() && dir.front() == '/') dirs.push_back(std::filesystem::path(dir) / "autostart");
    return dirs;
}

std::filesystem::path ProgramPath() {
    std::error_code ignored;
    // When the link cannot be read the path comes back empty, which SetRunAtStart refuses when
    // enabling.
    return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

namespace {

// Exec= takes a quoted argument in which ", `, $ and \ are escaped, and the
// desktop-entry string rules then double every backslash.
std::string QuoteExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        // A percent sign starts a field code in Exec, so a literal one is doubled: /opt/50%/app is
        // written as "/opt/50%%/app".
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

// The name becomes a file name and, in the minimal entry, the Name line: a slash would lead out of
// the autostart folder and a line break would start another key. The explicit length 4 keeps the
// NUL in the set of refused characters.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\r\n\0", 4)) == std::string::npos;
}

}  // namespace

namespace {

// The lines that switch an autostart entry on or off.
bool IsSwitchLine(const std::string& line) {
    return line.rfind("X-GNOME-Autostart-enabled=", 0) == 0 || line.rfind("Hidden=", 0) == 0;
}

// Whether the entry at `path` starts its program; nullopt when there is none.
std::optional<bool> EntryStarts(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') inMainGroup = line == "[Desktop Entry]";
        if (inMainGroup && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) return false;
    }
    return true;
}

// The first system entry of that name, or an empty path.
std::filesystem::path SystemEntry(const std::string& fileName, const std::vector<std::filesystem::path>& systemDirs) {
    for (const auto& dir : systemDirs)
        if (std::error_code error; std::filesystem::is_regular_file(dir / fileName, error)) return dir / fileName;
    return {};
}

}  // namespace

std::string AutostartEntryText(const std::string& valueName, const std::filesystem::path& program,
                               const std::filesystem::path& systemEntry, bool enabled) {
    const std::string exec = "Exec=" + QuoteExecArgument(program.string());
    const std::string switches =
        enabled ? "X-GNOME-Autostart-enabled=true\n" : "Hidden=true\nX-GNOME-Autostart-enabled=false\n";
    std::ifstream in(program.parent_path() / kDesktopEntryName);
    if (!in && !systemEntry.empty()) in.open(systemEntry);
    if (!in)
        return "[Desktop Entry]\nType=Application\nName=" + valueName + "\n" + exec + "\nTerminal=false\n" + switches;
    std::string text, line;
    bool inMainGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') inMainGroup = line == "[Desktop Entry]";
        // Only the main group's Exec starts the program; actions keep theirs.
        if (inMainGroup && line.rfind("Exec=", 0) == 0) line = exec;
        if (inMainGroup && IsSwitchLine(line)) continue;
        text += line + "\n";
    }
    return text + switches;
}

bool RunsAtStart(const std::string& valueName, const std::filesystem::path& autostartDir,
                 const std::vector<std::filesystem::path>& systemDirs) {
    const std::string fileName = valueName + ".desktop";
    if (const auto own = EntryStarts(autostartDir / fileName)) return *own;
    const auto system = SystemEntry(fileName, systemDirs);
    return !system.empty() && EntryStarts(system).value_or(false);
}

bool SetRunAtStart(bool enable, const std::string& valueName, const std::filesystem::path& program,
                   const std::filesystem::path& autostartDir, const std::vector<std::filesystem::path>& systemDirs) {
    if (!IsPlainName(valueName)) return false;
    const std::string fileName = valueName + ".desktop";
    const std::filesystem::path entry = autostartDir / fileName;
    const std::filesystem::path systemEntry = SystemEntry(fileName, systemDirs);
    std::error_code error;
    // Without a system entry to turn off, no entry at all starts nothing.
    if (!enable && !EntryStarts(systemEntry).value_or(false)) {
        std::filesystem::remove(entry, error);
        return !error;
    }
    if (program.empty() || program.string().find_first_of("\r\n") != std::string::npos) return false;
    std::filesystem::create_directories(autostartDir, error);
    if (error) return false;
    const std::string text = AutostartEntryText(valueName, program, systemEntry, enable);
    try {
        WriteFileAtomically(entry, text);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

GroupAccess DescribeGroupAccess(const std::string& name) {
    GroupAccess access;
    const group* wanted = ::getgrnam(name.c_str());
    if (wanted == nullptr) return access;
    const gid_t wantedId = wanted->gr_gid;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    groups.push_back(::getegid());
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    if (std::binary_search(groups.begin(), groups.end(), wantedId)) return access;

    access.Missing = true;
    const passwd* user = ::getpwuid(::geteuid());
    access.User = user != nullptr && user->pw_name != nullptr ? user->pw_name : std::to_string(::geteuid());
    std::ostringstream state;
    state << "group " << name << " " << wantedId << "\ngroups";
    for (const gid_t g : groups) state << " " << g;
    state << "\nversion " << GetExeVersionText() << "\n";
    access.State = state.str();
    return access;
}

bool StateChangedSinceTold(const std::filesystem::path& marker, const std::string& state) {
    std::ifstream in(marker, std::ios::binary);
    std::ostringstream told;
    if (in) told << in.rdbuf();
    if (in && told.str() == state) return false;
    try {
        WriteFileAtomically(marker, state);
    } catch (const std::system_error&) {}
    return true;
}

FileVersion ExeVersion() { return FileVersion{PAVISE_VERSION_MAJOR, PAVISE_VERSION_MINOR, PAVISE_VERSION_PATCH, 0}; }

std::string VersionText(const FileVersion& v) {
    return std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Release);
}

std::string GetExeVersionText() { return VersionText(ExeVersion()); }

bool RunProgram(const std::string& path, const std::string& opener) {
    // A path starting with '-' would be taken for an option of the opener.
    const std::string argument = !path.empty() && path.front() == '-' ? "./" + path : path;
    std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // The opener returns quickly; reap it without holding up the caller.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}

namespace {

bool ParseOSVersion(std::string_view text, OSVersionInfo& info) {
    const std::size_t colon = text.find(':');
    const std::size_t dot = text.find('.', colon == std::string_view::npos ? 0 : colon);
    if (colon == std::string_view::npos || dot == std::string_view::npos) return false;
    const std::string_view family = text.substr(0, colon);
    if (family == "nt")
        info.PlatformId = OSVersionInfo::kPlatformNT;
    else if (family == "9x")
        info.PlatformId = OSVersionInfo::kPlatformWindows;
    else if (family == "win32s")
        info.PlatformId = OSVersionInfo::kPlatformWin32s;
    else
        return false;
    const auto number = [](std::string_view s, std::uint32_t& out) {
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text has to be one decimal number that fits 32 bits. "9x:4.10" gives major 4
        // and minor 10, while "nt:5.0.1" fails because the minor part "0.1" is not used up.
        return !s.empty() && error == std::errc() && end == s.data() + s.size();
    };
    return number(text.substr(colon + 1, dot - colon - 1), info.MajorVersion) &&
           number(text.substr(dot + 1), info.MinorVersion);
}

}  // namespace

bool GetOSVersion(OSVersionInfo& info) {
    info = OSVersionInfo{};
    const char* setting = std::getenv("PAVISE_OS_VERSION");
    if (setting == nullptr || *setting == '\0') {
        info.PlatformId = OSVersionInfo::kPlatformNT;
        info.MajorVersion = 5;
        info.MinorVersion = 0;
        return true;
    }
    if (ParseOSVersion(setting, info)) return true;
    // The parser may have stored the platform or the major number before it failed, so the record
    // is cleared again.
    info = OSVersionInfo{};
    return false;
}

}  // namespace platform
