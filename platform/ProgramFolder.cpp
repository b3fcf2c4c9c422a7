/*
 * Picks the data folder by looking for a marker file, first beside the binary and then in the
 * installed defaults. Only when the defaults alone have it is a folder for the user created and
 * filled.
 */
#include "platform/ProgramFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/Desktop.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Every build and every installation ships the port names; their presence
// marks a complete program folder.
constexpr const char* kFolderMarker = "Protocol.dat";

fs::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    throw std::runtime_error("the user has no home folder for the program's data");
}

}  // namespace

fs::path UserDataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty or relative value is ignored, so the result does not depend on the working
    // directory.
    if (xdg && fs::path(xdg).is_absolute()) return xdg;
    return HomeFolder() / ".local" / "share";
}

void SeedProgramFolder(const fs::path& defaults, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Existing files are skipped even when the default has changed; a later call adds only what is
    // missing.
    if (!ec) fs::copy(defaults, folder, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    if (ec) throw std::runtime_error(folder.string() + ": the program folder cannot be made: " + ec.message());
}

fs::path ResolveProgramFolder(const fs::path& binDir, const fs::path& dataHome) {
    std::error_code ec;
    if (fs::exists(binDir / kFolderMarker, ec)) return binDir;
    const fs::path defaults = binDir.parent_path() / "share" / "pavise";
    // For /usr/bin the defaults are /usr/share/pavise. If they lack the marker too, the binary's
    // folder is returned and nothing is created.
    if (!fs::exists(defaults / kFolderMarker, ec)) return binDir;
    const fs::path folder = dataHome / "pavise";
    SeedProgramFolder(defaults, folder);
    return folder;
}

fs::path ProgramFolder() {
    const fs::path binDir = ProgramPath().parent_path();
    std::error_code ec;
    // A build from source needs no home folder at all.
    if (fs::exists(binDir / kFolderMarker, ec)) return binDir;
    // UserDataHome can throw without a home folder, so it is called only after the check above.
    return ResolveProgramFolder(binDir, UserDataHome());
}

}  // namespace platform
