/*
 * Checks the platform helpers for GBK text, atomic file saves, autostart entries and group access
 * against the real file system, environment and group database. The tests share no fixture: those
 * that write files use their own path in the temporary folder, clear it first and remove it at the
 * end, and ReadAll reads back what a helper wrote. Within a test the steps build on each other,
 * since later checks rely on the entry, marker or leftover files of earlier ones.
 */
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/Desktop.h"
#include "platform/Gbk.h"

namespace {

// Binary mode gives the bytes as they are stored. A file that cannot be opened gives an empty
// string, so a search for expected text in it fails.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Gbk, ChineseRoundTripsAndCountsTwoBytesPerCharacter) {
    const std::string text = "翠垣防火墙";
    const std::string gbk = platform::Utf8ToGbk(text);
    // Five characters of two bytes each; the same text takes 15 bytes in UTF-8.
    EXPECT_EQ(gbk.size(), 10u);
    EXPECT_EQ(platform::GbkToUtf8(gbk), text);
}

TEST(Gbk, PrefixNeverSplitsACharacter) {
    const std::string gbk = platform::Utf8ToGbk("a翠垣");  // 1 + 2 + 2 bytes
    // Four bytes would end in the middle of the last character (1 + 2 + 1), so the prefix falls
    // back to 3. A limit of 5 fits the whole text.
    EXPECT_EQ(platform::GbkPrefix(gbk, 4).size(), 3u);
    EXPECT_EQ(platform::GbkPrefix(gbk, 5).size(), 5u);
    EXPECT_EQ(platform::GbkPrefix(gbk, 0).size(), 0u);
}

TEST(Gbk, InvalidInputIsAnError) {
    // 0x81 opens a two-byte GBK character whose second byte is missing; 0xFF occurs in no valid
    // UTF-8.
    EXPECT_THROW(platform::GbkToUtf8("\x81"), platform::EncodingError);
    EXPECT_THROW(platform::Utf8ToGbk("\xff\xfe"), platform::EncodingError);
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    const auto dir = std::filesystem::temp_directory_path() / "pavise-atomic-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "IPRule.dat";
    platform::WriteFileAtomically(file, "old");
    platform::WriteFileAtomically(file, "new content");
    EXPECT_EQ(ReadAll(file), "new content");
    // The iterator also returns names that start with a dot, so a hidden temporary file would make
    // the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::filesystem::remove_all(dir);
}

// Saves killed at random moments leave temporary files; the next save of the
// file removes them, but never the one a live save is still writing.
TEST(AtomicFile, TheNextSaveRemovesWhatKilledSavesLeft) {
    const auto dir = std::filesystem::temp_directory_path() / ("pavise-atomic-kill-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "AppRule.dat";
    // 4 MiB, so that a save takes long enough for a kill to land in the middle of it.
    const std::string big(4 << 20, 'r');
    // The wait grows from 2 ms to 30.5 ms over the 20 rounds, so the kills land at different
    // points of a save. SIGKILL leaves the child no chance to clean up, and waiting for it ensures
    // that it is gone before the next round.
    for (int i = 0; i < 20; ++i) {
        const pid_t saver = ::fork();
        if (saver == 0) {
            // The child never leaves this loop, so it cannot go on to run the rest of the tests in
            // a second process.
            for (;;) platform::WriteFileAtomically(file, big);
        }
        ::usleep(static_cast<useconds_t>(2000 + 1500 * i));
        ::kill(saver, SIGKILL);
        ::waitpid(saver, nullptr, 0);
    }
    const auto live = dir / ".AppRule.dat.abcdef";
    // Stands for another save's temporary file, with the lock as the sign that its writer is
    // alive. A flock lock belongs to the open file description, so the save below meets it as a
    // conflict although it runs in the same process. The descriptor must stay open until the names
    // are checked.
    const int held = ::open(live.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    platform::WriteFileAtomically(file, "saved");
    EXPECT_EQ(ReadAll(file), "saved");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorted, the dot comes before "A", as in the expected list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".AppRule.dat.abcdef", "AppRule.dat"}));
    ::close(held);
    std::filesystem::remove_all(dir);
}

