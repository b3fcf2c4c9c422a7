// Per-program control that outlives the program answering: the daemon
// decides by the application table it was given, kept across its restarts,
// and what the table leaves to a person follows the fail mode while nobody
// answers. Played with pavisectl answer, the program's channel without
// windows, over a program folder of the test's.
#include <signal.h>

#include <fstream>

#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

class ApplicationTable : public WaldrNetwork, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        state_ = dir_ / "state";
        RestartDaemon();
        // The same program under another path has no rule.
        unruled_ = dir_ / "other_probe";
        fs::copy_file(TestProgram("tcp_probe"), unruled_);
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8090", "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8090));
        folder_ = ProgramFolder();
    }
    bool FailOpen() const { return std::string(GetParam()) == "open"; }
    void RestartDaemon() {
        if (daemon_) daemon_->Stop();
        StartDaemon(GetParam(), {"--state-dir", state_.string()});
    }

    // A program folder whose only rule denies tcp_probe everything.
    fs::path ProgramFolder() {
        return RuleFolder("probe\t" + fs::canonical(TestProgram("tcp_probe")).string() +
                          "\tprobe\t1.0\t0\t\t0\t0\t0\t0\t0\t0\t0\t\t\t2\t2\n");
    }
    // pavisectl answer over the folder, allowing what no rule settles.
    pavise::harness::Process& StartAnswering() {
        auto& answer = net_->Spawn(
            "", {Program("pavisectl"), "answer", "--dir", folder_.string(), "--device", socket_, "--unknown", "allow"});
        EXPECT_TRUE(answer.WaitForOutput("answering")) << answer.Output();
        return answer;
    }
    int ConnectAs(const fs::path& program) {
        return net_
            ->Exec(net_->Workstation(), {program.string(), TestNetwork::kLanAddress, "8090", "--timeout", "1500"})
            .exitCode;
    }
    int Denied() { return ConnectAs(TestProgram("tcp_probe")); }
    int Unruled() { return ConnectAs(unruled_); }

    fs::path state_, folder_, unruled_;
};

// A denying rule holds when its answerer is killed; a program without a rule
// is refused failing closed while nobody answers, passes failing open, and is
// asked once an answerer is back.
TEST_P(ApplicationTable, ADenyingRuleHoldsAfterTheAnswererIsKilled) {
    auto& answer = StartAnswering();
    EXPECT_EQ(Denied(), 1);
    EXPECT_EQ(Unruled(), 0) << "asked and allowed";
    answer.Signal(SIGKILL);
    answer.Wait(Millis(5000));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Denied(), 1) << "try " << i << ": the rule went with its answerer";
    EXPECT_EQ(Unruled() == 0, FailOpen()) << "nobody answers";
    EXPECT_EQ(FailOpen(), daemon_->Output().find("no program answers") == std::string::npos) << daemon_->Output();

    auto& again = StartAnswering();
    EXPECT_EQ(Unruled(), 0);
    EXPECT_TRUE(again.WaitForOutput("verdict=allow (no rule)")) << again.Output();
    EXPECT_EQ(again.Output().find("verdict=deny"), std::string::npos) << "the table's refusal was put to it";
}

// A restarted daemon judges programs by the kept table before any program
// opens it; a damaged kept table is said and ignored, never applied in part.
TEST_P(ApplicationTable, ARestartedDaemonJudgesByTheKeptTable) {
    auto& answer = StartAnswering();
    answer.Signal(SIGTERM);
    EXPECT_EQ(answer.Wait(Millis(5000)), 0);
    RestartDaemon();
    EXPECT_NE(daemon_->Output().find("kept application table (1 rules)"), std::string::npos) << daemon_->Output();
    EXPECT_EQ(Denied(), 1) << "a restarted daemon let the denied program out";
    EXPECT_EQ(Unruled() == 0, FailOpen());
    EXPECT_NE(Ctl({"read-app-table"}).out.find("action=deny"), std::string::npos);

    {
        std::fstream kept(state_ / "apptable", std::ios::in | std::ios::out | std::ios::binary);
        kept.seekp(20);
        kept.put('\x7f');
    }
    RestartDaemon();
    EXPECT_NE(daemon_->Output().find("kept application table is ignored"), std::string::npos) << daemon_->Output();
    EXPECT_EQ(Denied(), 0) << "no table: per-program control is off until a program answers";
}

// The table is refused whole when it does not read: the one in force stays.
TEST_P(ApplicationTable, AMalformedTableIsRefusedAndTheOldOneStays) {
    ASSERT_TRUE(Ctl({"load-app-table", folder_.string()}).Ok());
    const auto bad = Ctl({"CTL_LOAD_APP_TABLE", "--in", "50564154020000000000000000000000"});
    EXPECT_NE(bad.out.find("status=0xC000000D"), std::string::npos) << bad.out;
    // Past the bound the device carries, refused before it reaches the table.
    const auto huge = Ctl({"CTL_LOAD_APP_TABLE", "--in-size", "300000"});
    EXPECT_EQ(huge.out.find("status=0x00000000"), std::string::npos) << huge.out.substr(0, 40);
    EXPECT_EQ(Denied(), 1);
    ASSERT_TRUE(Ctl({"clear-app-table"}).Ok());
    EXPECT_EQ(Denied(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fail, ApplicationTable, ::testing::Values("closed", "open"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace integration
