// The program a question of the real daemon is about: established by the
// daemon as the program acts, whatever its user, and read by the answerer with
// the request.
#include <sys/stat.h>

#include <filesystem>
#include <map>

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

// What any user may do (`unshare -Urm`, a user and mount namespace of its
// own): bind another program over the path of one the rules allow, and run
// it. Its question names its namespace, not the allowed path, so the rules'
// answer for that path is neither given to it nor taken from it.
TEST_F(QuestionIdentity, AProgramBoundOverAnAllowedPathIsAskedAboutUnderItsNamespace) {
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    // Both programs live in the test's folder (removed with it), which the
    // impostor, running as nobody, can reach whatever folder the build is in.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    const std::filesystem::path impostor = dir_ / "tcp_probe", allowedCopy = dir_ / "allowed" / "tcp_probe";
    std::filesystem::create_directory(allowedCopy.parent_path());
    std::filesystem::permissions(allowedCopy.parent_path(), std::filesystem::perms(0755));
    for (const auto& copy : {impostor, allowedCopy})
        std::filesystem::copy_file(TestProgram("tcp_probe"), copy, std::filesystem::copy_options::overwrite_existing);
    const std::string allowed = allowedCopy.string();

    ProgramSide* side = nullptr;
    ProgramSide program(socket_, [&](const waldr::AppRequest&) -> std::optional<bool> {
        const auto identities = side->Identities();
        return identities.back() && identities.back()->path == allowed;
    });
    side = &program;
    ASSERT_TRUE(program.Opened());
    // The rules allow the real program: the daemon answers it itself.
    ASSERT_TRUE(program.LoadAppTable(AllowingConnects(allowed)));
    const Argv connect{allowed, TestNetwork::kLanAddress, "8080", "--timeout", "3000"};
    Argv asImpostor{"setpriv",
                    "--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    "unshare",
                    "-Urm",
                    "sh",
                    "-c",
                    "mount --bind \"$0\" \"$1\" && exec \"$@\"",
                    impostor.string()};
    asImpostor.insert(asImpostor.end(), connect.begin(), connect.end());
    // The impostor is asked and refused; the program is then allowed by its
    // rule, not handed that refusal; the impostor is asked and refused again,
    // not handed the rule's answer.
    const struct {
        bool impostor;
        bool allowed;
    } runs[] = {{true, false}, {false, true}, {true, false}};
    std::map<std::uint32_t, bool> impostorPids;
    for (const auto& run : runs) {
        auto& p = net_->Spawn(net_->Workstation(), run.impostor ? asImpostor : connect);
        const auto code = p.Wait(Millis(10000));
        ASSERT_TRUE(code.has_value()) << run.impostor;
        EXPECT_EQ(*code == 0, run.allowed) << run.impostor << ": " << p.Output();
        impostorPids[std::uint32_t(p.Pid())] = run.impostor;
    }
    const auto requests = program.Requests();
    const auto identities = program.Identities();
    ASSERT_EQ(requests.size(), 2u) << "the impostor is asked about each time, the program never";
    for (std::size_t i = 0; i < identities.size(); ++i) {
        ASSERT_TRUE(identities[i]) << i;
        ASSERT_TRUE(impostorPids.contains(identities[i]->pid)) << identities[i]->pid;
        EXPECT_EQ(identities[i]->path, impostorPids[identities[i]->pid] ? "namespace:" + allowed : allowed) << i;
    }
    for (const auto& who : identities) EXPECT_EQ(who->path, "namespace:" + allowed);
}

}  // namespace
}  // namespace integration