TEST(AtomicFile, UnwritableFolderIsAnError) {
    // The folder is missing rather than write-protected, so the save fails for root too.
    EXPECT_THROW(platform::WriteFileAtomically("/nonexistent-dir/x.dat", "data"), std::system_error);
}

}  // namespace

namespace {

// The autostart entry starts the program it names and carries the program's
// own desktop entry (both names, icon) when one lies beside it.
TEST(RunAtStart, AutostartEntryComesFromTheProgramsDesktopEntry) {
    const auto dir = std::filesystem::temp_directory_path() / "pavise-autostart-test";
    std::filesystem::remove_all(dir);
    // The space in the folder's name shows that the Exec line quotes the program's path. The
    // autostart folder is left for the helper to create.
    std::filesystem::create_directories(dir / "program dir");
    const auto program = dir / "program dir" / "pavise";
    const auto autostart = dir / "autostart";
    const auto entry = autostart / "QUARLE Personal FireWall.desktop";

    ASSERT_TRUE(platform::SetRunAtStart(true, "QUARLE Personal FireWall", program, autostart));
    EXPECT_NE(ReadAll(entry).find("Name=QUARLE Personal FireWall\n"), std::string::npos);
    EXPECT_NE(ReadAll(entry).find("Exec=\"" + program.string() + "\"\n"), std::string::npos);

    std::ofstream(dir / "program dir" / platform::kDesktopEntryName)
        << "[Desktop Entry]\nName=QUARLE Personal FireWall\nName[zh_CN]=翠垣防火墙个人版\nExec=\"/old/pavise\"\n"
           "Icon=/old/pavise.svg\n[Desktop Action Quit]\nExec=pavise unload\n";
    ASSERT_TRUE(platform::SetRunAtStart(true, "QUARLE Personal FireWall", program, autostart));
    const std::string text = ReadAll(entry);
    EXPECT_NE(text.find("Name[zh_CN]=翠垣防火墙个人版\n"), std::string::npos);
    EXPECT_NE(text.find("Icon=/old/pavise.svg\n"), std::string::npos);
    // One unbroken run of lines: Exec is replaced where it stood and the lines around it keep
    // their order.
    EXPECT_NE(text.find("[Desktop Entry]\nName=QUARLE Personal FireWall\nName[zh_CN]=翠垣防火墙个人版\nExec=\"" +
                        program.string() + "\"\n"),
              std::string::npos);
    // Only the main group's Exec is replaced; the action's own command stays.
    EXPECT_NE(text.find("Exec=pavise unload\n"), std::string::npos);
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);

    ASSERT_TRUE(platform::SetRunAtStart(false, "QUARLE Personal FireWall", program, autostart));
    EXPECT_FALSE(std::filesystem::exists(entry));
    std::filesystem::remove_all(dir);
}

