#include <gtest/gtest.h>
#include <algorithm>

#include <unistd.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Gbk.h"
#include "resources/StringTable.h"
#include "store/CipherStreams.h"
#include "store/Dialogs.h"
#include "store/RC6.h"
#include "store/TDM.h"
#include "store/TableStream.h"

using namespace store;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so tests that care about the difference check that the
// file exists.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Deciphers the whole file, so the result still has the zero bytes that fill the last block.
std::string Plaintext(const fs::path& p) {
    TRC6 cipher("MORVAL");
    return DecipherBytes(cipher, ReadAll(p));
}

// A program folder with the rule files named in `files` present but empty,
// and the dialogs captured.
class Store : public ::testing::Test {
protected:
    // Must come before Make. The listed files are made empty because the module saves only into a
    // rule file that already exists.
    void Prepare(std::initializer_list<const char*> files) {
        dir_ = fs::temp_directory_path() / ("pavise-tdm-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "rules");
        for (const char* f : files) WriteAll(dir_ / f, "");
        DialogHooks().ShowMessage = [this](const std::string& m) { messages_.push_back(m); };
        DialogHooks().ShowError = [this](const std::string& m) { errors_.push_back(m); };
        // The answer is looked up when the question is asked, so a test can change answer_ between
        // two steps.
        DialogHooks().AskConfirm = [this](const std::string& q) {
            questions_.push_back(q);
            return answer_;
        };
    }
    void TearDown() override {
        // The module goes first, while the hooks and the folder it uses are still there.
        dm_.reset();
        DialogHooks() = {};
        fs::remove_all(dir_);
    }
    // A second call builds the new module before it destroys the old one. References taken from
    // the earlier module are invalid afterwards.
    TDM& Make() {
        dm_ = std::make_unique<TDM>(dir_);
        return *dm_;
    }
    // Appends and posts one rule. If the table's checks reject it, Post throws and the record
    // stays in insert state, and the caller has to cancel it.
    static void AddAppRule(TdxMemData& t, const std::string& path, int type = 0, int start = 0, int end = 0,
                           const std::string& list = {}) {
        t.Append();
        t.FieldByName("mTCPConnectPortList").SetAsString(list);
        t.FieldByName("cAppModuleName").SetAsString(path);
        t.FieldByName("nTCPConnectPortType").SetAsInteger(type);
        t.FieldByName("nTCPConnectPortStart").SetAsInteger(start);
        t.FieldByName("nTCPConnectPortEnd").SetAsInteger(end);
        t.Post();
    }

    fs::path dir_;
    std::unique_ptr<TDM> dm_;
    // Texts passed to the message, error and confirmation dialogs, oldest first. They build up
    // until a test clears them.
    std::vector<std::string> messages_, errors_, questions_;
    int answer_ = kAnswerOk;
};

TEST_F(Store, SavedEmptyRuleFilesHoldOnlyHeaderAndDescriptors) {
    Prepare({"rules/AppRule.dat", "rules/IPRule.dat"});
    TDM& dm = Make();
    // A closed table is not saved, so the IP rules need opening first; the application rules are
    // open already.
    dm.OpenIPRules();
    ASSERT_TRUE(dm.SaveIPRules());
    ASSERT_TRUE(dm.SaveAppRules());
    const std::string ip = Plaintext(dm.IPRulePath);
    const std::string app = Plaintext(dm.AppRulePath);
    // 414 bytes of header and descriptors for IP rules and 382 for application rules, each
    // followed by two zero bytes to reach a multiple of 16.
    EXPECT_EQ(ReadAll(dm.IPRulePath).size(), 416u);
    EXPECT_EQ(ReadAll(dm.AppRulePath).size(), 384u);
    // The character 3 is the byte 0x33, so these are the eleven bytes that StreamBuilder::Ver
    // writes.
    EXPECT_EQ(ip.substr(0, 11), std::string("Ver333333\xFB\x3F", 11));
    EXPECT_EQ(ip.substr(414), std::string(2, '\0'));
    EXPECT_EQ(app.substr(382), std::string(2, '\0'));
    dm.OpenIPRules();
    EXPECT_TRUE(dm.tblIPRules.Active());
    EXPECT_TRUE(dm.tblIPRules.IsEmpty());
}

TEST_F(Store, ChineseDescriptionIsCutToFiftyGbkBytesAndRoundTrips) {
    Prepare({"rules/AppRule.dat"});
    TDM& dm = Make();
    std::string thirty;
    // Thirty characters of two GBK bytes each make 60 bytes, ten more than the field holds.
    for (int i = 0; i < 10; ++i) thirty += "防火墙";
    dm.OpenAppRulesEdit();
    dm.tblAppRulesEdit.Append();
    dm.tblAppRulesEdit.FieldByName("cAppModuleName").SetAsString("/usr/bin/x");
    dm.tblAppRulesEdit.FieldByName("cAppDesc").SetAsString(thirty);
    dm.tblAppRulesEdit.Post();  // saves and reloads the live table
    const std::string plain = Plaintext(dm.AppRulePath);
    // 382 bytes before the records, 68 fixed bytes, 10 of path and 50 of description make 510,
    // rounded up to 512.
    EXPECT_EQ(plain.size(), (382u + 68 + 10 + 50 + 15) / 16 * 16);
    ASSERT_EQ(dm.tblAppRules.RecordCount(), 1);
    // Compared in GBK because the limit counts GBK bytes. At 50 bytes the cut falls between
    // characters, leaving 25 of them.
    EXPECT_EQ(platform::Utf8ToGbk(dm.tblAppRulescAppDesc->AsString()), platform::Utf8ToGbk(thirty).substr(0, 50));
}

TEST_F(Store, PortRangeValidationShowsMessageAndKeepsTheRecordInEdit) {
    Prepare({"rules/AppRule.dat"});
    TDM& dm = Make();
    struct Case {
        int type, start, end;
        const char* list;
        bool accepted;
    } cases[] = {{1, 0, 80, "", false},           {1, 80, 0, "", false},       {1, 9000, 80, "", true},
                 {1, 1, 65535, "", true},         {2, 0, 0, "", true},         {2, 0, 0, "80\r\n443\r\n", true},
                 {2, 0, 0, "80\r\n65536", false}, {2, 0, 0, "0\r\n80", false}, {2, 0, 0, "8 0", false},
                 {0, 0, 0, "70000", true},        {7, 0, 0, "", true}};
    ASSERT_EQ(LoadStr(50001), "端口数值必须在 1 到 65535 之间 ");
    dm.OpenAppRulesEdit();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.start << "-" << c.end << " " << c.list);
        messages_.clear();
        const int before = dm.tblAppRules.RecordCount();
        if (c.accepted) {
            EXPECT_NO_THROW(AddAppRule(dm.tblAppRulesEdit, "/bin/p", c.type, c.start, c.end, c.list));
            EXPECT_TRUE(messages_.empty());
            EXPECT_EQ(dm.tblAppRules.RecordCount(), before + 1);  // saved and reloaded
        } else {
            EXPECT_THROW(AddAppRule(dm.tblAppRulesEdit, "/bin/p", c.type, c.start, c.end, c.list), EAbort);
            EXPECT_EQ(messages_, std::vector<std::string>{LoadStr(50001)});
            EXPECT_EQ(dm.tblAppRulesEdit.State(), TDataSetState::dsInsert);
            EXPECT_EQ(dm.tblAppRules.RecordCount(), before);
            dm.tblAppRulesEdit.Cancel();
        }
    }
}

