/*
 * Finds the package that installed a file and the desktop entry that starts it, by reading the
 * database's text files and .desktop files. Both searches first expand the path into its aliases,
 * since a file list may name the same file in another form, and then compare whole strings.
 * FindOwningPackage returns the package's file list along with its status fields, and
 * FindDesktopEntry goes through that list before it tries the application folders. Nothing is kept
 * between calls, so each look-up reads the disk again.
 */
#include "app/PackageDatabase.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace pavise {

namespace fs = std::filesystem;

namespace {

// Top-level folders that a merged /usr turns into links, e.g. /bin -> usr/bin.
std::vector<std::string> MergedUsrFolders(const fs::path& root) {
    std::vector<std::string> folders;
    std::error_code ec;
    for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        const fs::path link = root / name;
        if (!fs::is_symlink(link, ec)) continue;
        const fs::path target = fs::read_symlink(link, ec);
        // The link may be relative or absolute but must keep its name under /usr: /bin -> usr/bin
        // counts, /lib64 -> usr/lib does not.
        if (!ec && (target == fs::path("usr") / name || target == fs::path("/usr") / name)) folders.push_back(name);
    }
    return folders;
}

void AddUnique(std::vector<std::string>& list, const std::string& value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string Trim(const std::string& s) {
    // Stripping the carriage return as well lets files with Windows line ends parse the same way.
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool ListHoldsAny(const fs::path& listFile, const std::vector<std::string>& aliases) {
    std::ifstream in(listFile);
    std::string line;
    while (std::getline(in, line))
        if (std::find(aliases.begin(), aliases.end(), line) != aliases.end()) return true;
    return false;
}

std::vector<std::string> ReadLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Fills the status fields of `pkg` from its paragraph of the status file.
void ReadStatus(const fs::path& statusFile, InstalledPackage& pkg) {
    std::ifstream in(statusFile);
    std::string line;
    bool inPackage = false;
    InstalledPackage found;
    std::string arch;
    // Judges the paragraph just read. If the list file's name gave no architecture, the first
    // paragraph with the package's name wins; otherwise both must agree, so libc6:i386 does not
    // get the version of libc6:amd64.
    auto finish = [&] {
        if (inPackage && (pkg.Architecture.empty() || arch == pkg.Architecture)) {
            pkg.Version = found.Version;
            pkg.Maintainer = found.Maintainer;
            pkg.Summary = found.Summary;
            return true;
        }
        return false;
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (finish()) return;
            inPackage = false;
            found = {};
            arch.clear();
            continue;
        }
        // Lines that start with a blank continue the field above. Skipping them keeps Summary to
        // the first line and stops a colon in a long description from passing for a field.
        if (line[0] == ' ' || line[0] == '\t') continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const std::string value = Trim(line.substr(colon + 1));
        if (key == "Package")
            inPackage = value == pkg.Name;
        else if (key == "Architecture")
            arch = value;
        else if (key == "Version")
            found.Version = value;
        else if (key == "Maintainer")
            found.Maintainer = value;
        else if (key == "Description")
            found.Summary = value;
    }
    // The last paragraph may end at the end of the file with no blank line after it, so it is
    // judged here.
    finish();
}

// The program an Exec line starts: its first word, unquoted.
std::string ExecProgram(const std::string& exec) {
    const std::string s = Trim(exec);
    if (s.empty()) return {};
    if (s[0] == '"') {
        std::string out;
        for (std::size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
            // A backslash gives way to the character after it, so an escaped quote does not end
            // the word. A quoted "/opt/My App/run" %U yields /opt/My App/run.
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            out += s[i];
        }
        return out;
    }
    return s.substr(0, s.find_first_of(" \t"));
}

}  // namespace

std::vector<std::string> PackagePathAliases(const fs::path& path, const fs::path& root) {
    std::vector<std::string> aliases;
    const std::string given = path.lexically_normal().string();
    AddUnique(aliases, given);
    // When the file no longer exists canonical fails, and the aliases come from the given path
    // alone.
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (!ec) AddUnique(aliases, canonical.string());
    const auto folders = MergedUsrFolders(root);
    // The count is taken before the loop, so only the given and canonical forms are converted, not
    // the forms added here. With /bin merged, /usr/bin/ls adds /bin/ls.
    for (std::size_t i = 0, n = aliases.size(); i < n; ++i) {
        // This must be a copy: AddUnique can make the vector reallocate, which would leave a
        // reference into it dangling.
        const std::string p = aliases[i];
        for (const auto& f : folders) {
            // The closing slash makes the whole folder name match, so "/lib/" does not catch a
            // path under /lib64.
            const std::string usrForm = "/usr/" + f + "/";
            const std::string rootForm = "/" + f + "/";
            if (p.starts_with(usrForm))
                AddUnique(aliases, rootForm + p.substr(usrForm.size()));
            else if (p.starts_with(rootForm))
                AddUnique(aliases, usrForm + p.substr(rootForm.size()));
        }
    }
    return aliases;
}

