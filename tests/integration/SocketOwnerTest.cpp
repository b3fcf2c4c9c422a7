// Whom the real daemon asks about a socket: the program that acts on it, at
// the moment it acts. Run with the socket hooks (the probes in the test's
// cgroup) and, with PAVISE_IDENTITY_HOOKS=off, with the /proc walk, which
// cannot follow a socket from one program to another: those cases are the
// hooks' alone.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

constexpr int kPort = 8080;

std::size_t Count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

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

// The daemon names a process that connected lately without reading /proc
// again, and gives the application table's answer for its program at once: a
// process that execs another program after an allowed connect is not that
// program any more, and its next connect is asked about the one it runs now.
// Executing its own program again, it is still the program it was.
TEST_F(SocketOwner, AnAllowedConnectLendsNothingToTheProgramItsProcessExecsNext) {
    if (!IdentityHooks()) GTEST_SKIP() << "the /proc walk names no program from the hooks' record";
    ProgramSide* side = nullptr;
    ProgramSide program(socket_, Allowing(side, other_));
    side = &program;
    ASSERT_TRUE(program.Opened());
    ASSERT_TRUE(program.LoadAppTable(AllowingConnects(other_)));
    EXPECT_EQ(Run(other_, To({"connect-exec", probe_})).second, 1) << "the exec'd program connects unasked";
    auto identities = program.Identities();
    ASSERT_EQ(identities.size(), 1u) << "the allowed program's connect was asked about";
    ASSERT_TRUE(identities[0]);
    EXPECT_EQ(identities[0]->path, probe_);

    EXPECT_EQ(Run(other_, To({"connect-exec", other_})).second, 0);
    EXPECT_EQ(program.Identities().size(), 1u) << "the allowed program's connects were asked again";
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

// Opens argv[2] UDP sockets, each sending once to argv[1]:9, and keeps them
// open for argv[3] seconds; prints "opened" when they all sent.
constexpr const char* kManySockets = R"(
import socket, sys, time
held = []
for i in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b'x', (sys.argv[1], 9))
    held.append(s)
print('opened', flush=True)
time.sleep(float(sys.argv[3]))
)";

// With nobody asked (per-program control off) no program's many sockets hold
// up another's connects: no owner is looked up that no answer needs.
TEST_F(SocketOwner, OneProgramsManySocketsDoNotHoldUpOthersConnects) {
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8090", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8090));
    LoadLevel("low");  // packets are judged, programs not asked
    ASSERT_TRUE(Ws({"sh", "-c", "ulimit -n 20000"}).Ok());
    auto& many =
        net_->Spawn(net_->Workstation(), {"sh", "-c", "ulimit -n 9000 && exec /usr/bin/python3 -u -c \"$0\" \"$@\"",
                                          kManySockets, TestNetwork::kLanAddress, "8000", "20"});
    auto slowest = std::chrono::milliseconds(0);
    for (int i = 0; i < 20 && many.Output().find("opened") == std::string::npos; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8090, 5000), 0);
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    }
    EXPECT_TRUE(many.WaitForOutput("opened", Millis(30000))) << many.Output();
    // A stall is seconds (a connect waiting behind a walk of thousands of
    // descriptors); a normal connect here takes milliseconds.
    EXPECT_LT(slowest.count(), 2000) << "a connect waited " << slowest.count() << " ms";
}

// An MPTCP server taking one connection on argv[1], counting what arrives.
constexpr const char* kMptcpServer = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', int(__import__('sys').argv[1])))
s.listen(4)
print('listening', flush=True)
c, _ = s.accept()
c.settimeout(5)
n = 0
try:
    while True:
        d = c.recv(65536)
        if not d:
            break
        n += len(d)
except OSError:
    pass
print('received', n, flush=True)
)";

// An MPTCP client: connects, waits for the peer's signalled address to be
// tried, sends 64 KiB, says which subflows were ever established.
constexpr const char* kMptcpClient = R"(
import socket, subprocess, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262)
s.connect((sys.argv[1], int(sys.argv[2])))
time.sleep(1.5)
s.sendall(b'x' * 65536)
time.sleep(0.5)
print(subprocess.run(['ss', '-tnH', 'state', 'established'], capture_output=True, text=True).stdout, flush=True)
s.close()
print('sent', flush=True)
)";