TEST_F(Store, LeavingAnEditedRuleAsksWhetherToSave) {
    Prepare({"rules/AppRule.dat"});
    TDM& dm = Make();
    dm.OpenAppRulesEdit();
    TdxMemData& t = dm.tblAppRulesEdit;
    AddAppRule(t, "/bin/a");
    AddAppRule(t, "/bin/b");
    // Leaves the first rule in edit state with unsaved changes; the move that follows is what
    // raises the question.
    auto editFirst = [&](int start) {
        t.First();
        t.Edit();
        t.FieldByName("nTCPConnectPortType").SetAsInteger(1);
        t.FieldByName("nTCPConnectPortStart").SetAsInteger(start);
        t.FieldByName("nTCPConnectPortEnd").SetAsInteger(90);
    };
    answer_ = kAnswerOk;
    editFirst(80);
    t.Next();
    EXPECT_EQ(questions_, std::vector<std::string>{LoadStr(30101)});
    dm.tblAppRules.First();
    EXPECT_EQ(dm.tblAppRulesnTCPConnectPortStart->AsInteger(), 80);  // posted and saved

    answer_ = kAnswerCancel;
    editFirst(81);
    t.Next();
    // Goes back to the first rule to see that the refused 81 did not replace the saved 80.
    t.First();
    EXPECT_EQ(t.FieldByName("nTCPConnectPortStart").AsInteger(), 80);  // discarded

    answer_ = kAnswerOk;
    editFirst(0);
    // The answer is to save, but port 0 fails the check, so the move is aborted and the cursor
    // stays on the same record, still being edited.
    EXPECT_THROW(t.Next(), EAbort);
    EXPECT_EQ(t.RecNo(), 1);
    EXPECT_EQ(t.State(), TDataSetState::dsEdit);
    EXPECT_EQ(messages_, std::vector<std::string>{LoadStr(50001)});
    t.Cancel();

    // The earlier questions have to go, or the empty list below would prove nothing.
    questions_.clear();
    t.Next();  // browse state: no question
    EXPECT_TRUE(questions_.empty());
}

