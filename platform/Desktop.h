// Desktop services the program asks of the system: its LAN address, start at
// log-in, its own version, opening files and the OS version record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct ifaddrs;

namespace platform {

// One interface as the settings window shows it; addresses in network order.
struct InterfaceRecord {
    std::uint32_t Flags = 0;  // IFF_* flags
    std::uint32_t Address = 0;
    std::uint32_t Broadcast = 0;
    std::uint32_t Mask = 0;
    std::string Name;
};

// The first interface that is up, neither loopback nor point-to-point, and has
// an IPv4 address other than 0.0.0.0. False when there is none or the list
// cannot be read.
bool FindLocalAddress(InterfaceRecord& found);
// The choice itself, over a list in getifaddrs form.
bool SelectLocalAddress(const ifaddrs* list, InterfaceRecord& found);

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
std::filesystem::path AutostartDir();
// The system's autostart folders, most important first: each folder of
// $XDG_CONFIG_DIRS (else /etc/xdg) with /autostart.
std::vector<std::filesystem::path> SystemAutostartDirs();
// The running program's file (/proc/self/exe).
std::filesystem::path ProgramPath();
// The program's desktop entry, installed beside it; also the name of its
// autostart entry, so that the user's copy overrides the system's.
inline constexpr const char* kDesktopEntryName = "pavise.desktop";
// The entry that starts `program` at log-in: the program's own desktop entry
// beside it, else `systemEntry` (the installed one), else a minimal entry
// named `valueName`, with its Exec line pointing at `program`; `enabled`
// false turns it off (Hidden=true).
std::string AutostartEntryText(const std::string& valueName, const std::filesystem::path& program,
                               const std::filesystem::path& systemEntry = {}, bool enabled = true);
// Whether "<valueName>.desktop" starts the program at log-in: the user's entry
// decides where there is one, else the first system entry of that name. An
// entry with Hidden=true or X-GNOME-Autostart-enabled=false starts nothing.
bool RunsAtStart(const std::string& valueName, const std::filesystem::path& autostartDir = AutostartDir(),
                 const std::vector<std::filesystem::path>& systemDirs = SystemAutostartDirs());
// Enabling writes the user's entry "<valueName>.desktop" that starts `program`
// at log-in. Disabling removes it (its absence is no error) or, where a system
// entry of that name would start the program, writes a user's entry with
// Hidden=true in its place. False, with nothing changed, when the folder
// cannot be written or the name is not a plain file name.
bool SetRunAtStart(bool enable, const std::string& valueName, const std::filesystem::path& program = ProgramPath(),
                   const std::filesystem::path& autostartDir = AutostartDir(),
                   const std::vector<std::filesystem::path>& systemDirs = SystemAutostartDirs());

// Whether this user's program lacks the group the daemon admits to its
// device. Missing is true only when the group exists and this process is not
// in it; State then changes whenever the group's id, this process's groups or
// the program's version change.
struct GroupAccess {
    bool Missing = false;
    std::string User;
    std::string State;
};
GroupAccess DescribeGroupAccess(const std::string& group);
// Keeps `state` in the file `marker`; true when the file held something else
// or nothing, that is when something changed since the user was last told.
// True as well when the file cannot be read or written: better told again
// than never.
bool StateChangedSinceTold(const std::filesystem::path& marker, const std::string& state);

struct FileVersion {
    unsigned Major = 0, Minor = 0, Release = 0, Build = 0;
};
// The version the program was built as.
FileVersion ExeVersion();
// "major.minor.release"; the build number is left out.
std::string VersionText(const FileVersion& version);
std::string GetExeVersionText();

// Opens a file or address with the desktop's default application (xdg-open),
// passing the path as one argument with no shell in between. False when the
// opener could not be started (xdg-utils is not installed).
bool RunProgram(const std::string& path, const std::string& opener = "xdg-open");

// The version record the program's OS-dependent paths decide on.
struct OSVersionInfo {
    static constexpr std::uint32_t kSize = 148;
    static constexpr std::uint32_t kPlatformWin32s = 0;
    static constexpr std::uint32_t kPlatformWindows = 1;  // the 9x family
    static constexpr std::uint32_t kPlatformNT = 2;

    std::uint32_t OSVersionInfoSize = kSize;
    std::uint32_t MajorVersion = 0;
    std::uint32_t MinorVersion = 0;
    std::uint32_t BuildNumber = 0;
    std::uint32_t PlatformId = 0;
    std::string CSDVersion;
};
// NT family 5.0 unless the environment variable PAVISE_OS_VERSION names
// another as FAMILY:MAJOR.MINOR, FAMILY one of "nt", "9x", "win32s" (for
// example "9x:4.10"). False, with the record cleared, for a malformed value.
bool GetOSVersion(OSVersionInfo& info);

}  // namespace platform
