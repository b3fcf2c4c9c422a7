// Readers of config.ini over a fixed, generated corpus of damaged inputs: no
// crash, no leak (under the address sanitizer), and what is read stays stable.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "platform/Gbk.h"
#include "store/CipherStreams.h"
#include "store/ConfigData.h"
#include "store/IniFile.h"

using namespace store;

namespace {

// One tidy CRLF text, one loose text with other letter case, bare line feeds, a comment and blanks
// inside an address, one with a GBK path, and one empty. Callers choose by index, so the order
// matters to them.
std::vector<std::string> Seeds() {
    return {
        "[System]\r\nVersion=2.44\r\nRun_At_Start=1\r\nSafty_Level=2\r\nSound_File=C:\\a\\Alert.WAV\r\n"
        "App_Rule_Silent=0\r\n\r\n[Local_Net_Infor]\r\nLocal_Net_Ip_0=192.168.0.1\r\nLocal_Net_Mask_0=255.255.255."
        "0\r\n\r\n",
        "[system]\nversion=2.43\n; comment\n[LOCAL_NET_INFOR]\nLocal_Net_Ip_0 = 10. 0. 0. 1\nx=y=z\n",
        "[System]\r\nSound_File=" + platform::Utf8ToGbk("/声音/警报.wav") + "\r\n",
        "",
    };
}

// Deterministic damage: flips, cuts, duplicated spans and inserted
// structural characters.
std::string Mutate(std::string text, std::mt19937& rng) {
    // The explicit length keeps the zero byte and what follows it; without it the string would end
    // at that byte.
    static const std::string specials("[]=;\r\n\0\xff\x81 \t", 11);
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int s = 0; s < steps; ++s) {
        // The position may equal the size, which means the end of the text. That suits inserting
        // and resizing, but overwriting a byte needs the extra check in case 0.
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 5) {
            case 0:
                if (!text.empty() && at < text.size()) text[at] = static_cast<char>(rng());
                break;
            case 1: text.insert(at, 1, specials[rng() % specials.size()]); break;
            case 2: text.resize(at); break;
            case 3:
                // The guard also keeps the modulo from dividing by zero. substr makes a copy
                // first, so the text can be inserted into itself; a span running past the end is
                // cut there.
                if (!text.empty()) text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 40));
                break;
            // A run of 0 to 299 copies of one capital letter, to stretch names and values.
            case 4: text.insert(at, std::string(rng() % 300, static_cast<char>('A' + rng() % 26))); break;
        }
    }
    return text;
}

// Compares names, keys and values exactly and in order, so a section or entry that changed places
// counts as a difference.
bool SameModel(const IniFile& a, const IniFile& b) {
    if (a.Sections().size() != b.Sections().size()) return false;
    for (std::size_t i = 0; i < a.Sections().size(); ++i) {
        const auto &x = a.Sections()[i], &y = b.Sections()[i];
        if (x.name != y.name || x.entries.size() != y.entries.size()) return false;
        for (std::size_t j = 0; j < x.entries.size(); ++j)
            if (x.entries[j].key != y.entries[j].key || x.entries[j].value != y.entries[j].value) return false;
    }
    return true;
}

TEST(IniCorpus, DamagedTextParsesAndRoundTrips) {
    // The fixed seed yields the same number sequence on each run, so a failure can be repeated.
    std::mt19937 rng(20261213);
    const auto seeds = Seeds();
    for (int i = 0; i < 4000; ++i) {
        const std::string input = Mutate(seeds[i % seeds.size()], rng);
        const IniFile ini = IniFile::Parse(input);
        (void)ini.ReadInteger("System", "Safty_Level", 1);
        (void)ini.ReadBool("System", "Run_At_Start", false);
        (void)ini.SectionEntries("Local_Net_Infor");
        // The written text is not compared with the input, since parsing may drop damaged parts.
        // What must hold is that the model parsed from Text() equals the model that produced it.
        const IniFile again = IniFile::Parse(ini.Text());
        ASSERT_TRUE(SameModel(ini, again)) << "input " << i << ": " << testing_helpers::ToHex(input);
    }
}

TEST(IniCorpus, DamagedConfigFilesLoadAndSaveStably) {
    testing_helpers::TempDir dir;
    TRC6 cipher("MORVAL");
    std::mt19937 rng(44);
    const auto seeds = Seeds();
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        std::string file;
        // Every fourth file is 0 to 199 raw random bytes, so deciphering yields noise. The others
        // are damaged as plain text and then enciphered, so the damage reaches the INI parser.
        // With four seeds, i % 4 == 3 is also the turn of the empty one, so this loop mutates only
        // the three non-empty seeds.
        if (i % 4 == 3) {
            file.resize(rng() % 200);
            for (auto& c : file) c = static_cast<char>(rng());
        } else {
            file = EncipherBytes(cipher, Mutate(seeds[i % seeds.size()], rng));
        }
        testing_helpers::WriteFile(dir.path / "config.ini", file);

        TConfigData config(dir.path, "MORVAL");
        ASSERT_NO_THROW(config.LoadConfig());
        try {
            config.SaveConfig();
        } catch (const platform::EncodingError&) {
            continue;  // text read from GBK that has no way back is refused cleanly
        }
        // A second object reads back what the first one saved. Comparison is against the values
        // the first object holds after saving, not against the damaged input.
        TConfigData reloaded(dir.path, "MORVAL");
        ASSERT_NO_THROW(reloaded.LoadConfig());
        // The seeds carry differing versions or none, but once saved the file must load as up to
        // date.
        EXPECT_FALSE(reloaded.VersionChanged);
        EXPECT_EQ(reloaded.RunAtStart, config.RunAtStart);
        EXPECT_EQ(reloaded.SaftyLevel, config.SaftyLevel);
        EXPECT_EQ(reloaded.SoundFile, config.SoundFile);
        EXPECT_EQ(reloaded.AppRuleSilent, config.AppRuleSilent);
        EXPECT_EQ(reloaded.LocalNetIP, config.LocalNetIP);
        // Only the count is checked: after a reload each address must have a mask beside it.
        EXPECT_EQ(reloaded.LocalNetMask.size(), reloaded.LocalNetIP.size());
    }
}

}  // namespace
