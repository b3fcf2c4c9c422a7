#include "app/ModuleInfor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <system_error>

#include "app/PackageDatabase.h"
#include "platform/Desktop.h"

namespace pavise {

namespace fs = std::filesystem;

SystemKind ClassifySystem(bool recordAvailable, std::uint32_t platformId, std::uint32_t majorVersion) {
    if (!recordAvailable) return SystemKind::None;
    if (platformId == 1) return SystemKind::Win9x;
    if (platformId == 2) return majorVersion == 5 ? SystemKind::Nt5 : SystemKind::NtOther;
    return SystemKind::None;
}

SystemKind CurrentSystemKind() {
    platform::OSVersionInfo os;
    const bool available = platform::GetOSVersion(os);
    return ClassifySystem(available, os.PlatformId, os.MajorVersion);
}

namespace {

// "/proc/<pid>/exe" read as a link; "" when the process is gone or hidden.
// Asked once for every request a program makes, so it is one system call.
std::string ReadExeLink(const fs::path& procRoot, std::uint32_t pid) {
    const std::string link = (procRoot / std::to_string(pid) / "exe").string();
    char target[TModuleInfor::kMaxPath + 1];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The long (canonical) form of a path; "" when it cannot be had, as the
// system's long-name conversion returns 0 then.
std::string LongPathName(const std::string& name) {
    std::error_code ec;
    const fs::path p = fs::canonical(name, ec);
    return ec ? std::string() : p.string();
}

std::string Limit(std::string s) {
    if (s.size() > TModuleInfor::kMaxPath) s.resize(TModuleInfor::kMaxPath);
    return s;
}

}  // namespace

TModuleInfor::TModuleInfor() : TModuleInfor(CurrentSystemKind()) {}

TModuleInfor::TModuleInfor(SystemKind kind) : Kind(kind), ApplicationFolders(pavise::ApplicationFolders()) {}

std::string TModuleInfor::GetProcessPath(std::uint32_t pid) {
    switch (Kind) {
        case SystemKind::Nt5:
        case SystemKind::NtOther: return ProcessPathNt(pid);
        case SystemKind::Win9x: return ProcessPath9x(pid);
        case SystemKind::None: break;
    }
    Path.clear();
    return {};
}

// The process's first module is its executable.
std::string TModuleInfor::ProcessPathNt(std::uint32_t pid) {
    Path.clear();
    // The kernel gives the executable's full path with every link resolved,
    // which is already the long form the NT 5 family asks for.
    Path = Limit(ReadExeLink(ProcRoot, pid));
    return Path;
}

// Walks the process list for the wanted id; only a name that converts to its
// long form counts as found.
std::string TModuleInfor::ProcessPath9x(std::uint32_t pid) {
    Path.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> snapshot(opendir(ProcRoot.c_str()), closedir);
    if (!snapshot) return {};
    const std::string wanted = std::to_string(pid);
    while (const dirent* entry = readdir(snapshot.get())) {
        if (wanted != entry->d_name) continue;
        const std::string name = Limit(ReadExeLink(ProcRoot, pid));
        if (name.empty()) return {};
        Path = name;
        const std::string longName = Limit(LongPathName(name));
        if (longName.empty()) return {};
        Path = longName;
        return Path;
    }
    return {};
}

bool TModuleInfor::ReadCreationDate(const std::string& path) {
    struct statx st {};
    if (path.empty() || statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &st) != 0) return false;
    // A birth time of exactly zero comes from file systems (or images) that
    // never recorded one.
    const bool haveBirth = (st.stx_mask & STATX_BTIME) && (st.stx_btime.tv_sec != 0 || st.stx_btime.tv_nsec != 0);
    const auto& stamp = haveBirth ? st.stx_btime : st.stx_ctime;
    // The day as the user's clock showed it: a file made just after local
    // midnight east of Greenwich is still the day before in UTC.
    const time_t seconds = stamp.tv_sec;
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return false;
    CreationDate = std::chrono::year_month_day{std::chrono::year(local.tm_year + 1900),
                                               std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                               std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    return true;
}

bool TModuleInfor::ReadVersionInfo(const std::string& path) {
    VersionValues = {};
    if (path.empty()) return false;
    const auto package = FindOwningPackage(PackageDatabase, path);
    if (!package) return false;
    const auto desktop = FindDesktopEntry(*package, path, ApplicationFolders);
    const std::string fileName = fs::path(path).filename().string();
    VersionValues[vkInternalName] = fileName;
    VersionValues[vkOriginalFilename] = fileName;
    VersionValues[vkProductName] = package->Name;
    VersionValues[vkCompanyName] = package->Maintainer;
    VersionValues[vkProductVersion] = package->Version;
    VersionValues[vkFileVersion] = package->Version;
    VersionValues[vkFileDescription] = desktop && !desktop->Name.empty() ? desktop->Name : package->Summary;
    return true;
}

bool TModuleInfor::LoadFileIcon(const std::string& path) {
    IconName.clear();
    if (path.empty()) return false;
    const auto package = FindOwningPackage(PackageDatabase, path);
    if (!package) return false;
    const auto desktop = FindDesktopEntry(*package, path, ApplicationFolders);
    if (!desktop || desktop->Icon.empty()) return false;
    IconName = desktop->Icon;
    return true;
}

}  // namespace pavise