TEST_F(Store, DataSourceFollowsWhetherTheEditTableHasRecords) {
    Prepare({"rules/AppRule.dat"});
    TDM& dm = Make();
    dm.OpenAppRulesEdit();
    EXPECT_FALSE(dm.dsAppRulesEdit.Enabled());
    AddAppRule(dm.tblAppRulesEdit, "/bin/a");
    EXPECT_FALSE(dm.dsAppRulesEdit.Enabled());  // only the next scroll enables it
    dm.tblAppRulesEdit.First();
    EXPECT_TRUE(dm.dsAppRulesEdit.Enabled());
    dm.tblAppRulesEdit.Delete();
    EXPECT_FALSE(dm.dsAppRulesEdit.Enabled());
    EXPECT_TRUE(dm.tblAppRules.IsEmpty());  // the delete was saved and reloaded
    // Reads the file again, now without records, so opening alone must leave the source disabled.
    dm.OpenAppRulesEdit();
    EXPECT_FALSE(dm.dsAppRulesEdit.Enabled());
}

TEST_F(Store, MissingRuleFilesAreNeverCreated) {
    Prepare({});
    TDM& dm = Make();
    dm.OpenAppRulesEdit();
    AddAppRule(dm.tblAppRulesEdit, "/bin/a");  // stays in memory only
    EXPECT_EQ(dm.tblAppRulesEdit.RecordCount(), 1);
    EXPECT_TRUE(dm.tblAppRules.IsEmpty());
    // The file is missing and the table has not been opened; the save reports false and creates
    // nothing.
    EXPECT_FALSE(dm.SaveIPRules());
    EXPECT_FALSE(fs::exists(dm.AppRulePath));
    EXPECT_FALSE(fs::exists(dm.IPRulePath));
    // A closed table never overwrites an existing file.
    WriteAll(dm.IPRulePath, "keep");
    EXPECT_FALSE(dm.SaveIPRules());
    EXPECT_EQ(ReadAll(dm.IPRulePath), "keep");
    // Protocol.dat is missing too: reported once, table closed.
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_FALSE(dm.tblProtocol.Active());
}

