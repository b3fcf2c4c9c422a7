// Which program folder a build and an installation use, and how an installed
// program's per-user folder is made from the shipped defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ProgramFolder.h"

namespace {

namespace fs = std::filesystem;

// Parent folders are made first because a file stream creates none. The temporary stream closes at
// the end of its statement, so the text is on disk before the caller goes on. An existing file is
// replaced.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string Read(const fs::path& file) {
    // A file that cannot be opened reads as empty text, so a missing copy shows up as a failed
    // comparison.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProgramFolderTest : public testing::Test {
protected:
    void SetUp() override {
        // The process number keeps test processes running side by side apart; the removal below
        // clears what an earlier process with the same number left.
        root_ = fs::temp_directory_path() / ("pavise_folder_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        bin_ = root_ / "usr/bin";
        // dataHome_ is left unmade, so that a test can tell whether resolving the folder created
        // it.
        fs::create_directories(bin_);
        dataHome_ = root_ / "home/.local/share";
    }
    void TearDown() override { fs::remove_all(root_); }

    void Install(const std::string& file, const std::string& text) { Write(root_ / "usr/share/pavise" / file, text); }

    fs::path root_, bin_, dataHome_;
};

TEST_F(ProgramFolderTest, InstalledProgramGetsAUserFolderFromTheDefaults) {
    Install("Protocol.dat", "ports");
    Install("rules/IPRule.dat", "default rules");
    Install("rules/AppRule.dat", "no programs");
    Install("Sound/Alert.WAV", "sound");

    const fs::path folder = platform::ResolveProgramFolder(bin_, dataHome_);
    EXPECT_EQ(folder, dataHome_ / "pavise");
    EXPECT_EQ(Read(folder / "Protocol.dat"), "ports");
    EXPECT_EQ(Read(folder / "rules/IPRule.dat"), "default rules");
    EXPECT_EQ(Read(folder / "Sound/Alert.WAV"), "sound");

    // The user's own files survive the next start; what went missing comes back.
    Write(folder / "rules/IPRule.dat", "my rules");
    // The defaults hold no config.ini, so this catches a refill that deletes files the defaults
    // lack.
    Write(folder / "config.ini", "my settings");
    fs::remove(folder / "Sound/Alert.WAV");
    EXPECT_EQ(platform::ResolveProgramFolder(bin_, dataHome_), folder);
    EXPECT_EQ(Read(folder / "rules/IPRule.dat"), "my rules");
    EXPECT_EQ(Read(folder / "config.ini"), "my settings");
    EXPECT_EQ(Read(folder / "Sound/Alert.WAV"), "sound");
    // Editing the user's copy must leave the shipped file alone, which a link in place of a copy
    // would not.
    EXPECT_EQ(Read(root_ / "usr/share/pavise/rules/IPRule.dat"), "default rules");
}

TEST_F(ProgramFolderTest, BuildFolderIsUsedAsItIs) {
    Write(bin_ / "Protocol.dat", "ports");
    // Both places now hold a Protocol.dat, and the one beside the program has to win.
    Install("Protocol.dat", "installed ports");
    EXPECT_EQ(platform::ResolveProgramFolder(bin_, dataHome_), bin_);
    EXPECT_FALSE(fs::exists(dataHome_));
}

TEST_F(ProgramFolderTest, WithoutAnyDataTheProgramsOwnFolderIsKept) {
    EXPECT_EQ(platform::ResolveProgramFolder(bin_, dataHome_), bin_);
    EXPECT_FALSE(fs::exists(dataHome_));
}

TEST_F(ProgramFolderTest, AFolderThatCannotBeMadeIsNamedInTheError) {
    Install("Protocol.dat", "ports");
    // A regular file at this path makes it impossible to create pavise below it, even for root.
    Write(dataHome_, "a file where the data folder belongs");
    try {
        platform::ResolveProgramFolder(bin_, dataHome_);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((dataHome_ / "pavise").string()), std::string::npos) << e.what();
    }
}

TEST(UserDataHome, FollowsXdgDataHomeWhenAbsolute) {
    // The value is copied at once because the setenv calls may invalidate the pointer getenv
    // returned.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "/data/someone", 1);
    EXPECT_EQ(platform::UserDataHome(), "/data/someone");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME counts as unset, so the path is built from HOME.
    EXPECT_EQ(platform::UserDataHome(), "/home/someone/.local/share");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(platform::UserDataHome(), "/home/someone/.local/share");
    ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