std::optional<InstalledPackage> FindOwningPackage(const fs::path& database, const fs::path& path) {
    const auto aliases = PackagePathAliases(path);
    std::error_code ec;
    fs::directory_iterator it(database / "info", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        // The first list that matches wins, in whatever order the file system returns the folder.
        if (file.extension() != ".list" || !ListHoldsAny(file, aliases)) continue;
        InstalledPackage pkg;
        const std::string stem = file.stem().string();
        const auto colon = stem.find(':');
        // For libc6:amd64.list the stem is libc6:amd64, giving the name libc6 and the architecture
        // amd64. Without a colon, find returns npos and substr keeps the whole stem.
        pkg.Name = stem.substr(0, colon);
        if (colon != std::string::npos) pkg.Architecture = stem.substr(colon + 1);
        pkg.Files = ReadLines(file);
        ReadStatus(database / "status", pkg);
        return pkg;
    }
    return std::nullopt;
}

std::optional<DesktopEntry> ReadDesktopEntry(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    DesktopEntry entry;
    std::string chineseName;
    bool inGroup = false, seen = false;
    for (std::string line; std::getline(in, line);) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Later groups, such as desktop actions, have Name and Exec keys of their own; leaving
            // the group here keeps them from overwriting the main ones.
            inGroup = line == "[Desktop Entry]";
            seen = seen || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (key == "Name")
            entry.Name = value;
        else if (key == "Name[zh_CN]")
            chineseName = value;
        else if (key == "Icon")
            entry.Icon = value;
        else if (key == "Exec")
            entry.Exec = ExecProgram(value);
    }
    if (!seen) return std::nullopt;
    // Applied after the loop so that the result does not depend on which of the two name lines
    // comes first.
    if (!chineseName.empty()) entry.Name = chineseName;
    return entry;
}

std::optional<DesktopEntry> FindDesktopEntry(const InstalledPackage& package, const fs::path& path,
                                             const std::vector<fs::path>& applicationFolders) {
    const auto aliases = PackagePathAliases(path);
    const std::string fileName = path.filename().string();
    auto starts = [&](const fs::path& file) -> std::optional<DesktopEntry> {
        if (file.extension() != ".desktop") return std::nullopt;
        auto entry = ReadDesktopEntry(file);
        if (!entry || entry->Exec.empty()) return std::nullopt;
        const fs::path exec(entry->Exec);
        // An absolute Exec must equal one of the aliases, while a relative one is compared by file
        // name alone: Exec=firefox matches /usr/lib/firefox/firefox.
        const bool matches = exec.is_absolute() ? std::find(aliases.begin(), aliases.end(),
                                                            exec.lexically_normal().string()) != aliases.end()
                                                : exec.filename() == fileName;
        return matches ? entry : std::nullopt;
    };
    // The package's own entries first: they are the likeliest to describe it.
    for (const auto& f : package.Files) {
        const fs::path file(f);
        if (file.parent_path().filename() != "applications") continue;
        if (auto entry = starts(file)) return entry;
    }
    // A companion package (python3.11 for python3.11-minimal) may ship it.
    for (const auto& folder : applicationFolders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec))
            if (auto entry = starts(it->path())) return entry;
    }
    return std::nullopt;
}

std::vector<fs::path> ApplicationFolders() {
    const char* env = std::getenv("XDG_DATA_DIRS");
    std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
    std::vector<fs::path> folders;
    for (std::size_t start = 0; start <= dirs.size();) {
        // At the last folder find returns npos, which min cuts to the string's length; start then
        // passes the end and the loop stops. Empty parts, as in "/a::/b", are skipped.
        const auto colon = std::min(dirs.find(':', start), dirs.size());
        if (colon > start) folders.push_back(fs::path(dirs.substr(start, colon - start)) / "applications");
        start = colon + 1;
    }
    return folders;
}

}  // namespace pavise
