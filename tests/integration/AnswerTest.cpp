// pavisectl answer as the program side: real requests of a real program,
// decided by the application rules of a program folder.
#include <csignal>
#include <fstream>

#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

class Answer : public WaldrNetwork {
protected:
    // A program folder whose only rule, when given, lets `path` connect anywhere.
    fs::path ProgramFolder(const std::string& allowedPath) {
        return RuleFolder(
            allowedPath.empty() ? "" : "probe\t" + allowedPath + "\tprobe\t1.0\t0\t\t1\t0\t0\t0\t0\t0\t0\t\t\t1\t0\n");
    }
};

TEST_F(Answer, ConnectsAreDecidedByTheFoldersRulesAndUnknownOnesDenied) {
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8090", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8090));
    const std::string probe = fs::canonical(TestProgram("tcp_probe")).string();
    // A program without a rule is asked and denied by --unknown; one whose
    // rule allows it is answered by the daemon's table, never asked.
    struct Case {
        std::string rulePath;
        int exitCode;
        const char* line;
    } cases[] = {
        {"", 1, "verdict=deny (no rule)"},
        {probe, 0, nullptr},
    };
    for (const auto& c : cases) {
        const fs::path folder = ProgramFolder(c.rulePath);
        auto& answer = net_->Spawn(
            "", {Program("pavisectl"), "answer", "--dir", folder.string(), "--device", socket_, "--unknown", "deny"});
        ASSERT_TRUE(answer.WaitForOutput("answering")) << answer.Output();
        EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8090, 3000), c.exitCode) << c.rulePath;
        if (c.line) {
            EXPECT_TRUE(answer.WaitForOutput("tcp-connect")) << answer.Output();
            const std::string output = answer.Output();
            EXPECT_NE(output.find("uid=0 path=" + probe), std::string::npos) << output;
            EXPECT_NE(output.find(c.line), std::string::npos) << output;
        } else {
            EXPECT_EQ(answer.Output().find("tcp-connect"), std::string::npos) << answer.Output();
        }
        // Stopped, it answers no more; the daemon's table goes on deciding,
        // and a question for a person is refused (the daemon fails closed).
        answer.Signal(SIGTERM);
        EXPECT_EQ(answer.Wait(Millis(5000)), 0);
        EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8090) == 0, c.exitCode == 0);
        ASSERT_TRUE(Ctl({"clear-app-table"}).Ok());
        EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8090), 0) << "control ends with the table";
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace integration
