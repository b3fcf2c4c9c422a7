// The files the build puts into the program folder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "log/ProtocolDecoder.h"
#include "platform/Gbk.h"
#include "store/Dialogs.h"
#include "store/RuleTables.h"
#include "store/TDM.h"

namespace {

const std::filesystem::path kProgramDir = PAVISE_PROGRAM_DIR;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the number from its last byte down, since the lowest byte stands first: 44 AC in hex
// gives 0xAC, then 0xAC44, which is 44100. The cast to unsigned char keeps a byte such as AC from
// being sign-extended over the higher bits. Reading past the end throws.
std::uint32_t Le(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

TEST(InstallData, AlertSoundIsAShortPcmWav) {
    const auto wav = ReadFile(kProgramDir / "Sound/Alert.WAV");
    // The fixed offsets below need the whole 44-byte header, so a missing or cut file ends the
    // test here.
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes, which are the tag and the size field itself.
    EXPECT_EQ(Le(wav, 4, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // A format chunk of 16 bytes starting at offset 20 ends at 36, where the data tag is expected.
    EXPECT_EQ(Le(wav, 16, 4), 16u);
    EXPECT_EQ(Le(wav, 20, 2), 1u) << "PCM";
    const auto channels = Le(wav, 22, 2), rate = Le(wav, 24, 4), bits = Le(wav, 34, 2);
    // Bytes per second follow from the other fields: 22050 Hz, one channel and 16 bits give 44100.
    EXPECT_EQ(Le(wav, 28, 4), rate * channels * bits / 8);
    EXPECT_EQ(Le(wav, 32, 2), channels * bits / 8);
    EXPECT_EQ(wav.substr(36, 4), "data");
    const auto dataSize = Le(wav, 40, 4);
    // The samples must fill the rest of the file, because the loop below reads everything after
    // the header as sound.
    ASSERT_EQ(dataSize, wav.size() - 44);
    const double seconds = double(dataSize) / (rate * channels * bits / 8);
    EXPECT_GT(seconds, 0.1);
    EXPECT_LT(seconds, 1.0);
    // Audible, and silent at both ends so that it does not click.
    int peak = 0;
    // Samples are read as 16-bit values. The cast to int16_t restores the sign, so FFFF becomes
    // -1, and widening to int before abs lets -32768 become 32768.
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        peak = std::max(peak, std::abs(int(std::int16_t(Le(wav, at, 2)))));
    EXPECT_GT(peak, 8000);
    EXPECT_LT(std::abs(int(std::int16_t(Le(wav, 44, 2)))), 100);
    EXPECT_LT(std::abs(int(std::int16_t(Le(wav, wav.size() - 2, 2)))), 100);
}

// The program folder as the program itself opens it: any load error fails.
class ProgramFolder : public ::testing::Test {
protected:
    // The hook is set before the tables are created, so that errors raised while TDM is
    // constructed are collected too.
    ProgramFolder() {
        store::DialogHooks().ShowError = [this](const std::string& text) { errors.push_back(text); };
        dm = std::make_unique<store::TDM>(kProgramDir);
    }
    // The hook outlives the fixture and its lambda holds this, so it must be cleared before errors
    // goes away.
    ~ProgramFolder() override { store::DialogHooks().ShowError = nullptr; }

    // Turns each row into one text with its fields joined by "|", so that two tables can be
    // compared in content and row order. It moves the table's cursor and leaves it at the end.
    std::vector<std::string> Records(store::TdxMemData& table) {
        std::vector<std::string> rows;
        for (table.First(); !table.Eof(); table.Next()) {
            std::string row;
            for (const auto& name :
                 {"Name", "OrderID", "RemoteIPType", "LocalPort", "LocalPort2", "ProtocolOnIP", "TCPFlags", "ICMPType",
                  "FilterAction", "AlertType", "Direction", "Use", "High", "Middle", "Low"})
                row += table.FieldByName(name).AsString() + "|";
            rows.push_back(row);
        }
        return rows;
    }

    std::vector<std::string> errors;
    std::unique_ptr<store::TDM> dm;
};

TEST_F(ProgramFolder, ProtocolFileNamesWellKnownTcpPorts) {
    EXPECT_TRUE(errors.empty()) << errors.front();
    const auto text = ReadFile(kProgramDir / "Protocol.dat");
    // Searching backwards from position 0 can match only at the start, which makes this a "starts
    // with" test. It also guarantees that the first newline is not at index 0, so text[at - 1]
    // below stays in range.
    ASSERT_EQ(text.rfind("cProtocol\tcName\tnType\r\n", 0), 0u);
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_EQ(text[at - 1], '\r') << "line ending at " << at;
    TProtocolDecoder decoder;
    decoder.SetProtocolTable(&dm->tblProtocol);
    const struct {
        std::uint16_t port;
        const char* text;
    } cases[] = {{21, "FTP[21]"},   {53, "DNS[53]"},     {80, "HTTP[80]"}, {139, "NETBIOS-SSN[139]"},
                 {445, "SMB[445]"}, {443, "HTTPS[443]"}, {1, "1"}};
    // A port in the table reads as its name with the number in brackets; one without an entry,
    // such as 1, is the bare number.
    for (const auto& c : cases) EXPECT_EQ(decoder.PortText(c.port), c.text);
}

TEST_F(ProgramFolder, RuleFilesLoad) {
    dm->OpenDefaultIPRules();
    dm->OpenIPRules();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(dm->tblAppRules.Active());
    EXPECT_EQ(dm->tblAppRules.RecordCount(), 0);
    const auto defaults = Records(dm->tblDefaultIPRules);
    EXPECT_EQ(Records(dm->tblIPRules), defaults) << "the user's rules start as the defaults";
    int perLevel[3] = {}, inUse = 0;
    // Records left the cursor at the end, so the walk has to begin with First again.
    for (dm->tblDefaultIPRules.First(); !dm->tblDefaultIPRules.Eof(); dm->tblDefaultIPRules.Next()) {
        auto& t = dm->tblDefaultIPRules;
        perLevel[0] += t.FieldByName("Low").AsBoolean();
        perLevel[1] += t.FieldByName("Middle").AsBoolean();
        perLevel[2] += t.FieldByName("High").AsBoolean();
        inUse += t.FieldByName("Use").AsInteger() == store::kRuleInUse;
        // OrderID is stored in the row, yet must agree with the text computed from the row's
        // EtherType, ProtocolOnIP and Priority. Changing one of these means changing OrderID as
        // well.
        EXPECT_EQ(t.FieldByName("OrderID").AsString(),
                  store::OrderIDText(t.FieldByName("EtherType").AsInteger(), t.FieldByName("ProtocolOnIP").AsInteger(),
                                     t.FieldByName("Priority").AsInteger()));
    }
    EXPECT_GT(perLevel[0], 0);
    EXPECT_GT(perLevel[1], 0);
    EXPECT_GT(perLevel[2], 0);
    EXPECT_EQ(inUse, perLevel[1]) << "the custom level starts as the middle one";
}

// Empty values are kept, so n tabs give n + 1 values: "a", two tabs and "b" give three, and an
// empty line gives one.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> values;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        values.push_back(line.substr(start, tab - start));
    values.push_back(line.substr(start));
    return values;
}

// The rule source is edited by hand: a text longer than its field would be cut
// when the rules are loaded, a stray column would shift every value after it.
TEST(InstallData, DefaultRuleSourceFitsTheRuleFields) {
    std::ifstream in(PAVISE_RESOURCES_DIR "/DftIPRule.tsv");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const std::vector<std::string> fields = {
        "Name",       "FilterDesc",  "OrderID",   "RemoteIPType", "RemoteIP",  "RemoteIPMask",
        "RemotePort", "RemotePort2", "LocalPort", "LocalPort2",   "EtherType", "ProtocolOnIP",
        "TCPFlags",   "ICMPType",    "ICMPCode",  "FilterAction", "AlertType", "Direction",
        "Priority",   "Use",         "High",      "Middle",       "Low"};
    // The column numbers used below rely on this exact order. A carriage return at the line end
    // would also fail here, as part of the last name.
    ASSERT_EQ(SplitTabs(line), fields);
    int perLevel[3] = {};
    for (int row = 2; std::getline(in, line); ++row) {
        const auto v = SplitTabs(line);
        ASSERT_EQ(v.size(), fields.size()) << "line " << row;
        // The limits count GBK bytes, not characters: 50 bytes hold 25 Chinese characters.
        EXPECT_LE(platform::Utf8ToGbk(v[0]).size(), 50u) << "line " << row;
        EXPECT_LE(platform::Utf8ToGbk(v[1]).size(), 250u) << "line " << row;
        // Digits are required from RemoteIPType on, except in RemoteIP and RemoteIPMask at 4 and
        // 5. An empty value passes, but a minus sign does not.
        for (std::size_t i = 3; i < fields.size(); ++i) {
            if (i == 4 || i == 5) continue;
            EXPECT_EQ(v[i].find_first_not_of("0123456789"), std::string::npos) << "line " << row << " " << fields[i];
        }
        for (int level = 0; level < 3; ++level) {
            // Columns 20 to 22 are High, Middle and Low, so perLevel[0] counts High here, whereas
            // RuleFilesLoad counts Low there.
            const auto& flag = v[20 + level];
            EXPECT_TRUE(flag == "0" || flag == "1") << "line " << row;
            perLevel[level] += flag == "1";
        }
    }
    for (int count : perLevel) EXPECT_GT(count, 0);
}

}  // namespace
