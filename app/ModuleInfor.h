// Which executable a process runs, when a file was created, what the package
// database says of it and which icon its desktop entry names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pavise {

// The operating-system family decides how a process's executable is found.
enum class SystemKind { None, Win9x, Nt5, NtOther };

// Platform id and major version as the OS version record reports them.
SystemKind ClassifySystem(bool recordAvailable, std::uint32_t platformId, std::uint32_t majorVersion);
// The kind of the running system, from the configured OS version record.
SystemKind CurrentSystemKind();

class TModuleInfor {
public:
    static constexpr std::size_t kVersionKeyCount = 12;
    static constexpr std::array<const char*, kVersionKeyCount> kVersionKeys = {
        "Comments",        "InternalName",    "ProductName",  "CompanyName",      "LegalCopyright", "ProductVersion",
        "FileDescription", "LegalTrademarks", "PrivateBuild", "OriginalFilename", "SpecialBuild",   "FileVersion"};
    enum VersionKey : std::size_t {
        vkComments,
        vkInternalName,
        vkProductName,
        vkCompanyName,
        vkLegalCopyright,
        vkProductVersion,
        vkFileDescription,
        vkLegalTrademarks,
        vkPrivateBuild,
        vkOriginalFilename,
        vkSpecialBuild,
        vkFileVersion
    };
    static constexpr std::size_t kMaxPath = 259;

    TModuleInfor();
    explicit TModuleInfor(SystemKind kind);

    // Full path of the executable of process `pid`, or "" when the process has
    // ended, may not be inspected or the system kind is unknown.
    std::string GetProcessPath(std::uint32_t pid);
    // The file's birth date (change date where the file system keeps none),
    // the calendar day in local time; false and the stored date unchanged when the file is missing.
    bool ReadCreationDate(const std::string& path);
    // Fills the twelve values from the package that owns the file and its
    // desktop entry; false and all values empty when no package owns it.
    bool ReadVersionInfo(const std::string& path);
    // Finds the icon the file's desktop entry names (a theme name or a file
    // path) into IconName; false when there is none.
    bool LoadFileIcon(const std::string& path);

    std::string_view VersionValue(VersionKey key) const { return VersionValues[key]; }

    SystemKind Kind;
    std::string Path;
    std::chrono::sys_days CreationDate{};
    std::array<std::string, kVersionKeyCount> VersionValues;
    std::string IconName;

    // Where the package database lives; a setting so tests can use their own.
    std::filesystem::path PackageDatabase = "/var/lib/dpkg";
    // Folders searched for desktop entries the file's package does not ship.
    std::vector<std::filesystem::path> ApplicationFolders;
    // Where /proc is mounted.
    std::filesystem::path ProcRoot = "/proc";

private:
    std::string ProcessPathNt(std::uint32_t pid);
    std::string ProcessPath9x(std::uint32_t pid);
};

}  // namespace pavise
