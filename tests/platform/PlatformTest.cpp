/*
 * Exercises text conversion, file saving and the autostart entry through their public functions,
 * with real files and processes. The conversion tests work on strings in memory, while most of the
 * others write in their own folder under the temporary directory, emptied at the start and removed
 * at the end. There, a save or an autostart change comes first, and the result is then read back
 * from disk or the folder's entries are examined.
 */
#include <fcntl.h>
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

// Reads bytes unchanged; a file that cannot be opened gives an empty string, so the comparison
// fails rather than the read.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Gbk, ChineseRoundTripsAndCountsTwoBytesPerCharacter) {
    const std::string text = "翠垣防火墙";
    const std::string gbk = platform::Utf8ToGbk(text);
    // Five characters at two bytes each give 10; the same text takes 15 bytes in UTF-8.
    EXPECT_EQ(gbk.size(), 10u);
    EXPECT_EQ(platform::GbkToUtf8(gbk), text);
}

TEST(Gbk, PrefixNeverSplitsACharacter) {
    const std::string gbk = platform::Utf8ToGbk("a翠垣");  // 1 + 2 + 2 bytes
    // Four bytes would end inside the second Chinese character, so the prefix falls back to 1 + 2
    // = 3.
    EXPECT_EQ(platform::GbkPrefix(gbk, 4).size(), 3u);
    EXPECT_EQ(platform::GbkPrefix(gbk, 5).size(), 5u);
    EXPECT_EQ(platform::GbkPrefix(gbk, 0).size(), 0u);
}

TEST(Gbk, InvalidInputIsAnError) {
    // 0x81 opens a two-byte GBK character whose second byte is absent, and 0xff cannot occur in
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
    // Counts the folder's entries: exactly one means that only the target remains after both
    // saves.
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
    // 4 MiB makes each save last long enough for a kill to land in the middle of it.
    const std::string big(4 << 20, 'r');
    // The delay grows from 2 ms to 30.5 ms, so the kills hit different stages of a save. The child
    // loops until SIGKILL, which it cannot catch, so it never cleans up or goes on into the rest
    // of the test. Each child is reaped before the next starts.
    for (int i = 0; i < 20; ++i) {
        const pid_t saver = ::fork();
        if (saver == 0) {
            for (;;) platform::WriteFileAtomically(file, big);
        }
        ::usleep(static_cast<useconds_t>(2000 + 1500 * i));
        ::kill(saver, SIGKILL);
        ::waitpid(saver, nullptr, 0);
    }
    const auto live = dir / ".AppRule.dat.abcdef";
    const int held = ::open(live.c_str(), O_CREAT | O_RDWR, 0600);
    // The lock marks this file as in use by a live save. flock belongs to the open file
    // description, so even a save in this same process finds it held.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    platform::WriteFileAtomically(file, "saved");
    EXPECT_EQ(ReadAll(file), "saved");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorted, the name starting with a dot comes first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".AppRule.dat.abcdef", "AppRule.dat"}));
    ::close(held);
    std::filesystem::remove_all(dir);
}

TEST(AtomicFile, UnwritableFolderIsAnError) {
    EXPECT_THROW(platform::WriteFileAtomically("/nonexistent-dir/x.dat", "data"), std::system_error);
}

}  // namespace

namespace {

// The autostart entry starts the program it names and carries the program's
// own desktop entry (both names, icon) when one lies beside it.
TEST(RunAtStart, AutostartEntryComesFromTheProgramsDesktopEntry) {
    const auto dir = std::filesystem::temp_directory_path() / "pavise-autostart-test";
    std::filesystem::remove_all(dir);
    // The space in the folder name shows that the program path is quoted in the Exec line.
    std::filesystem::create_directories(dir / "program dir");
    const auto program = dir / "program dir" / "pavise";
    const auto autostart = dir / "autostart";
    const auto entry = autostart / "QUARLE Personal FireWall.desktop";

    // No desktop entry lies beside the program yet, so the entry is made from the given name and
    // path. The autostart folder does not exist either and has to be created by the call.
    ASSERT_TRUE(platform::SetRunAtStart(true, "QUARLE Personal FireWall", program, autostart));
    EXPECT_NE(ReadAll(entry).find("Name=QUARLE Personal FireWall\n"), std::string::npos);
    EXPECT_NE(ReadAll(entry).find("Exec=\"" + program.string() + "\"\n"), std::string::npos);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    std::ofstream(dir / "program dir" / platform::kDesktopEntryName)
        << "[Desktop Entry]\nName=QUARLE Personal FireWall\nName[zh_CN]=翠垣防火墙个人版\nExec=\"/old/pavise\"\n"
           "Icon=/old/pavise.svg\n[Desktop Action Quit]\nExec=pavise unload\n";
    ASSERT_TRUE(platform::SetRunAtStart(true, "QUARLE Personal FireWall", program, autostart));
    const std::string text = ReadAll(entry);
    EXPECT_NE(text.find("Name[zh_CN]=翠垣防火墙个人版\n"), std::string::npos);
    EXPECT_NE(text.find("Icon=/old/pavise.svg\n"), std::string::npos);
    // One unbroken match proves that the old Exec line was replaced in place, with the lines
    // around it kept in order.
    EXPECT_NE(text.find("[Desktop Entry]\nName=QUARLE Personal FireWall\nName[zh_CN]=翠垣防火墙个人版\nExec=\"" +
                        program.string() + "\"\n"),
              std::string::npos);
    // The Exec line of the other group has to stay as it was.
    EXPECT_NE(text.find("Exec=pavise unload\n"), std::string::npos);
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);

    ASSERT_TRUE(platform::SetRunAtStart(false, "QUARLE Personal FireWall", program, autostart));
    EXPECT_FALSE(std::filesystem::exists(entry));
    std::filesystem::remove_all(dir);
}

}  // namespace
