/*
 * Checks how TAppAccess turns the application rules into decisions, and how it records a user's
 * answer as a rule. The tests work on a real data module in a temporary folder: they put rules
 * straight into tblAppRules or through RecordAppRule, ask with questions built by MakeRequest, and
 * compare DecideAppRequest with RulesAnswer. One test watches the lock during the look-up, another
 * reloads the rule file from disk. The last one walks through random edits and questions and
 * requires the compiled waldr::AppTable to agree with the live rules after each change.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "app/AppAccess.h"
#include "resources/StringTable.h"

namespace {

namespace fs = std::filesystem;
using pavise::TAnswer;
using pavise::TAppAccess;
using pavise::TAppQuestion;
using pavise::TModuleInfor;

constexpr bool kAllow = true;
constexpr bool kDeny = false;

// One row of tblAppRules in short form. As the tests expect them, action 0 applies the conditions,
// 1 asks the user and 2 denies; portType 0 takes any port, 1 the range and 2 the list. When the
// conditions do not hold, notMatch 0 answers with a refusal, 1 asks and 2 denies. A default Rule
// permits no operation.
struct Rule {
    std::string path = "/usr/bin/sleep";
    int action = 0;
    bool connect = false, listen = false, udpSend = false, udpReceive = false;
    int portType = 0, portStart = 0, portEnd = 0;
    std::string portList = {};
    int notMatch = 1;
};

// A question as the event channel hands it over, about the program at `path`.
TAppQuestion MakeRequest(const std::string& path, std::uint32_t operation, std::uint16_t port) {
    TAppQuestion r;
    r.Record.Slot = 7;
    r.Record.Operation = operation;
    r.Record.ProcessId = 4242;
    r.Record.Port = port;
    r.Record.Verdict = 0x12345678;
    // The path is carried by Identity alone, so resetting Identity is enough to make the question
    // one about an unknown program.
    r.Identity = identity::ProcessIdentity{.pid = 4242, .uid = 1000, .path = path};
    return r;
}

// A program folder of our own with an empty application rule file.
class AppAccessFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "pavise-access-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        fs::create_directories(dir / "rules");
        dm = std::make_unique<store::TDM>(dir);
        // SaveAppRules writes nothing and returns false while its file does not exist, so an empty
        // file is made first. Its path is known only once the data module has been built.
        std::ofstream(dm->AppRulePath).close();
        ASSERT_TRUE(dm->SaveAppRules());
        access = std::make_unique<TAppAccess>(*dm, lock, moduleInfor);
    }
    void TearDown() override {
        // access was built on *dm and must go before it. The folder is removed last, when nothing
        // that uses it is left.
        access.reset();
        dm.reset();
        fs::remove_all(dir);
    }
    // Posts the rule in memory only: it neither saves the file nor calls anything on access.
    // TheDaemonsTableAlwaysDecidesAsTheRules depends on this, since there a plain table edit has
    // to reach the compiled table.
    void AddRule(const Rule& r) {
        auto& t = dm->tblAppRules;
        t.Append();
        t.FieldByName("cAppModuleName").SetAsString(r.path);
        t.FieldByName("nActionWhenAccessNet").SetAsInteger(r.action);
        t.FieldByName("bTCPConnect").SetAsBoolean(r.connect);
        t.FieldByName("bTCPListen").SetAsBoolean(r.listen);
        t.FieldByName("bUDPSend").SetAsBoolean(r.udpSend);
        t.FieldByName("bUDPReceive").SetAsBoolean(r.udpReceive);
        t.FieldByName("nTCPConnectPortType").SetAsInteger(r.portType);
        t.FieldByName("nTCPConnectPortStart").SetAsInteger(r.portStart);
        t.FieldByName("nTCPConnectPortEnd").SetAsInteger(r.portEnd);
        t.FieldByName("mTCPConnectPortList").SetAsString(r.portList);
        t.FieldByName("nActionWhenNotMatch").SetAsInteger(r.notMatch);
        t.Post();
    }
    // Reopening leaves the table empty, because Open by itself loads no file. The rule file on
    // disk keeps its contents.
    void ClearRules() {
        auto& t = dm->tblAppRules;
        t.Close();
        t.Open();
    }

    fs::path dir;
    // The fixture's own mutex, not the global AppRulesLock, handed to access so that a test can
    // probe it from a second thread.
    std::recursive_mutex lock;
    TModuleInfor moduleInfor{pavise::SystemKind::Nt5};
    std::unique_ptr<store::TDM> dm;
    std::unique_ptr<TAppAccess> access;
};

// A line matches by its number, not by its text: 80 is found in "080" and between blanks, but not
// inside 8080 or 1080. 65616 is 65536 + 80 and must not wrap round to 80. Empty lists and blank
// lines must not count as port 0.
TEST_F(AppAccessFixture, PortListLinesAreMatchedAsWholeNumbers) {
    struct Case {
        const char* list;
        std::uint16_t port;
        bool holds;
    } cases[] = {
        {"80\r\n8080", 80, true}, {"80\r\n8080", 8080, true}, {"80\r\n8080", 81, false}, {"8080", 80, false},
        {"8080", 0, false},       {"1080", 80, false},        {"  80\r\n\t", 80, true},  {"", 0, false},
        {"443", 44, false},       {"21\r\n22\r\n", 22, true}, {"22\n80", 80, true},      {"080", 80, true},
        {"80x", 80, false},       {"65616", 80, false},       {"\r\n\r\n", 0, false},
    };
    for (const auto& c : cases) {
        // All cases use the same path, so a rule left from the case before could answer in place
        // of the new one.
        ClearRules();
        AddRule(Rule{.connect = true, .portType = 2, .portList = c.list, .notMatch = 2});
        const TAppQuestion q = MakeRequest("/usr/bin/sleep", waldr::kOpTcpConnect, c.port);
        EXPECT_EQ(access->DecideAppRequest(q).allowed, c.holds) << c.list << " " << c.port;
    }
}

// Each row sets up one rule, asks one question about /usr/bin/sleep and gives the expected result
// together with the allowed flag. The two are separate: a rule with notMatch 0 yields
// kDecisionAnswered and still refuses.
TEST_F(AppAccessFixture, RulesDecideByTheirConditions) {
    const int ask = pavise::kDecisionAskUser, answered = pavise::kDecisionAnswered, denied = pavise::kDecisionDenied;
    // Both ends belong to the range: 1000 and 2000 are allowed, while 999 and 2001 fall through to
    // notMatch, which is 1 here and so asks the user.
    Rule range{.action = 0, .connect = true, .portType = 1, .portStart = 1000, .portEnd = 2000};
    Rule list{.action = 0, .connect = true, .portType = 2, .portList = "80\r\n8080"};
    Rule list8080{.action = 0, .connect = true, .portType = 2, .portList = "8080"};
    // The range holds port 1 only, yet listening on 8080 is allowed, which shows that the port
    // condition is left out for that operation.
    Rule listenOnly{.action = 0, .listen = true, .portType = 1, .portStart = 1, .portEnd = 1};
    Rule udp{.action = 0, .udpSend = true, .notMatch = 2};
    struct Case {
        Rule rule;
        std::uint32_t op;
        std::uint16_t port;
        int result;
        bool allowed;
    } cases[] = {
        {Rule{.connect = true}, waldr::kOpTcpConnect, 80, answered, kAllow},
        {range, waldr::kOpTcpConnect, 1000, answered, kAllow},
        {range, waldr::kOpTcpConnect, 2000, answered, kAllow},
        {range, waldr::kOpTcpConnect, 999, ask, kDeny},
        {range, waldr::kOpTcpConnect, 2001, ask, kDeny},
        {range, waldr::kOpTcpSend, 999, ask, kDeny},  // TCP send is judged as a connect
        {range, waldr::kOpTcpSend, 1500, answered, kAllow},
        {list, waldr::kOpTcpConnect, 80, answered, kAllow},
        {list, waldr::kOpTcpConnect, 8080, answered, kAllow},
        {list, waldr::kOpTcpConnect, 81, ask, kDeny},
        {list8080, waldr::kOpTcpConnect, 80, ask, kDeny},
        {list8080, waldr::kOpTcpConnect, 8080, answered, kAllow},
        {listenOnly, waldr::kOpTcpListen, 8080, answered, kAllow},  // listening ignores ports
        {listenOnly, waldr::kOpTcpConnect, 1, ask, kDeny},
        {udp, waldr::kOpUdpSend, 53, answered, kAllow},
        {udp, waldr::kOpUdpReceive, 53, denied, kDeny},
        {Rule{.udpReceive = true, .notMatch = 0}, waldr::kOpUdpSend, 53, answered, kDeny},
        {Rule{.connect = true, .notMatch = 2}, 5, 80, denied, kDeny},  // unknown operation
        {Rule{.connect = true, .portType = 9}, waldr::kOpTcpConnect, 80, ask, kDeny},
        {Rule{.action = 1, .connect = true}, waldr::kOpTcpConnect, 80, ask, kDeny},
        {Rule{.action = 2, .connect = true}, waldr::kOpTcpConnect, 80, denied, kDeny},
        {Rule{.action = 7, .connect = true}, waldr::kOpTcpConnect, 80, ask, kDeny},
        // Names differing in letter case are different files here.
        {Rule{.path = "/USR/BIN/SLEEP", .connect = true}, waldr::kOpTcpConnect, 80, ask, kDeny},
        {Rule{.path = "/usr/bin/Sleep", .action = 2}, waldr::kOpTcpConnect, 80, ask, kDeny},
        {Rule{.path = "/usr/bin/sleep.bak", .connect = true}, waldr::kOpTcpConnect, 80, ask, kDeny},
        {Rule{.path = "/usr/bin/slee", .connect = true}, waldr::kOpTcpConnect, 80, ask, kDeny},
    };
    // Names the failing case in the messages, counted from 0 in the order of the table above.
    int row = 0;
    for (const auto& c : cases) {
        ClearRules();
        AddRule(c.rule);
        const TAppQuestion request = MakeRequest("/usr/bin/sleep", c.op, c.port);
        const waldr::AppDecision decision = access->DecideAppRequest(request);
        EXPECT_EQ(decision.result, c.result) << "row " << row;
        EXPECT_EQ(decision.allowed, c.allowed) << "row " << row;
        // RulesAnswer has no value when the user must be asked. Otherwise it follows the allowed
        // flag, so an answered refusal and an outright denial both become Deny.
        const std::optional<TAnswer> expected =
            c.result == ask ? std::nullopt : std::optional(c.allowed ? TAnswer::Allow : TAnswer::Deny);
        EXPECT_EQ(access->RulesAnswer(request), expected) << "row " << row;
        ++row;
    }
}

// A request whose program is unknown is refused whatever the rules say: an
// allow-everything rule for every path cannot let it through.
TEST_F(AppAccessFixture, ProgramWithoutRuleIsAskedAndUnknownProgramDenied) {
    const TAppQuestion request = MakeRequest("/usr/bin/sleep", waldr::kOpTcpConnect, 80);
    EXPECT_EQ(access->RulesAnswer(request), std::nullopt);

    // A missing identity mistaken for an empty path would find this first rule and be allowed. The
    // second rule shows that the known program still gets its answer with the odd rule present.
    AddRule(Rule{.path = "", .connect = true});
    AddRule(Rule{.connect = true});
    TAppQuestion unknown = MakeRequest("/usr/bin/sleep", waldr::kOpTcpConnect, 80);
    unknown.Identity.reset();
    EXPECT_EQ(access->DecideAppRequest(unknown).result, pavise::kDecisionDenied);
    EXPECT_FALSE(access->DecideAppRequest(unknown).allowed);
    EXPECT_EQ(access->RulesAnswer(unknown), TAnswer::Deny);
    const TAppQuestion known = MakeRequest("/usr/bin/sleep", waldr::kOpTcpConnect, 80);
    EXPECT_EQ(access->DecideAppRequest(known).result, pavise::kDecisionAnswered);
    EXPECT_EQ(access->RulesAnswer(known), TAnswer::Allow);
}

// The look-up of the rule (its cursor moves) happens while the lock is held:
// another thread cannot take it then.
TEST_F(AppAccessFixture, DecisionHoldsTheRulesLock) {
    AddRule(Rule{.path = "/usr/bin/other"});
    AddRule(Rule{.connect = true});
    // Starting on the rule of the other program forces the look-up to move the cursor, and so to
    // fire AfterScroll, before it reaches the wanted rule.
    dm->tblAppRules.First();
    int moves = 0, heldByOthers = 0;
    dm->tblAppRules.AfterScroll = [&](store::TdxMemData&) {
        ++moves;
        // The probe needs a thread of its own: the mutex is recursive, so try_lock on the deciding
        // thread would succeed even while the lock is held.
        std::thread other([&] {
            if (lock.try_lock())
                lock.unlock();
            else
                ++heldByOthers;
        });
        // Joining inside the handler lets the counters go without a lock and makes the probe
        // finish before the look-up continues.
        other.join();
    };
    const TAppQuestion r = MakeRequest("/usr/bin/sleep", waldr::kOpTcpConnect, 80);
    EXPECT_EQ(access->DecideAppRequest(r).result, pavise::kDecisionAnswered);
    // The handler captures locals of this test by reference and must not stay on the table after
    // them.
    dm->tblAppRules.AfterScroll = nullptr;
    // Without this check the next comparison would also pass if the cursor had never moved, as 0
    // equals 0.
    EXPECT_GT(moves, 0);
    EXPECT_EQ(heldByOthers, moves);
    EXPECT_TRUE(lock.try_lock()) << "released after the decision";
    lock.unlock();
}

TEST_F(AppAccessFixture, RecordedRuleHasTheDocumentedFieldsAndIsSaved) {
    TModuleInfor info(pavise::SystemKind::Nt5);
    info.Path = "/usr/bin/sleep";
    // Reads the values of the real program on the test machine, so /usr/bin/sleep must exist there
    // and be reported under the name coreutils.
    ASSERT_TRUE(info.ReadVersionInfo(info.Path));
    dm->OpenAppRulesEdit();
    int unticked = 0;
    access->RecordAppRule(TAnswer::Allow, info, [&] { ++unticked; });
    EXPECT_EQ(unticked, 1);
    EXPECT_EQ(dm->tblAppRulesEdit.RecordCount(), 1);  // the idle editor table was reopened

    // A second data module on the same folder sees only what reached the disk, so this proves that
    // recording also saved the rule.
    store::TDM reloaded(dir);
    auto& t = reloaded.tblAppRules;
    ASSERT_EQ(t.RecordCount(), 1);
    // Locate also places the cursor on the rule it finds; the field checks below read that record.
    ASSERT_TRUE(t.Locate("cAppModuleName", "/usr/bin/sleep", store::loCaseInsensitive));
    EXPECT_EQ(t.FieldByName("nActionWhenAccessNet").AsInteger(), 0);
    EXPECT_EQ(t.FieldByName("cAppName").AsString(), "coreutils");
    EXPECT_EQ(t.FieldByName("cAppDesc").AsString(), std::string(info.VersionValue(TModuleInfor::vkFileDescription)));
    EXPECT_EQ(t.FieldByName("cAppVer").AsString(),
              std::string(info.VersionValue(TModuleInfor::vkProductVersion)).substr(0, 10));
    for (const char* f : {"bTCPConnect", "bTCPListen", "bUDPSend", "bUDPReceive"})
        EXPECT_TRUE(t.FieldByName(f).AsBoolean()) << f;
    // A recorded Allow ticks all four operations, sets no port condition and asks the user if the
    // rule ever fails to match.
    EXPECT_EQ(t.FieldByName("nTCPConnectPortType").AsInteger(), 0);
    EXPECT_EQ(t.FieldByName("mTCPConnectPortList").AsString(), "");
    EXPECT_EQ(t.FieldByName("nActionWhenNotMatch").AsInteger(), 1);
}

// Only the rule of that very path is overwritten: one whose name differs in
// letter case belongs to another file and keeps its answer.
TEST_F(AppAccessFixture, RecordingOverwritesTheProgramsRule) {
    AddRule(Rule{.path = "/USR/BIN/SLEEP", .action = 0, .connect = true});
    // Starts with a port list and action 1, so the checks below can tell a full overwrite from one
    // that changes the action alone.
    AddRule(Rule{.path = "/usr/bin/sleep", .action = 1, .portType = 2, .portList = "25"});
    AddRule(Rule{.path = "/usr/bin/other", .action = 0});
    TModuleInfor info(pavise::SystemKind::Nt5);
    info.Path = "/usr/bin/sleep";  // no version values read: the fall-backs apply
    access->RecordAppRule(TAnswer::Deny, info, {});
    auto& t = dm->tblAppRules;
    // Still three rules: the answer replaced the existing rule and added none.
    EXPECT_EQ(t.RecordCount(), 3);
    // FindAppRule leaves the cursor on the rule it finds, and the reads from t below depend on
    // that.
    ASSERT_TRUE(access->FindAppRule("/usr/bin/sleep"));
    EXPECT_EQ(t.FieldByName("cAppModuleName").AsString(), "/usr/bin/sleep");
    EXPECT_EQ(t.FieldByName("nActionWhenAccessNet").AsInteger(), 2);
    EXPECT_FALSE(t.FieldByName("bTCPConnect").AsBoolean());
    // With no version values the description falls back to the file name, the version to a string
    // resource and the program name to empty text.
    EXPECT_EQ(t.FieldByName("cAppDesc").AsString(), "sleep");
    EXPECT_EQ(t.FieldByName("cAppVer").AsString(), LoadStr(10004));
    EXPECT_EQ(t.FieldByName("cAppName").AsString(), "");
    EXPECT_EQ(t.FieldByName("mTCPConnectPortList").AsString(), "");

    const TAppQuestion request = MakeRequest("/usr/bin/sleep", waldr::kOpTcpConnect, 80);
    EXPECT_EQ(access->DecideAppRequest(request).result, pavise::kDecisionDenied);
    const TAppQuestion upper = MakeRequest("/USR/BIN/SLEEP", waldr::kOpTcpConnect, 80);
    EXPECT_EQ(access->DecideAppRequest(upper).result, pavise::kDecisionAnswered);
    EXPECT_EQ(access->RulesAnswer(upper), TAnswer::Allow);
}

// A path no rule can hold (a character GBK lacks, longer than the field) gets
// no rule, neither cut nor half made: the answer holds for the rest of the run,
// so the program is answered and not asked again.
TEST_F(AppAccessFixture, PathsNoRuleCanHoldKeepTheirAnswerForTheRun) {
    const struct {
        const char* what;
        fs::path folder;
        bool permit;
    } cases[] = {
        {"no GBK form", dir / "\xF0\x9F\x94\xA5", true},
        {"longer than the field", dir / std::string(220, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path program = c.folder / "sleep";
        const TAppQuestion asked = MakeRequest(program.string(), waldr::kOpTcpConnect, 80);
        EXPECT_EQ(access->DecideAppRequest(asked).result, pavise::kDecisionAskUser);

        TModuleInfor info(pavise::SystemKind::Nt5);
        info.Path = program.string();
        int unticked = 0;
        // The false result says that no rule was made. The callback must run all the same, exactly
        // once.
        EXPECT_FALSE(access->RecordAppRule(c.permit ? TAnswer::Allow : TAnswer::Deny, info, [&] { ++unticked; }));
        EXPECT_EQ(unticked, 1);
        // Back in browse state with no records: no half-filled record is left waiting to be
        // posted.
        EXPECT_EQ(dm->tblAppRules.State(), store::TDataSetState::dsBrowse);
        EXPECT_EQ(dm->tblAppRules.RecordCount(), 0);

        const TAppQuestion again = MakeRequest(program.string(), waldr::kOpTcpConnect, 80);
        // A remembered answer shows up just as a rule's would: Allow as answered, Deny as denied.
        EXPECT_EQ(access->DecideAppRequest(again).result,
                  c.permit ? pavise::kDecisionAnswered : pavise::kDecisionDenied);
        EXPECT_EQ(access->RulesAnswer(again), c.permit ? TAnswer::Allow : TAnswer::Deny);
    }
    // Other programs are still asked, and a plain path still gets its rule.
    const TAppQuestion other = MakeRequest("/usr/bin/sleep", waldr::kOpTcpConnect, 80);
    // Remembered answers belong to their own paths, so a program without one is still put to the
    // user.
    EXPECT_EQ(access->DecideAppRequest(other).result, pavise::kDecisionAskUser);
    TModuleInfor plain(pavise::SystemKind::Nt5);
    plain.Path = "/usr/bin/sleep";
    EXPECT_TRUE(access->RecordAppRule(TAnswer::Allow, plain, {}));
    EXPECT_EQ(dm->tblAppRules.RecordCount(), 1);
    EXPECT_EQ(access->DecideAppRequest(other).result, pavise::kDecisionAnswered);
}

// The daemon decides by the table the program compiles whenever its rules
// change, received as bytes: whatever the edits, it must decide every
// question exactly as the program's rules do now. Paths in GBK's range, long
// paths and port lists included.
TEST_F(AppAccessFixture, TheDaemonsTableAlwaysDecidesAsTheRules) {
    std::optional<waldr::AppTable> daemon;
    // Stands in for sending the table to the daemon: compile, encode to bytes, decode again. An
    // ASSERT in here leaves only the lambda, not the test. If nothing is compiled, the previous
    // table stays in use and the comparisons below would show any difference.
    access->OnRulesChanged = [&] {
        const auto compiled = access->CompileAppTable();
        if (!compiled) return;
        const auto bytes = compiled->Encode();
        ASSERT_TRUE(bytes);
        std::string error;
        daemon = waldr::AppTable::Decode(*bytes, error);
        ASSERT_TRUE(daemon) << error;
    };
    access->OnRulesChanged();  // what the program loads at its start
    // A fixed seed repeats the same walk on each run, so a reported step number can be reached
    // again.
    std::mt19937 random(20270105);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // The first and last paths differ only in letter case and must stay separate programs. The
    // others bring in Chinese characters and a long name that still fits the field.
    const std::vector<std::string> paths = {"/usr/bin/a", "/usr/bin/b", "/opt/网络工具/浏览器",
                                            "/home/用户/" + std::string(200, 'x'), "/usr/bin/A"};
    const std::uint32_t ops[] = {waldr::kOpTcpConnect, waldr::kOpTcpListen,  waldr::kOpTcpSend,
                                 waldr::kOpUdpSend,    waldr::kOpUdpReceive, 7};
    // Chosen around the ranges that randomRule builds, which start at 0 or 80 and end at 443 or
    // 65535: 80 and 443 lie on the edges, 22 and 8080 outside the narrow range.
    const std::uint16_t ports[] = {0, 22, 80, 443, 8080, 65535};
    const char* lists[] = {"22\r\n8080", "80", "080\r\n443", "", "65535\r\n0", "1\r\n2\r\n3\r\n4\r\n5"};
    // action and portType run up to 3, one past the values with a meaning of their own, so both
    // sides must also treat unknown settings alike.
    auto randomRule = [&] {
        return Rule{.path = paths[pick(5)],
                    .action = pick(4),
                    .connect = pick(2) == 1,
                    .listen = pick(2) == 1,
                    .udpSend = pick(2) == 1,
                    .udpReceive = pick(2) == 1,
                    .portType = pick(4),
                    .portStart = pick(2) ? 80 : 0,
                    .portEnd = pick(2) ? 443 : 65535,
                    .portList = lists[pick(6)],
                    .notMatch = pick(3)};
    };
    auto& t = dm->tblAppRules;
    int decided = 0;
    // Mostly questions, with a change of some kind every eighth step or so.
    for (int step = 0; step < 4000; ++step) {
        // Five of the 40 values change the rules and the other 35 ask a question, so about 3500 of
        // the 4000 steps compare the two sides.
        switch (pick(40)) {
            case 0: AddRule(randomRule()); break;
            case 1:
                if (!t.IsEmpty()) {
                    // Moves on from wherever earlier steps left the cursor, so the edit does not
                    // always hit the same rule.
                    t.MoveBy(pick(t.RecordCount()));
                    t.Edit();
                    t.FieldByName("nActionWhenAccessNet").SetAsInteger(pick(4));
                    t.FieldByName("bTCPConnect").SetAsBoolean(pick(2) == 1);
                    t.FieldByName("nTCPConnectPortType").SetAsInteger(pick(4));
                    t.FieldByName("mTCPConnectPortList").SetAsString(lists[pick(6)]);
                    t.Post();
                }
                break;
            case 2:
                if (!t.IsEmpty()) t.Delete();
                break;
            case 3:
                // Emptying everything is kept rare, about one step in 400, so that rules can pile
                // up between two clearings.
                if (pick(10) == 0) ClearRules();
                break;
            case 4: {
                TModuleInfor info(pavise::SystemKind::Nt5);
                // A path no rule can hold is kept for the run, in the table too.
                info.Path = pick(4) ? paths[pick(5)] : "/opt/" + std::string(400, 'y');
                access->RecordAppRule(pick(2) == 1 ? TAnswer::Allow : TAnswer::Deny, info, {});
                break;
            }
            default: {
                const std::string& path = paths[pick(5)];
                const TAppQuestion q = MakeRequest(path, ops[pick(6)], ports[pick(6)]);
                const waldr::AppDecision program = access->DecideAppRequest(q);
                ASSERT_TRUE(daemon) << "no table was compiled before the first question";
                const waldr::AppDecision d = daemon->Decide(path, q.Record.Operation.get(), q.Record.Port.get());
                // Compares whether the user is needed and what is allowed, not the result codes:
                // an answered refusal and a denial come to the same thing for the program.
                ASSERT_EQ(d.NeedsUser(), program.NeedsUser()) << "step " << step;
                ASSERT_EQ(d.allowed, program.allowed) << "step " << step;
                decided += !d.NeedsUser();
            }
        }
    }
    // Two sides that always asked the user would agree trivially, so a fair number of questions
    // must have been settled by rules or remembered answers.
    EXPECT_GT(decided, 500) << "the rules hardly ever decided: the walk proves little";
}

}  // namespace