TEST_F(Store, RestoringDefaultsCopiesTheDefaultRulesIntoIPRuleDat) {
    Prepare({"rules/IPRule.dat", "rules/DftIPRule.dat"});
    TDM& dm = Make();
    dm.OpenDefaultIPRules();
    TdxMemData& d = dm.tblDefaultIPRules;
    // Added out of order, so that finding priority 1 first afterwards shows the table sorts by its
    // key.
    for (int p : {3, 1, 2}) {
        d.Append();
        d.FieldByName("Name").SetAsString("默认 " + std::to_string(p));
        d.FieldByName("EtherType").SetAsInteger(kEtherTypeIPv4);
        d.FieldByName("ProtocolOnIP").SetAsInteger(6);
        d.FieldByName("Priority").SetAsInteger(p);
        d.FieldByName("High").SetAsBoolean(true);
        d.Post();
    }
    ASSERT_TRUE(dm.SaveRuleTable(d, dm.DftIPRulePath));
    dm.OpenIPRules();
    // A rule of the user's own, saved to the file, so that restoring has something to replace.
    dm.tblIPRules.Append();
    dm.tblIPRules.FieldByName("Name").SetAsString("mine");
    dm.tblIPRules.Post();
    dm.SaveIPRules();

    dm.RestoreDefaultIPRules();
    EXPECT_EQ(Plaintext(dm.IPRulePath), Plaintext(dm.DftIPRulePath));
    // The live table is reloaded as part of restoring: it holds the three defaults and "mine" is
    // gone.
    ASSERT_EQ(dm.tblIPRules.RecordCount(), 3);
    EXPECT_EQ(dm.tblIPRulesOrderID->AsString(), "0800-06-0001");
    EXPECT_EQ(dm.tblIPRulesName->AsString(), "默认 1");
}

TEST_F(Store, ProtocolsLoadAtCreationSortedByKey) {
    Prepare({});
    // Has to be written before Make, since the protocols are read while the module is built. The
    // rows stand in reverse key order to show the sorting.
    WriteAll(dir_ / "Protocol.dat",
             platform::Utf8ToGbk("cProtocol\tcName\tnType\r\n6-80-0\tHTTP\t1\r\n6-21-0\t文件\t1\r\n"));
    TDM& dm = Make();
    // The application rule file is missing here as well, and that is not reported as an error.
    EXPECT_TRUE(errors_.empty());
    ASSERT_EQ(dm.tblProtocol.RecordCount(), 2);
    EXPECT_EQ(dm.tblProtocol.FieldByName("cProtocol").AsString(), "6-21-0");
    EXPECT_TRUE(dm.tblProtocol.Locate("cProtocol", "6-80-0", loCaseInsensitive));
}

TEST_F(Store, DamagedRuleFilesReportAnErrorOrLoadEmpty) {
    Prepare({});
    TRC6 otherKey("another key");
    TRC6 key("MORVAL");
    TdxMemData rules;
    DefineAppRuleFields(rules);
    rules.Open();
    rules.Append();
    rules.FieldByName("cAppName").SetAsString("hello");
    rules.Post();
    const std::string stream = WriteTableStream(rules);
    struct Case {
        const char* what;
        std::string file;
        int records;
        bool damaged;
    } cases[] = {
        {"valid", EncipherBytes(key, stream), 1, false},
        {"tail of 7 bytes", EncipherBytes(key, stream) + "1234567", 1, true},
        {"another key", EncipherBytes(otherKey, stream), 0, true},
        {"plain text", std::string(100, 'x'), 0, true},
        {"empty", "", 0, false},
    };
    // The user hears of the damage in the program's language, with the file's name.
    const std::string told = "规则文件 " + (dir_ / "rules/AppRule.dat").string() + " 已经损坏";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(dir_ / "rules/AppRule.dat", c.file);
        errors_.clear();
        TDM& dm = Make();
        EXPECT_EQ(dm.tblAppRules.RecordCount(), c.records);
        EXPECT_TRUE(dm.tblAppRules.Active());
        const bool heard =
            std::any_of(errors_.begin(), errors_.end(), [&](const std::string& e) { return e.starts_with(told); });
        EXPECT_EQ(heard, c.damaged) << testing::PrintToString(errors_);
    }
    // A file far larger than any rule table is refused before it is read.
    fs::resize_file(dir_ / "rules/AppRule.dat", kMaxStoreFileSize + 16);
    errors_.clear();
    TDM& dm = Make();
    EXPECT_EQ(errors_.size(), 2u);  // that and the missing Protocol.dat
    EXPECT_TRUE(dm.tblAppRules.IsEmpty());
}

