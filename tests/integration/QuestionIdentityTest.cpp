// The program a question of the real daemon is about: established by the
// daemon as the program acts, whatever its user, and read by the answerer with
// the request.
#include <sys/stat.h>

#include <filesystem>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

class QuestionIdentity : public WaldrNetwork {};

TEST_F(QuestionIdentity, AConnectIsAskedAboutTheProgramThatMadeItWithItsUser) {
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    const std::filesystem::path probe = std::filesystem::canonical(TestProgram("tcp_probe"));
    struct stat file {};
    ASSERT_EQ(::stat(probe.c_str(), &file), 0);
    struct Case {
        std::uint32_t uid;
        bool allow;
    } cases[] = {{0, true}, {65534, false}};
    for (const Case& c : cases) {
        ProgramSide program(socket_, [&](const waldr::AppRequest&) { return c.allow; });
        ASSERT_TRUE(program.Opened());
        // setpriv changes the user and execs the probe under the same pid.
        auto& p =
            net_->Spawn(net_->Workstation(),
                        {"setpriv", "--reuid=" + std::to_string(c.uid), "--regid=" + std::to_string(c.uid),
                         "--clear-groups", probe.string(), TestNetwork::kLanAddress, "8080", "--timeout", "3000"});
        const auto code = p.Wait(Millis(10000));
        ASSERT_TRUE(code.has_value()) << c.uid;
        EXPECT_EQ(*code == 0, c.allow) << c.uid << ": " << p.Output();
        const auto requests = program.Requests();
        const auto identities = program.Identities();
        ASSERT_EQ(requests.size(), 1u) << c.uid;
        ASSERT_TRUE(identities[0].has_value()) << c.uid;
        const identity::ProcessIdentity& who = *identities[0];
        EXPECT_EQ(who.pid, requests[0].ProcessId.get());
        EXPECT_EQ(who.pid, std::uint32_t(p.Pid()));
        EXPECT_EQ(who.uid, c.uid);
        EXPECT_EQ(who.path, probe.string());
        EXPECT_EQ(who.device, file.st_dev);
        EXPECT_EQ(who.inode, file.st_ino);
        EXPECT_NE(who.startTime, 0u);
    }
}

}  // namespace
}  // namespace integration
