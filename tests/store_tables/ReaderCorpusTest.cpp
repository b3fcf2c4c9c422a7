// Damaged table streams and Protocol.dat texts, made deterministically from
// valid ones: the readers must stop with their own errors, never crash, and
// leave tables that write out and read back unchanged.
#include <gtest/gtest.h>

#include <random>

#include <unistd.h>
#include <fstream>
#include "StreamBuilder.h"
#include "platform/Gbk.h"
#include "store/CipherStreams.h"
#include "store/Dialogs.h"
#include "store/ProtocolFile.h"
#include "store/RuleTables.h"
#include "store/TDM.h"
#include "store/TableStream.h"

using namespace store;

namespace {

// Applies to each seed stream and table test, while the cipher test runs a tenth of it (300),
// since each of its rounds rewrites a file on disk.
constexpr int kMutationsPerSeed = 3000;

// Takes its own copy of the text and applies one to four edits in a row, so a later edit works on
// what the earlier ones left, which may already be empty. All choices come from the caller's
// generator, so its fixed seed decides the whole run.
std::string Mutate(std::string s, std::mt19937& rng) {
    // Gives an index below n. Zero is handled apart because n - 1 would wrap around to the largest
    // size.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
        switch (pick(5)) {
            case 0:  // flip a byte
                // The mask is 1 to 255, never 0, so the byte is sure to change.
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + pick(255));
                break;
            case 1: {  // an extreme 32- or 16-bit number where a length or count may be
                static const std::uint32_t values[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100,
                                                       0xFFFF,     0,          1,          0x10000};
                const std::uint32_t v = values[pick(std::size(values))];
                const std::size_t at = pick(s.size());
                // Low byte first, so 0x100 is written as 00 01 00 00. Near the end only the bytes
                // that fit are written, and on an empty string the loop does nothing; the length
                // stays the same.
                for (int i = 0; i < 4 && at + i < s.size(); ++i) s[at + i] = static_cast<char>(v >> (8 * i));
                break;
            }
            case 2:  // cut off
                s.resize(pick(s.size() + 1));
                break;
            case 3:  // insert noise
                s.insert(pick(s.size() + 1), std::string(1 + pick(8), static_cast<char>(pick(256))));
                break;
            default:  // drop a piece
                if (!s.empty()) {
                    const std::size_t at = pick(s.size());
                    // The count may run past the end; erase then removes just what is there.
                    s.erase(at, 1 + pick(16));
                }
        }
    }
    return s;
}

// Three undamaged streams: IP rules, application rules and a hand-built one. The cipher test takes
// element 0, so the IP rules must stay first.
std::vector<std::string> TableSeeds() {
    TdxMemData ip;
    DefineIPRuleFields(ip);
    ip.BeforePost = SetOrderID;
    ip.Open();
    for (int i = 0; i < 3; ++i) {
        ip.Append();
        ip.FieldByName("Name").SetAsString("规则 " + std::to_string(i));
        ip.FieldByName("RemoteIP").SetAsString("192.168.0." + std::to_string(i));
        ip.FieldByName("ProtocolOnIP").SetAsInteger(i == 0 ? 6 : 17);
        ip.FieldByName("Use").SetAsInteger(1);
        ip.FieldByName("High").SetAsBoolean(i % 2);
        ip.Post();
    }
    TdxMemData app;
    DefineAppRuleFields(app);
    app.Open();
    app.Append();
    app.FieldByName("cAppModuleName").SetAsString("/usr/bin/浏览器");
    app.FieldByName("cDesc").SetAsString("说明\r\n两行");
    app.FieldByName("mTCPConnectPortList").SetAsString("80\r\n443");
    app.FieldByName("nTCPConnectPortStart").SetAsInteger(65535);
    app.Post();
    testing_store::StreamBuilder legacy;
    // This stream has no "Ver" at its start, and its word values carry no presence byte.
    legacy.Count(2).Desc(41, ftString, "cAppName").Desc(2, ftWord, "nActionWhenAccessNet");
    legacy.Str("old").Int(1, 2).Str("older").Int(2, 2);
    return {WriteTableStream(ip), WriteTableStream(app), legacy.Bytes()};
}

