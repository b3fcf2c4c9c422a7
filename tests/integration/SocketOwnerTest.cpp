// Whom the real daemon asks about a socket: the program that acts on it, at
// the moment it acts. Run with the socket hooks (the probes in the test's
// cgroup) and, with PAVISE_IDENTITY_HOOKS=off, with the /proc walk, which
// cannot follow a socket from one program to another: those cases are the
// hooks' alone.
#include <filesystem>
#include <string>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

constexpr int kPort = 8080;

class SocketOwner : public WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), std::to_string(kPort), "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), kPort));
        probe_ = fs::canonical(TestProgram("owner_probe")).string();
        // The same program under another file: its own path, device and inode.
        other_ = (dir_ / "other_probe").string();
        fs::copy_file(probe_, other_);
        fs::permissions(other_, fs::perms::owner_all);
    }

    // Runs the probe in the test's cgroup; its exit code (-1: did not end).
    std::pair<pid_t, int> Run(const std::string& program, Argv args) {
        args.insert(args.begin(), program);
        auto& p = SpawnInCgroup(net_->Workstation(), args);
        return {p.Pid(), p.Wait(Millis(10000)).value_or(-1)};
    }
    Argv To(std::initializer_list<std::string> mode) const {
        Argv args(mode);
        args.insert(args.begin() + 1, {TestNetwork::kLanAddress, std::to_string(kPort)});
        return args;
    }
    // Allows what runs `allowed` (by the path the daemon established), denies the rest.
    static ProgramSide::Policy Allowing(ProgramSide*& side, std::string allowed) {
        return [&side, allowed](const waldr::AppRequest&) -> std::optional<bool> {
            const auto who = side->Identities().back();
            return who && who->path == allowed;
        };
    }

    std::string probe_, other_;
};

TEST_F(SocketOwner, AThreadWithItsOwnDescriptorTableIsAskedAbout) {
    for (const bool allow : {false, true}) {
        ProgramSide program(socket_, [&](const waldr::AppRequest&) { return allow; });
        ASSERT_TRUE(program.Opened());
        const auto [pid, code] = Run(probe_, To({"thread"}));
        EXPECT_EQ(code == 0, allow) << code;
        const auto requests = program.Requests();
        const auto identities = program.Identities();
        ASSERT_EQ(requests.size(), 1u) << daemon_->Output();
        EXPECT_EQ(requests[0].ProcessId.get(), std::uint32_t(pid));
        ASSERT_TRUE(identities[0].has_value());
        EXPECT_EQ(identities[0]->path, probe_);
    }
}

// The connect is the first program's; the allowed program it becomes
// afterwards does not lend it its answer. Run directly, the allowed
// program connects.
TEST_F(SocketOwner, AConnectFollowedByAnExecOfAnAllowedProgramIsRefused) {
    if (!IdentityHooks()) GTEST_SKIP() << "the /proc walk sees only who holds the socket when it looks";
    ProgramSide* side = nullptr;
    ProgramSide program(socket_, Allowing(side, other_));
    side = &program;
    ASSERT_TRUE(program.Opened());
    EXPECT_EQ(Run(other_, To({"thread"})).second, 0);
    EXPECT_NE(Run(probe_, To({"exec", other_})).second, 0);
    const auto identities = program.Identities();
    ASSERT_GE(identities.size(), 1u);
    for (const auto& who : identities) ASSERT_TRUE(who.has_value());
    EXPECT_EQ(identities[0]->path, other_);
    for (std::size_t i = 1; i < identities.size(); ++i) EXPECT_EQ(identities[i]->path, probe_) << i;
}

// A socket created by one program and connected by its child, which runs
// another: the question is about the child, whichever of the two is allowed.
TEST_F(SocketOwner, AnInheritedSocketIsAskedAboutTheProgramThatConnectsIt) {
    if (!IdentityHooks()) GTEST_SKIP() << "the /proc walk cannot tell which holder of a shared socket acts";
    struct Case {
        std::string parent, child;
        int code;
    } cases[] = {{probe_, other_, 1}, {other_, probe_, 0}};
    for (const Case& c : cases) {
        ProgramSide* side = nullptr;
        ProgramSide program(socket_, Allowing(side, probe_));
        side = &program;
        ASSERT_TRUE(program.Opened());
        const auto [pid, code] = Run(c.parent, To({"inherit", c.child}));
        EXPECT_EQ(code, c.code) << c.child;
        const auto requests = program.Requests();
        const auto identities = program.Identities();
        ASSERT_EQ(requests.size(), 1u) << c.child;
        ASSERT_TRUE(identities[0].has_value());
        EXPECT_EQ(identities[0]->path, c.child);
        EXPECT_NE(requests[0].ProcessId.get(), std::uint32_t(pid));
    }
}

// logger's way: one datagram, then the socket is closed at once while the
// program lives on. When sock_diag still found the socket the question is
// about that program (with the hooks even once the socket is closed; the
// /proc walk only while it is open, else it is refused unasked); a datagram
// whose socket it no longer found passes as one of no socket. Which of these
// happens is a race with the close; no question is about another program.
TEST_F(SocketOwner, ADatagramSentJustBeforeItsSocketClosedIsAttributedToItsSender) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return false; });
    ASSERT_TRUE(program.Opened());
    auto& p = SpawnInCgroup(net_->Workstation(), {probe_, "datagram", TestNetwork::kLanAddress, "5140"});
    ASSERT_EQ(p.Wait(Millis(10000)).value_or(-1), 0) << p.Output();
    const auto requests = program.Requests();
    const auto identities = program.Identities();
    ASSERT_LE(requests.size(), 1u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].ProcessId.get(), std::uint32_t(p.Pid()));
        ASSERT_TRUE(identities[i].has_value());
        EXPECT_EQ(identities[i]->path, probe_);
    }
}

}  // namespace
}  // namespace integration