// The user's entry overrides the system's of the same name: with one installed,
// unticking writes an entry that starts nothing, ticking one that starts this
// program (the installed entry's names and icon); without one, unticking
// removes the user's entry.
TEST(RunAtStart, TheUsersEntryOverridesTheSystemsOfTheSameName) {
    namespace fs = std::filesystem;
    const auto dir = fs::temp_directory_path() / "pavise-autostart-system-test";
    fs::remove_all(dir);
    // `second` comes first in the search list but holds no entry, so the lookup has to go on to
    // `system`.
    const auto user = dir / "user", second = dir / "second", system = dir / "system";
    fs::create_directories(second);
    fs::create_directories(system);
    const fs::path program = "/usr/bin/pavise";
    const std::vector<fs::path> systemDirs{second, system};
    const auto entry = user / platform::kDesktopEntryName;
    std::ofstream(system / platform::kDesktopEntryName)
        << "[Desktop Entry]\nType=Application\nName=QUARLE\nName[zh_CN]=翠垣防火墙个人版\nExec=pavise\nIcon=pavise\n";

    EXPECT_TRUE(platform::RunsAtStart("pavise", user, systemDirs)) << "the installed entry starts it";
    const struct {
        bool enable;
        const char* hasLine;
    } steps[] = {{false, "Hidden=true\n"}, {true, "X-GNOME-Autostart-enabled=true\n"}, {false, "Hidden=true\n"}};
    // Off, on, off: the last step starts from an enabled user entry, whereas the first starts with
    // none.
    for (const auto& step : steps) {
        ASSERT_TRUE(platform::SetRunAtStart(step.enable, "pavise", program, user, systemDirs));
        EXPECT_EQ(platform::RunsAtStart("pavise", user, systemDirs), step.enable);
        const std::string text = ReadAll(entry);
        EXPECT_NE(text.find(step.hasLine), std::string::npos) << text;
        // Even the entry that starts nothing keeps the installed entry's names and icon, with Exec
        // set to this program.
        EXPECT_NE(text.find("Name[zh_CN]=翠垣防火墙个人版\nExec=\"/usr/bin/pavise\"\nIcon=pavise\n"), std::string::npos)
            << text;
        // The opposite setting's line must be gone, not merely overruled by a later one.
        EXPECT_EQ(text.find(step.enable ? "Hidden=" : "Autostart-enabled=true"), std::string::npos) << text;
    }

    // An installed entry that is itself turned off needs nothing to turn it off.
    std::ofstream(system / platform::kDesktopEntryName, std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(platform::RunsAtStart("pavise", {}, systemDirs));
    fs::remove(system / platform::kDesktopEntryName);
    // The user's entry still says Hidden=true from the loop's last step, so turning on has to undo
    // that without an installed entry to draw on.
    ASSERT_TRUE(platform::SetRunAtStart(true, "pavise", program, user, systemDirs));
    EXPECT_TRUE(platform::RunsAtStart("pavise", user, systemDirs));
    ASSERT_TRUE(platform::SetRunAtStart(false, "pavise", program, user, systemDirs));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(platform::RunsAtStart("pavise", user, systemDirs));
    fs::remove_all(dir);
}

TEST(RunAtStart, SystemFoldersComeFromXdgConfigDirs) {
    const struct {
        const char* value;
        std::vector<std::filesystem::path> dirs;
    } cases[] = {{nullptr, {"/etc/xdg/autostart"}},
                 {"", {"/etc/xdg/autostart"}},
                 {"/a:relative:/b/", {"/a/autostart", "/b//autostart"}}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("XDG_CONFIG_DIRS", c.value, 1);
        else
            ::unsetenv("XDG_CONFIG_DIRS");
        EXPECT_EQ(platform::SystemAutostartDirs(), c.dirs) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("XDG_CONFIG_DIRS");
}

// A user refused the device hears of it once, and again only when something
// that decides it changed.
TEST(GroupAccess, TheStateIsToldOnceUntilItChanges) {
    // A group this process is not in, and one it is in.
    const group* lacking = nullptr;
    ::setgrent();
    // An empty member list and a group id other than the process's own pick a group the user is
    // not in; group 0 is passed over.
    for (const group* g; (g = ::getgrent()) != nullptr;)
        if (g->gr_gid != ::getegid() && g->gr_gid != 0 && g->gr_mem != nullptr && g->gr_mem[0] == nullptr) {
            lacking = g;
            break;
        }
    // getgrent returns storage that later group calls may overwrite, so the name is copied before
    // the next one.
    const std::string lackingName = lacking ? lacking->gr_name : "";
    ::endgrent();
    ASSERT_FALSE(lackingName.empty());
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(platform::DescribeGroupAccess(own->gr_name).Missing);
    // A group that does not exist does not count as missing: there is nothing the user could join.
    EXPECT_FALSE(platform::DescribeGroupAccess("no-such-group-pavise").Missing);

    const platform::GroupAccess access = platform::DescribeGroupAccess(lackingName);
    ASSERT_TRUE(access.Missing);
    EXPECT_FALSE(access.User.empty());
    const auto marker = std::filesystem::temp_directory_path() / ("pavise-told-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // The first call finds no marker, answers true and records the state, which is why the next
    // call with an equal state answers false.
    EXPECT_TRUE(platform::StateChangedSinceTold(marker, access.State));
    EXPECT_FALSE(platform::StateChangedSinceTold(marker, platform::DescribeGroupAccess(lackingName).State));
    EXPECT_TRUE(platform::StateChangedSinceTold(marker, access.State + "groups 12345\n"));
    // The marker is a regular file by now, so nothing can be created beneath it, even by root.
    EXPECT_TRUE(platform::StateChangedSinceTold(marker / "not-a-folder", access.State)) << "unwritable: told again";
    std::filesystem::remove(marker);
}

}  // namespace
