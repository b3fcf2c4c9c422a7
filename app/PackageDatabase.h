// Read-only look-ups in the Debian package database (the dpkg admin folder):
// which package installed a file, and what its status paragraph says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pavise {

struct InstalledPackage {
    std::string Name;          // without the architecture qualifier
    std::string Architecture;  // from the list file's name ("" when unqualified)
    std::vector<std::string> Files;
    std::string Version;
    std::string Maintainer;
    std::string Summary;  // first line of the description
};

struct DesktopEntry {
    std::string Name;  // the Chinese name when the entry has one
    std::string Icon;
    std::string Exec;  // the program of the Exec line, without arguments
};

// The names under which the package database may list `path`: the path itself,
// its canonical form, and its forms on either side of a merged /usr (where
// /bin, /sbin, /lib... are links into /usr).
std::vector<std::string> PackagePathAliases(const std::filesystem::path& path, const std::filesystem::path& root = "/");

// The package whose file list holds one of the aliases of `path`, with its
// status fields; nothing when no installed package owns the file.
std::optional<InstalledPackage> FindOwningPackage(const std::filesystem::path& database,
                                                  const std::filesystem::path& path);

// The [Desktop Entry] group of a .desktop file; nothing when it has none.
std::optional<DesktopEntry> ReadDesktopEntry(const std::filesystem::path& file);

// The desktop entry that starts `path` (by full path or by file name): one the
// package ships, else one in the application folders; nothing when none does.
std::optional<DesktopEntry> FindDesktopEntry(const InstalledPackage& package, const std::filesystem::path& path,
                                             const std::vector<std::filesystem::path>& applicationFolders);

// The "applications" folders of the XDG data folders.
std::vector<std::filesystem::path> ApplicationFolders();

}  // namespace pavise
