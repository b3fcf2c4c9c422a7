// The daemon as a peer or an administrator meets it: connection requests with
// extra flags, a chain taken away, a crash, a second copy, a reload signal.
#include <signal.h>

#include "WaldrNetwork.h"

namespace integration {
namespace {

using Lan = TestNetwork;
using pavise::harness::WaitFor;

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FailSafety : public WaldrNetwork {
protected:
    // Whether one crafted segment with `flags` (hping3's letters) from the LAN
    // to port 9000 of the workstation is answered with SYN+ACK: the kernel
    // opened a connection for it.
    bool Opens(const Argv& flags) const {
        Argv argv{"hping3", "-c", "1", "-p", "9000"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(Lan::kWorkstationAddress);
        return net_->Exec(net_->Lan(), argv).out.find("flags=SA") != std::string::npos;
    }
    std::string Rules() const { return Ws({"iptables", "-w", "-S"}).out; }
    // One jump from each built-in chain; `queues` queue rules (0 while nothing needs judging).
    bool ChainWhole(int queues = 2) const {
        const std::string rules = Rules();
        return Count(rules, "-A INPUT -j WALDR") == 1 && Count(rules, "-A OUTPUT -j WALDR") == 1 &&
               Count(rules, "-j NFQUEUE") == queues;
    }
};

// SYN with PSH, URG or both, and ECN's SYN+ECE+CWR, open connections as a
// bare SYN does; the high level's SYN rule refuses them all. The LAN, which
// the low level trusts, still connects with them.
TEST_F(FailSafety, ConnectionRequestsWithHintsMeetTheSynRule) {
    if (!net_->Exec("", {"hping3", "--version"}).Ok()) GTEST_SKIP() << "needs hping3";
    Listen(9000);
    const std::vector<Argv> requests = {{"-S"}, {"-S", "-P"}, {"-S", "-U"}, {"-S", "-P", "-U"}, {"-S", "-X", "-Y"}};
    for (const Argv& request : requests) EXPECT_TRUE(Opens(request)) << request.back() << ": the kernel refused it";
    LoadLevel("high");
    for (const Argv& request : requests) EXPECT_FALSE(Opens(request)) << request.back();
    EXPECT_FALSE(Opens({"-S", "-A"}));  // not a request either way
    LoadLevel("low");
    for (const Argv& request : requests) EXPECT_TRUE(Opens(request)) << request.back();
}

// The same over IPv6, where the matcher sees the segment's own flags too.
TEST_F(FailSafety, ConnectionRequestsWithHintsMeetTheSynRuleOverIpv6) {
    net_->EnableIpv6();
    net_->Spawn(net_->Workstation(),
                {pavise::harness::TestProgram("tcp_sink"), "9000", "--bind", "::", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Workstation(), 9000));
    auto probe = [&](const char* flags, bool ecn) {
        Argv argv{pavise::harness::TestProgram("tcp_flags_probe"), Lan::kWorkstationAddress6, "9000", flags};
        if (ecn) argv.push_back("--ecn");
        return net_->Exec(net_->Lan(), argv).exitCode;
    };
    struct Request {
        const char* flags;
        bool ecn;
    };
    // SYN, SYN+PSH, SYN+URG, SYN+PSH+URG, SYN+ECE+CWR.
    const std::vector<Request> requests = {{"0x02", false}, {"0x0A", false}, {"0x22", false}, {"0x2A", false},
                                           {"0x02", true}};
    for (const Request& r : requests) EXPECT_EQ(probe(r.flags, r.ecn), 0) << r.flags << ": the kernel refused it";
    LoadLevel("high");
    for (const Request& r : requests) EXPECT_EQ(probe(r.flags, r.ecn), 2) << r.flags;
    ASSERT_TRUE(Ctl({"filter", "off"}).Ok());
    for (const Request& r : requests) EXPECT_EQ(probe(r.flags, r.ecn), 0) << r.flags;
}

TEST_F(FailSafety, FlushedChainIsInstalledAgainAndSighupKeepsTheDaemon) {
    LoadLevel("high");
    Listen(22);
    ASSERT_EQ(Connect(net_->Lan(), Lan::kWorkstationAddress, 22), 2);
    ASSERT_TRUE(Ws({"iptables", "-w", "-F"}).Ok());
    daemon_->Signal(SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return ChainWhole(); }, Millis(5000))) << Rules();
    EXPECT_TRUE(daemon_->Running()) << daemon_->Output();
    EXPECT_EQ(Connect(net_->Lan(), Lan::kWorkstationAddress, 22), 2);
    EXPECT_TRUE(Ctl({"read-counters"}).Ok());
}

// A daemon that cannot judge packets does not serve: the queue is taken.
TEST_F(FailSafety, SecondDaemonOnATakenQueueExitsWithAnError) {
    auto& second = net_->Spawn(net_->Workstation(), {Program("waldr"), "--foreground", "--device",
                                                     (dir_ / "second").string(), "--group", "root", "--queue", "3"});
    const auto code = second.Wait(Millis(10000));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1) << second.Output();
    EXPECT_FALSE(fs::exists(dir_ / "second"));
    EXPECT_TRUE(ChainWhole(0)) << Rules();
}

// Failing closed, a killed daemon's chain drops what it queued until the next
// daemon takes it over; failing open, it passes.
TEST_F(FailSafety, CrashFailsAsConfiguredAndARestartTakesTheChainOver) {
    for (const char* mode : {"closed", "open"}) {
        SCOPED_TRACE(mode);
        daemon_->Signal(SIGKILL);
        daemon_->Wait(Millis(5000));
        fs::remove(socket_);
        StartDaemon(mode);
        LoadLevel("low");  // the LAN may ping; every packet is queued
        ASSERT_TRUE(ChainWhole()) << Rules();
        EXPECT_TRUE(Ping(net_->Lan(), Lan::kWorkstationAddress));
        daemon_->Signal(SIGKILL);
        daemon_->Wait(Millis(5000));
        EXPECT_EQ(Ping(net_->Lan(), Lan::kWorkstationAddress), std::string(mode) == "open") << Rules();
        fs::remove(socket_);
        StartDaemon(mode);  // no table: it takes the chain over and queues nothing
        EXPECT_TRUE(ChainWhole(0)) << Rules();
        EXPECT_TRUE(Ping(net_->Lan(), Lan::kWorkstationAddress));
    }
    daemon_->Signal(SIGTERM);
    EXPECT_TRUE(daemon_->Wait(Millis(5000)).has_value());
    EXPECT_EQ(Count(Rules(), "WALDR"), 0) << Rules();
    EXPECT_TRUE(Ping(net_->Lan(), Lan::kWorkstationAddress));
}

}  // namespace
}  // namespace integration
