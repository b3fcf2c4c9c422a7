/*
 * Tests how TConfigData keeps the settings in config.ini, an INI text enciphered as a whole. The
 * fixture writes and reads that file with its own cipher under the same key, so the stored text
 * can be set up or inspected without going through the class under test. Loading turns missing or
 * unreadable text into defaults, while saving writes the layout in full. Each test has its own
 * temporary folder and shares nothing with the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "TestHelpers.h"
#include "platform/Gbk.h"
#include "store/CipherStreams.h"
#include "store/ConfigData.h"

using namespace store;
using testing_helpers::ReadFile;
using testing_helpers::TempDir;
using testing_helpers::WriteFile;

namespace {

// Gives each test a fresh folder, and a cipher that must use the same key text as Make, or the
// stored text could not be read back.
class ConfigDataTest : public ::testing::Test {
protected:
    TempDir dir;
    TRC6 cipher{"MORVAL"};

    TConfigData Make() { return TConfigData(dir.path, "MORVAL"); }
    void StoreIni(std::string_view text) { WriteFile(dir.path / "config.ini", EncipherBytes(cipher, text)); }
    std::string StoredIni() {
        std::string text = DecipherBytes(cipher, ReadFile(dir.path / "config.ini"));
        // Drops the zero bytes that pad the last block. If the text fills its blocks exactly,
        // nothing is found and the whole text is returned.
        return text.substr(0, text.find('\0'));
    }
    // Checks that no file called "tmp" was left beside the configuration, which would hold the
    // settings outside the enciphered file.
    void ExpectNoScratchFile() { EXPECT_FALSE(std::filesystem::exists(dir.path / "tmp")); }
};

TEST_F(ConfigDataTest, MissingFileIsCreatedEmptyAndEverySettingDefaults) {
    TConfigData config = Make();
    config.LoadConfig();
    EXPECT_TRUE(std::filesystem::exists(dir.path / "config.ini"));
    // Loading creates the file but writes no defaults into it; they reach the disk only with
    // SaveConfig.
    EXPECT_EQ(std::filesystem::file_size(dir.path / "config.ini"), 0u);
    // With no stored version there is nothing equal to the current one, so this counts as a
    // change.
    EXPECT_TRUE(config.VersionChanged);
    EXPECT_EQ(config.ConfigVersion, "2.44");
    EXPECT_FALSE(config.RunAtStart);
    EXPECT_EQ(config.SaftyLevel, 1);
    EXPECT_EQ(config.SoundFile, (dir.path / "Sound" / "Alert.WAV").string());
    EXPECT_FALSE(config.AppRuleSilent);
    EXPECT_TRUE(config.LocalNetIP.empty());
    EXPECT_TRUE(config.LocalNetMask.empty());
    ExpectNoScratchFile();
}

TEST_F(ConfigDataTest, SavedFileHasTheFixedLayout) {
    TConfigData config = Make();
    config.RunAtStart = true;
    config.SaftyLevel = 3;
    // The path is UTF-8 in memory but is stored as GBK, so the expected text below converts it.
    // The second load checks the way back.
    config.SoundFile = "/opt/pavise/Sound/铃声.wav";
    config.LocalNetIP = {"192.168.0.1"};
    config.LocalNetMask = {"255.255.255.0"};
    config.SaveConfig();
    ExpectNoScratchFile();
    EXPECT_EQ(std::filesystem::file_size(dir.path / "config.ini") % 16, 0u);
    // Compares the whole text, so the order of the sections and keys, the CRLF line ends and the
    // blank line after each section are all fixed.
    EXPECT_EQ(StoredIni(),
              "[System]\r\nVersion=2.44\r\nRun_At_Start=1\r\nSafty_Level=3\r\nSound_File=" +
                  platform::Utf8ToGbk("/opt/pavise/Sound/铃声.wav") +
                  "\r\nApp_Rule_Silent=0\r\n\r\n"
                  "[Local_Net_Infor]\r\nLocal_Net_Ip_0=192.168.0.1\r\nLocal_Net_Mask_0=255.255.255.0\r\n\r\n");

    // A new object is used so that the values can only have come from the file.
    TConfigData again = Make();
    again.LoadConfig();
    EXPECT_FALSE(again.VersionChanged);
    EXPECT_EQ(again.SoundFile, "/opt/pavise/Sound/铃声.wav");
    EXPECT_EQ(again.SaftyLevel, 3);
    EXPECT_TRUE(again.RunAtStart);
    EXPECT_EQ(again.LocalNetIP, std::vector<std::string>{"192.168.0.1"});
    EXPECT_EQ(again.LocalNetMask, std::vector<std::string>{"255.255.255.0"});
    ExpectNoScratchFile();
}

TEST_F(ConfigDataTest, StoredValuesReadAsTheirSettings) {
    // An INI text and the settings it must load as. The version setting is not among them because
    // it reads 2.44 for every input.
    struct Case {
        const char* name;
        std::string ini;
        bool versionChanged;
        bool runAtStart;
        int level;
        bool silent;
        std::vector<std::string> ips, masks;
    };
    // Each case isolates one reading rule. Setting names are matched without regard to case, but
    // the address key is not: local_net_ip_0 falls through to the masks, as foo does. Loading adds
    // no masks for addresses that lack one.
    const Case cases[] = {
        {"older version", "[System]\r\nVersion=2.43\r\n", true, false, 1, false, {}, {}},
        {"level not a number", "[System]\r\nVersion=2.44\r\nSafty_Level=abc\r\n", false, false, 1, false, {}, {}},
        {"any non-zero flag is true",
         "[System]\r\nVersion=2.44\r\nRun_At_Start=5\r\nApp_Rule_Silent=-1\r\n",
         false,
         true,
         1,
         true,
         {},
         {}},
        {"names ignore case, blanks trimmed",
         "[SYSTEM]\nversion = 2.44\nSAFTY_LEVEL= 2 \n",
         false,
         false,
         2,
         false,
         {},
         {}},
        {"two addresses, no mask",
         "[System]\r\nVersion=2.44\r\n[Local_Net_Infor]\r\nLocal_Net_Ip_0=10.0.0.1\r\nLocal_Net_Ip_1=10.  .  .2\r\n",
         false,
         false,
         1,
         false,
         {"10.0.0.1", "10.  .  .2"},
         {}},
        {"unknown keys are masks, address keys match case",
         "[Local_Net_Infor]\r\nfoo=1.2.3.4\r\nlocal_net_ip_0=9.9.9.9\r\nLocal_Net_Ip_0=8.8.8.8\r\n",
         true,
         false,
         1,
         false,
         {"8.8.8.8"},
         {"1.2.3.4", "9.9.9.9"}},
        {"text stops at the first zero byte",
         std::string("[System]\r\nVersion=2.44\r\n\0Safty_Level=3\r\n", 37),
         false,
         false,
         1,
         false,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreIni(c.ini);
        TConfigData config = Make();
        config.LoadConfig();
        EXPECT_EQ(config.VersionChanged, c.versionChanged);
        EXPECT_EQ(config.ConfigVersion, "2.44");
        EXPECT_EQ(config.RunAtStart, c.runAtStart);
        EXPECT_EQ(config.SaftyLevel, c.level);
        EXPECT_EQ(config.AppRuleSilent, c.silent);
        EXPECT_EQ(config.LocalNetIP, c.ips);
        EXPECT_EQ(config.LocalNetMask, c.masks);
        ExpectNoScratchFile();
    }
}

TEST_F(ConfigDataTest, LoadAndSaveNormaliseTheStoredText) {
    // The stored flag 5 loads as true and is saved as 1, and the old version number is replaced,
    // while the addresses come through unchanged.
    StoreIni(
        "[System]\r\nVersion=2.43\r\nRun_At_Start=5\r\n[Local_Net_Infor]\r\n"
        "Local_Net_Ip_0=192.168.0.1\r\nLocal_Net_Mask_0=255.255.255.0\r\n");
    TConfigData config = Make();
    config.LoadConfig();
    EXPECT_TRUE(config.VersionChanged);
    config.SaveConfig();
    const std::string stored = StoredIni();
    EXPECT_NE(stored.find("Version=2.44\r\n"), std::string::npos);
    EXPECT_NE(stored.find("Run_At_Start=1\r\n"), std::string::npos);
    EXPECT_NE(stored.find("Local_Net_Ip_0=192.168.0.1\r\nLocal_Net_Mask_0=255.255.255.0\r\n"), std::string::npos);
    config.LoadConfig();
    // The file now holds 2.44, yet the flag set by the first load has to survive the second one on
    // the same object.
    EXPECT_TRUE(config.VersionChanged) << "never reset while the program runs";
}

TEST_F(ConfigDataTest, MissingMasksAreWrittenAsClassfulMasks) {
    TConfigData config = Make();
    config.LocalNetIP = {"10.1.2.3", "172.16.0.1", "not an address"};
    config.LocalNetMask = {"255.255.255.0"};
    config.SaveConfig();
    EXPECT_NE(StoredIni().find("Local_Net_Ip_0=10.1.2.3\r\nLocal_Net_Mask_0=255.255.255.0\r\n"
                               "Local_Net_Ip_1=172.16.0.1\r\nLocal_Net_Mask_1=255.255.0.0\r\n"
                               "Local_Net_Ip_2=not an address\r\nLocal_Net_Mask_2=255.255.255.255\r\n"),
              std::string::npos);
}

TEST_F(ConfigDataTest, FileOfAnotherKeyOrGarbageGivesDefaults) {
    TRC6 other("another key");
    // A wrong key yields text with no usable settings, 37 bytes leave 5 over after two blocks, and
    // 3 bytes hold no block at all. None of these may raise an error.
    const std::string cases[] = {
        EncipherBytes(other, "[System]\r\nVersion=2.44\r\nSafty_Level=3\r\n"),
        std::string(37, '\xff'),  // not whole blocks
        std::string("\x00\x01\x02", 3),
    };
    for (const auto& bytes : cases) {
        WriteFile(dir.path / "config.ini", bytes);
        TConfigData config = Make();
        config.LoadConfig();
        EXPECT_TRUE(config.VersionChanged);
        EXPECT_EQ(config.SaftyLevel, 1);
        EXPECT_TRUE(config.LocalNetIP.empty());
    }
}

TEST_F(ConfigDataTest, FileNamedLikeTheScratchFileIsNeitherReadNorTouched) {
    // This file is the user's and only happens to have that name. Its level of 0 must not replace
    // the 2 being saved, its extra section must not reach config.ini, and its own bytes must stay
    // as they are.
    WriteFile(dir.path / "tmp", "[System]\r\nSafty_Level=0\r\n[Extra]\r\nx=1\r\n");
    TConfigData config = Make();
    config.SaftyLevel = 2;
    config.SaveConfig();
    config.LoadConfig();
    EXPECT_EQ(config.SaftyLevel, 2);
    EXPECT_EQ(ReadFile(dir.path / "tmp"), "[System]\r\nSafty_Level=0\r\n[Extra]\r\nx=1\r\n");
    EXPECT_EQ(StoredIni().find("Extra"), std::string::npos);
    EXPECT_NE(StoredIni().find("Safty_Level=2"), std::string::npos);
}

TEST_F(ConfigDataTest, FailedSaveKeepsTheOldFile) {
    TConfigData config = Make();
    config.SaftyLevel = 2;
    config.SaveConfig();
    const std::string before = ReadFile(dir.path / "config.ini");
    // A line break inside a value would end its line and put a second Safty_Level into the file,
    // so saving has to refuse it.
    config.SoundFile = "bad\r\nSafty_Level=0";
    EXPECT_THROW(config.SaveConfig(), std::invalid_argument);
    config.SoundFile = "\xff\xfe";  // not UTF-8, so no GBK form
    EXPECT_THROW(config.SaveConfig(), platform::EncodingError);
    // Compared byte for byte after both failures, so a save must not have begun to overwrite the
    // file when it finds a value it cannot store.
    EXPECT_EQ(ReadFile(dir.path / "config.ini"), before);
}

TEST_F(ConfigDataTest, FolderThatCannotTakeTheFileRaisesAnErrorNamingIt) {
    TConfigData config(dir.path / "no such folder", "MORVAL");
    // Loading is included because it creates a missing file, which fails here for the same reason
    // as saving: the folder does not exist.
    for (auto operation : {&TConfigData::LoadConfig, &TConfigData::SaveConfig}) {
        try {
            (config.*operation)();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            // The message has to name the file, so that whoever sees the error knows which path
            // failed.
            EXPECT_NE(std::string(e.what()).find("config.ini"), std::string::npos) << e.what();
        }
    }
}

TEST_F(ConfigDataTest, OversizedFileIsRefused) {
    // Sixteen bytes over the limit. Unlike garbage of an ordinary size, which loads as defaults, a
    // file this large raises an error.
    WriteFile(dir.path / "config.ini", std::string(TConfigData::kMaxFileSize + 16, 'x'));
    TConfigData config = Make();
    EXPECT_THROW(config.LoadConfig(), StreamError);
}

}  // namespace