// The table is reused from call to call, so each read also has to replace what the last stream
// left. Only TableStreamError is accepted; another exception escapes and fails the test.
void CheckTableReader(TdxMemData& table, const std::string& stream) {
    try {
        ReadTableStream(table, stream);
    } catch (const TableStreamError&) {}
    ASSERT_TRUE(table.Active());
    // A damaged count must not produce more records than the stream has bytes.
    ASSERT_LE(static_cast<std::size_t>(table.RecordCount()), stream.size());
    // Whatever was kept is a valid table: it writes and reads back unchanged.
    const std::string written = WriteTableStream(table);
    TdxMemData again;
    for (std::size_t i = 0; i < table.FieldCount(); ++i)
        again.AddField(table.Fields(i).FieldName(), table.Fields(i).DataType(), table.Fields(i).Size());
    // The sort field must match as well, or the records could come back in another order and the
    // bytes would differ.
    again.SetSortedField(table.SortedField());
    ReadTableStream(again, written);
    ASSERT_EQ(WriteTableStream(again), written);
}

TEST(ReaderCorpus, DamagedTableStreams) {
    std::mt19937 rng(20261213);
    TdxMemData ip, app;
    DefineIPRuleFields(ip);
    DefineAppRuleFields(app);
    for (const std::string& seed : TableSeeds()) {
        for (int i = 0; i < kMutationsPerSeed; ++i) {
            const std::string damaged = Mutate(seed, rng);
            CheckTableReader(ip, damaged);
            CheckTableReader(app, damaged);
            // An ASSERT inside CheckTableReader leaves only that function, so the loop has to stop
            // itself.
            if (HasFatalFailure()) return;
        }
    }
}

TEST(ReaderCorpus, DamagedProtocolTexts) {
    // Even before damage the text has a blank line and a last row with two of its three values.
    const std::string seed =
        platform::Utf8ToGbk("cProtocol\tcName\tnType\r\n6-21-0\tFTP\t1\r\n6-80-0\t超文本\t1\r\n\r\n6-443-0\tHTTPS\r\n");
    std::mt19937 rng(7);
    TdxMemData t;
    DefineProtocolFields(t);
    for (int i = 0; i < kMutationsPerSeed; ++i) {
        const std::string damaged = Mutate(seed, rng);
        t.Close();
        try {
            ReadProtocolText(t, damaged);
        } catch (const EDatabaseError&) {
        } catch (const platform::EncodingError&) {}
        // A row that fails halfway must not leave the table in the middle of an insert.
        ASSERT_NE(t.State(), TDataSetState::dsInsert);
        // Text of n bytes has at most n line breaks and so n + 1 lines; empty text may still count
        // as one.
        ASSERT_LE(static_cast<std::size_t>(t.RecordCount()), damaged.size() + 1);
    }
}

TEST(ReaderCorpus, DamagedRuleFilesThroughTheCipher) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pavise-corpus-" + std::to_string(::getpid()));
    fs::create_directories(dir / "rules");
    int errors = 0;
    DialogHooks().ShowError = [&](const std::string&) { ++errors; };
    {
        // The inner block ends the module's life before the hooks are reset and its folder is
        // removed.
        TDM dm(dir);
        const std::string seed = TableSeeds()[0];
        std::mt19937 rng(99);
        for (int i = 0; i < kMutationsPerSeed / 10; ++i) {
            // Damage before or after enciphering: both reach the reader as garbage.
            std::string file = EncipherBytes(*dm.RuleCipher, i % 2 ? Mutate(seed, rng) : seed);
            if (i % 2 == 0) file = Mutate(file, rng);
            std::ofstream(dm.IPRulePath, std::ios::binary) << file;
            try {
                dm.OpenIPRules();
            } catch (const TableStreamError&) {}
            ASSERT_TRUE(dm.tblIPRules.Active());
        }
    }
    // The hook refers to the local counter, so it must not outlive this function.
    DialogHooks() = {};
    fs::remove_all(dir);
}

}  // namespace