// A rule file cut short: the first save keeps the old bytes beside it and says
// so once; later saves replace the file as usual.
TEST_F(Store, ASaveKeepsADamagedRuleFileAsideOnce) {
    Prepare({});
    TRC6 key("MORVAL");
    TdxMemData rules;
    DefineAppRuleFields(rules);
    rules.Open();
    for (const char* path : {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c"}) AddAppRule(rules, path);
    const std::string whole = EncipherBytes(key, WriteTableStream(rules));
    const std::string cut = whole.substr(0, whole.size() * 2 / 3);
    WriteAll(dir_ / "rules/AppRule.dat", cut);

    std::vector<std::pair<fs::path, fs::path>> kept;
    TDM& dm = Make();
    EXPECT_FALSE(errors_.empty()) << "the damage is reported when the file is read";
    // Belongs to this module, so it can be set only after the file has been read; the copy is made
    // on saving, not on reading.
    dm.OnDamagedFileKept = [&](const fs::path& file, const fs::path& copy) { kept.emplace_back(file, copy); };
    const int readBeforeDamage = dm.tblAppRules.RecordCount();
    EXPECT_LT(readBeforeDamage, 3);

    ASSERT_TRUE(dm.SaveAppRules());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, dir_ / "rules/AppRule.dat");
    EXPECT_TRUE(kept[0].second.filename().string().starts_with("AppRule.dat.damaged-")) << kept[0].second;
    // The copy holds the cut file byte for byte, including the part that could not be read as
    // records.
    EXPECT_EQ(ReadAll(kept[0].second), cut);
    EXPECT_NE(ReadAll(dir_ / "rules/AppRule.dat"), cut);

    ASSERT_TRUE(dm.SaveAppRules());
    EXPECT_EQ(kept.size(), 1u) << "told once";
    // Counts the copies on disk, so a second one would be noticed even if the callback had stayed
    // silent.
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "rules"))
        copies += e.path().filename().string().find(".damaged-") != std::string::npos;
    EXPECT_EQ(copies, 1u);
    // The saved file reads cleanly again.
    errors_.clear();
    TDM& again = Make();
    EXPECT_TRUE(errors_.size() <= 1u);  // only the missing Protocol.dat
    // The records that could be read from the damaged file have survived the save.
    EXPECT_EQ(again.tblAppRules.RecordCount(), readBeforeDamage);
}