// A peer signals another port of its own (ADD_ADDR with a port): the side
// connection the kernel opens there is judged as a connect of the MPTCP
// socket's program to that port, and refused where its rule allows only
// the first; the MPTCP connection to the allowed port carries the data.
TEST_F(SocketOwner, AnMptcpSubflowToAnotherPortIsJudgedAsAConnectOfItsOwn) {
    for (const std::string& ns : {net_->Workstation(), net_->Lan()})
        if (!net_->Exec(ns, {"ip", "mptcp", "limits", "set", "subflow", "2", "add_addr_accepted", "2"}).Ok())
            GTEST_SKIP() << "this kernel has no MPTCP";
    ASSERT_TRUE(
        net_->Exec(net_->Lan(), {"ip", "mptcp", "endpoint", "add", TestNetwork::kLanAddress, "signal", "port", "9100"})
            .Ok());
    auto& server = net_->Spawn(net_->Lan(), {"/usr/bin/python3", "-u", "-c", kMptcpServer, "9000"});
    ASSERT_TRUE(server.WaitForOutput("listening", Millis(5000))) << server.Output();
    const std::string python = fs::canonical("/usr/bin/python3").string();
    ProgramSide program(socket_, [](const waldr::AppRequest& r) { return r.Port.get() == 9000; });
    ASSERT_TRUE(program.Opened());
    auto& client = net_->Spawn(net_->Workstation(),
                               {"/usr/bin/python3", "-u", "-c", kMptcpClient, TestNetwork::kLanAddress, "9000"});
    ASSERT_TRUE(client.WaitForOutput("sent", Millis(10000))) << client.Output();
    ASSERT_TRUE(server.WaitForOutput("received", Millis(10000))) << server.Output();
    EXPECT_NE(server.Output().find("received 65536"), std::string::npos) << server.Output();
    EXPECT_EQ(client.Output().find(":9100"), std::string::npos) << "a side connection to 9100 was let through:\n"
                                                                << client.Output();
    std::set<std::uint16_t> asked;
    for (const auto& r : program.Requests())
        if (r.Operation == waldr::kOpTcpConnect) asked.insert(r.Port.get());
    EXPECT_TRUE(asked.count(9000)) << "the MPTCP connect was not asked about";
    EXPECT_TRUE(asked.count(9100)) << "the side connection was not asked about";
}

// logger's way: one datagram, then the socket is closed at once while the
// program lives on. Whether the daemon finds the socket still open or
// already closed is a race with the close; either way, with the hooks, every
// datagram is asked about its sender and gets the sender's answer. The /proc
// walk asks only while the socket is open and refuses the rest unasked.
class SendAndClose : public SocketOwner, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kRuns = 6;
    static constexpr const char* kLogPort = "5140";
};

TEST_P(SendAndClose, EveryDatagramIsJudgedForItsSender) {
    const bool allow = GetParam();
    if (allow && !IdentityHooks()) GTEST_SKIP() << "the /proc walk refuses a datagram whose socket it did not find";
    auto& collector = net_->Spawn(net_->Lan(), {TestProgram("udp_server"), kLogPort, "--no-echo"});
    ASSERT_TRUE(pavise::harness::WaitForUdpBound(net_->Lan(), 5140));
    ProgramSide program(socket_, [allow](const waldr::AppRequest&) { return allow; });
    ASSERT_TRUE(program.Opened());
    std::vector<pavise::harness::Process*> senders;
    // Half send to an address, half connect first and send without one.
    for (int i = 0; i < kRuns; ++i)
        senders.push_back(&SpawnInCgroup(net_->Workstation(), {probe_, i % 2 ? "datagram-connected" : "datagram",
                                                               TestNetwork::kLanAddress, kLogPort}));
    std::set<std::uint32_t> pids;
    for (auto* p : senders) {
        ASSERT_EQ(p->Wait(Millis(10000)).value_or(-1), 0) << p->Output();
        pids.insert(std::uint32_t(p->Pid()));
    }
    const auto requests = program.Requests();
    const auto identities = program.Identities();
    if (IdentityHooks()) {
        EXPECT_EQ(requests.size(), std::size_t(kRuns));
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(pids.count(requests[i].ProcessId.get()), 1u);
        ASSERT_TRUE(identities[i].has_value());
        EXPECT_EQ(identities[i]->path, probe_);
    }
    const bool delivered = pavise::harness::WaitFor([&] { return Count(collector.Output(), "datagram ") == kRuns; },
                                                    Millis(allow ? 5000 : 500));
    EXPECT_EQ(delivered, allow) << collector.Output();
    if (!allow) {
        EXPECT_EQ(Count(collector.Output(), "datagram "), 0u) << collector.Output();
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, SendAndClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Allowed" : "Denied"; });

}  // namespace
}  // namespace integration
