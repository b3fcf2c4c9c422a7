/*
 * Exercises TModuleInfor against real sleep processes and against a small package database built
 * in a temporary folder. Each lookup returns its result or a success flag and also leaves what it
 * found in the object's public fields, so most tests check both. Several tests fill a field
 * beforehand to see whether a failed lookup clears it or keeps it. For icons, LoadFileIcon puts a
 * name in IconName, and ModuleIcon then turns that name into an image. Tests that touch the
 * process environment change it before the code that reads it runs.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QImage>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/ModuleIcon.h"
#include "app/ModuleInfor.h"
#include "app/PackageDatabase.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pavise::SystemKind;
using pavise::TModuleInfor;

// A child process for the test to inspect; killed and reaped on destruction.
class Child {
public:
    // The argument makes sleep last 30 seconds, long enough to be inspected. posix_spawn does not
    // search PATH, so the program must be given as a path. A failed start leaves -1, which tests
    // rule out with pid() > 0.
    explicit Child(const std::string& program) {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Child() { End(); }
    void End() {
        // Makes a second End() harmless, as when the destructor follows an explicit call. It also
        // keeps -1 away from kill, which would signal every process it may reach.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Until it is reaped, a killed child stays in the process table as a zombie, and its id
        // would still exist.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Owns a fresh folder and deletes it with its contents. Declare it before any Child running from
// it, so that the child is destroyed first.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pavise-app-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs the writable buffer of tmpl.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void WriteFile(const fs::path& p, const std::string& text) {
    // An output stream creates the file but not its missing folders.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Rounds down to midnight UTC, because system_clock counts from the UTC epoch.
std::chrono::sys_days TodayUtc() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

TEST(ModuleInfor, ClassifiesTheSystemFromTheVersionRecord) {
    // Only platform 2 with major 5 is Nt5; majors 4 and 10 on the same platform are NtOther. The
    // last row has those Nt5 numbers too, but an unavailable record gives None.
    struct Case {
        bool available;
        std::uint32_t platform, major;
        SystemKind kind;
    } cases[] = {
        {true, 1, 4, SystemKind::Win9x},    {true, 2, 5, SystemKind::Nt5},  {true, 2, 4, SystemKind::NtOther},
        {true, 2, 10, SystemKind::NtOther}, {true, 0, 5, SystemKind::None}, {true, 3, 5, SystemKind::None},
        {false, 2, 5, SystemKind::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pavise::ClassifySystem(c.available, c.platform, c.major), c.kind) << c.platform << "/" << c.major;
}

TEST(ModuleInfor, RunningSleepGivesItsPathDateAndPackageVersion) {
    Child sleep("/usr/bin/sleep");
    ASSERT_GT(sleep.pid(), 0);
    // With a living process and an existing file the three families must agree; they part only in
    // the deleted-file test below.
    for (SystemKind kind : {SystemKind::NtOther, SystemKind::Nt5, SystemKind::Win9x}) {
        TModuleInfor info(kind);
        EXPECT_EQ(info.GetProcessPath(sleep.pid()), "/usr/bin/sleep") << int(kind);
        EXPECT_EQ(info.Path, "/usr/bin/sleep");
    }
    TModuleInfor info(SystemKind::NtOther);
    ASSERT_TRUE(info.ReadCreationDate("/usr/bin/sleep"));
    // The lower bound catches a date left at the epoch. The upper one allows an extra day because
    // local time can run ahead of UTC.
    EXPECT_GT(info.CreationDate, std::chrono::sys_days(std::chrono::year(1995) / 1 / 1));
    EXPECT_LE(info.CreationDate, TodayUtc() + std::chrono::days(1));  // a local day

    ASSERT_TRUE(info.ReadVersionInfo("/usr/bin/sleep"));
    EXPECT_EQ(info.VersionValues[2], "coreutils");  // the third value is always ProductName
    EXPECT_EQ(info.VersionValue(TModuleInfor::vkInternalName), "sleep");
    EXPECT_EQ(info.VersionValue(TModuleInfor::vkOriginalFilename), "sleep");
    EXPECT_FALSE(info.VersionValue(TModuleInfor::vkProductVersion).empty());
    EXPECT_EQ(info.VersionValue(TModuleInfor::vkFileVersion), info.VersionValue(TModuleInfor::vkProductVersion));
    EXPECT_FALSE(info.VersionValue(TModuleInfor::vkCompanyName).empty());
    EXPECT_FALSE(info.VersionValues[6].empty());  // FileDescription, the package summary
    EXPECT_TRUE(info.VersionValue(TModuleInfor::vkComments).empty());
}

TEST(ModuleInfor, EndedOrUnknownProcessGivesTheEmptyPath) {
    Child sleep("/usr/bin/sleep");
    // Copied first, since End() resets pid() to -1.
    const pid_t pid = sleep.pid();
    sleep.End();
    for (SystemKind kind : {SystemKind::NtOther, SystemKind::Nt5, SystemKind::Win9x, SystemKind::None}) {
        TModuleInfor info(kind);
        // A failed lookup must clear Path, not leave the previous answer in it.
        info.Path = "stale";
        EXPECT_EQ(info.GetProcessPath(pid), "") << int(kind);
        EXPECT_EQ(info.Path, "") << int(kind);
        EXPECT_EQ(info.GetProcessPath(0), "");
    }
    TModuleInfor none(SystemKind::None);
    // The test process itself is alive, so the empty result here comes from the None kind alone.
    EXPECT_EQ(none.GetProcessPath(getpid()), "");
}

// A program whose file was removed while it runs: its name has no long form.
// NT 5 and the 9x walk differ on what they then return.
TEST(ModuleInfor, FamiliesDifferOnANameWithoutLongForm) {
    TempDir dir;
    const fs::path copy = dir.path() / "gone";
    fs::copy_file("/usr/bin/sleep", copy);
    Child child(copy.string());
    ASSERT_GT(child.pid(), 0);
    // Gives the child a tenth of a second to be running from the file before its name is removed.
    usleep(100000);
    fs::remove(copy);
    // Linux appends this suffix to the target of a process's exe link once the file is unlinked.
    const std::string name = copy.string() + " (deleted)";
    // The returned path and the stored Path are separate expectations: Win9x returns an empty
    // string yet still leaves the name in Path.
    struct Case {
        SystemKind kind;
        std::string result, stored;
    } cases[] = {{SystemKind::NtOther, name, name}, {SystemKind::Nt5, name, name}, {SystemKind::Win9x, "", name}};
    for (const auto& c : cases) {
        TModuleInfor info(c.kind);
        EXPECT_EQ(info.GetProcessPath(child.pid()), c.result) << int(c.kind);
        EXPECT_EQ(info.Path, c.stored) << int(c.kind);
    }
}

// Under a zone chosen so that its date differs from UTC's right now, the file
// made a moment ago carries the local date.
TEST(ModuleInfor, CreationDateIsTheLocalDayAndKeptOnAMissingFile) {
    const char* oldZone = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer from getenv. After that, oldZone
    // only tells whether TZ was set at all.
    const std::string saved = oldZone ? oldZone : "";
    const auto utcHour = (std::chrono::system_clock::now() - TodayUtc()) / std::chrono::hours(1);
    // POSIX zone signs are reversed, so WEST+12 is behind UTC. At 09:00 UTC it is 21:00 the day
    // before; at 15:00 UTC, EAST-14 gives 05:00 the next day. Either way the dates differ.
    setenv("TZ", utcHour < 12 ? "WEST+12" : "EAST-14", 1);  // UTC-12 or UTC+14
    tzset();
    TempDir dir;
    const fs::path file = dir.path() / "new.exe";
    WriteFile(file, "x");
    TModuleInfor info(SystemKind::NtOther);
    const bool read = info.ReadCreationDate(file.string());
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The zone is restored before the first ASSERT, which returns from the test on failure and
    // would leave later tests in the wrong zone. The local time has to be taken above, while the
    // chosen zone still applies.
    if (oldZone) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    ASSERT_TRUE(read);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
    const std::chrono::sys_days localToday{std::chrono::year(local.tm_year + 1900) /
                                           static_cast<unsigned>(local.tm_mon + 1) /
                                           static_cast<unsigned>(local.tm_mday)};
    // Checks the setup: if both days were equal, the next line could not tell a local date from a
    // UTC one.
    EXPECT_NE(localToday, TodayUtc());
    EXPECT_EQ(info.CreationDate, localToday);

    const auto kept = info.CreationDate;
    // A failed date read keeps the old value, unlike ReadVersionInfo, which empties its values on
    // failure.
    EXPECT_FALSE(info.ReadCreationDate((dir.path() / "missing.exe").string()));
    EXPECT_FALSE(info.ReadCreationDate(""));
    EXPECT_EQ(info.CreationDate, kept);
}

TEST(ModuleInfor, FileNoPackageOwnsHasNoVersionInfoAndNoIcon) {
    TempDir dir;
    const fs::path file = dir.path() / "own.exe";
    WriteFile(file, "x");
    TModuleInfor info(SystemKind::NtOther);
    // Fills the values first, so that the failed read below has something to clear.
    ASSERT_TRUE(info.ReadVersionInfo("/usr/bin/sleep"));
    EXPECT_FALSE(info.ReadVersionInfo(file.string()));
    for (const auto& v : info.VersionValues) EXPECT_EQ(v, "");
    EXPECT_FALSE(info.ReadVersionInfo(""));
    EXPECT_FALSE(info.LoadFileIcon(file.string()));
    EXPECT_EQ(info.IconName, "");
}

// A package database of our own: a multi-arch package with a desktop entry.
class FakePackages : public ::testing::Test {
protected:
    void SetUp() override {
        exe = dir.path() / "bin" / "viewer";
        desktop = dir.path() / "share" / "applications" / "viewer.desktop";
        WriteFile(exe, "x");
        // The action group comes first with its own Name and Exec, so a parser that ignores group
        // headings would pick up "Other". The quoted Exec with %F needs its quotes and field code
        // handled before the path matches.
        WriteFile(desktop,
                  "[Desktop Action New]\nName=Other\nExec=other\n"
                  "[Desktop Entry]\nName=Viewer\nName[zh_CN]=查看器\nIcon=viewer-icon\nExec=\"" +
                      exe.string() + "\" %F\n");
        // The architecture in the list's file name is what ties the program to the second status
        // record.
        WriteFile(dir.path() / "db" / "info" / "viewer:amd64.list",
                  "/.\n" + exe.parent_path().string() + "\n" + exe.string() + "\n" + desktop.string() + "\n");
        // The i386 record comes first under the same package name, so matching by name alone would
        // yield version 0.9.
        WriteFile(dir.path() / "db" / "status",
                  "Package: viewer\nArchitecture: i386\nVersion: 0.9\nMaintainer: Wrong <w@x>\nDescription: wrong\n\n"
                  "Package: viewer\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.2-3\n"
                  "Maintainer: Jane Roe <jane@example.org>\nDescription: image viewer\n long text\n\n");
        info.PackageDatabase = dir.path() / "db";
        // No shared folders are searched, which keeps the desktop entries installed on the machine
        // out of the results.
        info.ApplicationFolders = {};
    }
    // The test framework builds a new fixture for each test, so one test may delete the desktop
    // entry without affecting the others.
    TempDir dir;
    fs::path exe, desktop;
    TModuleInfor info{SystemKind::NtOther};
};

TEST_F(FakePackages, VersionValuesComeFromThePackageAndItsDesktopEntry) {
    ASSERT_TRUE(info.ReadVersionInfo(exe.string()));
    // Values with no source stay empty. The package version fills both version slots, and the file
    // description is the zh_CN name, preferred over the plain "Viewer".
    const std::array<std::string, 12> expected = {
        "", "viewer", "viewer", "Jane Roe <jane@example.org>", "", "1.2-3", "查看器", "", "", "viewer", "", "1.2-3"};
    EXPECT_EQ(info.VersionValues, expected);
    EXPECT_TRUE(info.LoadFileIcon(exe.string()));
    EXPECT_EQ(info.IconName, "viewer-icon");
}

TEST_F(FakePackages, WithoutDesktopEntryTheSummaryDescribesTheFile) {
    // The package's list still names the removed entry, so this also covers a listed file that is
    // missing. The description then falls back to the first line of the package's Description,
    // without " long text".
    fs::remove(desktop);
    ASSERT_TRUE(info.ReadVersionInfo(exe.string()));
    EXPECT_EQ(info.VersionValue(TModuleInfor::vkFileDescription), "image viewer");
    info.IconName = "stale";
    EXPECT_FALSE(info.LoadFileIcon(exe.string()));
    EXPECT_EQ(info.IconName, "");
}

TEST_F(FakePackages, DesktopEntryOfAnotherPackageIsFoundByProgramName) {
    const fs::path apps = dir.path() / "elsewhere" / "applications";
    // Exec holds a bare name with an argument, so the match rests on "viewer", the file name of
    // exe. No package list mentions this entry; it is reached only through ApplicationFolders.
    WriteFile(apps / "v.desktop", "[Desktop Entry]\nName=Viewer Plus\nIcon=/icons/v.png\nExec=viewer --new\n");
    fs::remove(desktop);
    info.ApplicationFolders = {apps};
    ASSERT_TRUE(info.ReadVersionInfo(exe.string()));
    EXPECT_EQ(info.VersionValue(TModuleInfor::vkFileDescription), "Viewer Plus");
    ASSERT_TRUE(info.LoadFileIcon(exe.string()));
    EXPECT_EQ(info.IconName, "/icons/v.png");
}

TEST_F(FakePackages, IconComesFromAFileOrTheTheme) {
    // Must precede the application object, which picks its platform when constructed. The final 0
    // keeps a value already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QGuiApplication holds on to argc and argv, so they are static like the application and
    // outlive this test body.
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    const fs::path png = dir.path() / "v.png";
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(png.string())));
    struct Case {
        std::string name;
        bool found;
    } cases[] = {{png.string(), true},
                 {(dir.path() / "missing.png").string(), false},
                 {"", false},
                 {"no-such-theme-icon-name", false}};
    for (const auto& c : cases) {
        info.IconName = c.name;
        EXPECT_EQ(!pavise::ModuleIcon(info).isNull(), c.found) << c.name;
    }
}

TEST(PackageDatabase, MergedUsrPathsAreTriedUnderBothNames) {
    TempDir root;
    fs::create_directories(root.path() / "usr" / "bin");
    // Inside this root /bin is a link into /usr/bin, so both spellings name one file. The real
    // sbin folder below must not gain such an alias.
    fs::create_directory_symlink("usr/bin", root.path() / "bin");
    fs::create_directory(root.path() / "sbin");  // a real folder: not merged
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    // Paths go in and come back without the root prefix; the root only decides which folders count
    // as merged.
    const auto fromUsr = pavise::PackagePathAliases("/usr/bin/tool", root.path());
    EXPECT_TRUE(has(fromUsr, "/usr/bin/tool"));
    EXPECT_TRUE(has(fromUsr, "/bin/tool"));
    const auto fromRoot = pavise::PackagePathAliases("/bin/tool", root.path());
    EXPECT_TRUE(has(fromRoot, "/usr/bin/tool"));
    const auto sbin = pavise::PackagePathAliases("/usr/sbin/tool", root.path());
    EXPECT_FALSE(has(sbin, "/sbin/tool"));
}

}  // namespace