// Every cut of a shipped rule file reads as damaged: at each byte by the
// reader, and at each cipher block boundary through the data module, whose
// next save keeps the cut file aside.
TEST_F(Store, EveryCutOfTheShippedRuleFilesIsDamaged) {
    Prepare({});
    TRC6 key("MORVAL");
    for (const char* name : {"AppRule.dat", "IPRule.dat", "DftIPRule.dat"}) {
        SCOPED_TRACE(name);
        const std::string whole = ReadAll(fs::path(PAVISE_PROGRAM_DIR) / "rules" / name);
        // With fewer than two blocks the loop over block boundaries below would have no cut to
        // try.
        ASSERT_GE(whole.size(), 2 * kRuleFileBlock);
        // Runs from nothing to the full length inclusive, the two ends being the lengths that must
        // not count as damaged.
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            TdxMemData table;
            // AppRule.dat is read into a table with IP rule fields too. Its full length still
            // passes, so fields the table does not have are no sign of damage.
            DefineIPRuleFields(table);
            bool cutShort = false;
            try {
                // Damage shows in two ways: the reader throws, or it returns normally and sets the
                // flag. Both count as a cut.
                ReadTableStream(table, DecipherBytes(key, whole.substr(0, length)), &cutShort);
            } catch (const TableStreamError&) {
                cutShort = true;
            }
            const bool damaged = RuleFileCutShort(length, cutShort);
            // Cut to nothing, a file holds no table: there is nothing to report.
            if (length == 0 || length == whole.size())
                EXPECT_FALSE(damaged) << length;
            else
                EXPECT_TRUE(damaged) << "cut to " << length << " bytes";
        }
        if (std::string_view(name) == "DftIPRule.dat") continue;  // never saved
        const fs::path file = dir_ / "rules" / name;
        const bool app = std::string_view(name) == "AppRule.dat";
        for (std::size_t length = kRuleFileBlock; length < whole.size(); length += kRuleFileBlock) {
            SCOPED_TRACE(length);
            const std::string cut = whole.substr(0, length);
            WriteAll(file, cut);
            errors_.clear();
            TDM& dm = Make();
            std::vector<fs::path> kept;
            dm.OnDamagedFileKept = [&](const fs::path&, const fs::path& copy) { kept.push_back(copy); };
            if (!app) {
                // Damage to the IP rules reaches the caller as an exception; damage to the
                // application rules, read while the module is built, goes to the error dialog
                // instead. That is why the counts below differ.
                EXPECT_ANY_THROW(dm.OpenIPRules());
            }
            EXPECT_EQ(errors_.size(), app ? 2u : 1u);  // and the missing Protocol.dat
            // Saving works for the IP rules even though opening them threw, because the table
            // stays open with what was read.
            ASSERT_TRUE(app ? dm.SaveAppRules() : dm.SaveIPRules());
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(ReadAll(kept[0]), cut);
            // Removed so that copies do not pile up in the folder from one cut to the next.
            fs::remove(kept[0]);
        }
    }
}

// The end mark makes a table whose records fill the last block exactly one
// block longer; such a file reads whole, with every record.
TEST_F(Store, RecordsThatFillTheLastBlockSaveAndReadWhole) {
    Prepare({"rules/AppRule.dat"});
    TDM& dm = Make();
    int records = 0;
    // Adds rules until the stream length is a multiple of the block size, leaving no spare bytes
    // at the end for a mark.
    do {
        AddAppRule(dm.tblAppRules, "/usr/bin/p" + std::to_string(++records));
    } while (WriteTableStream(dm.tblAppRules).size() % kRuleFileBlock != 0);
    ASSERT_TRUE(dm.SaveAppRules());
    // With no room left, the file grows by a whole block. In other tables the mark fits into the
    // filling, as with 414 bytes saved as 416.
    EXPECT_EQ(ReadAll(dm.AppRulePath).size(), WriteTableStream(dm.tblAppRules).size() + kRuleFileBlock);
    errors_.clear();
    TDM& again = Make();
    EXPECT_EQ(errors_.size(), 1u);  // only the missing Protocol.dat
    EXPECT_EQ(again.tblAppRules.RecordCount(), records);
}

TEST_F(Store, ReloadTakesTheApplicationRuleLock) {
    Prepare({"rules/AppRule.dat"});
    TDM& dm = Make();
    // The lock is created for this test alone and removed at its end.
    AppRulesLock = std::make_unique<std::recursive_mutex>();
    bool lockedDuringReload = false;
    dm.tblAppRules.AfterScroll = [&](TdxMemData&) {
        // The mutex is recursive, so the reloading thread could always take it again; only another
        // thread can tell whether it is held. try_lock does not wait, so the join below cannot
        // hang on the lock.
        std::thread other([&] {
            lockedDuringReload = !AppRulesLock->try_lock();
            if (!lockedDuringReload) AppRulesLock->unlock();
        });
        other.join();
    };
    dm.ReloadAppRules();
    EXPECT_TRUE(lockedDuringReload);
    // The handler refers to a local variable, so it is taken off before this function returns and
    // the module is destroyed.
    dm.tblAppRules.AfterScroll = nullptr;
    AppRulesLock.reset();
}

}  // namespace
