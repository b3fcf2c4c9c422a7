// The level's promise and the programs' questions hold over IPv6 too: the
// integration cases of the IPv4 suite about them, run again over IPv6.
#include <signal.h>
#include <arpa/inet.h>


#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

// Runs connects and pings between network namespaces over IPv6 while waldr filters them, and
// checks what gets through, what is refused and what is reported. The fixture adds IPv6 to the
// ready network, then tests start sinks, load a level or rule, or answer requests through
// ProgramSide. A connect result of 0 means connected, 1 refused, and 2 is what a port closed by a
// level gives. Address6 yields the 16 bytes in network order to compare with ProgramSide's
// addresses: "::1" becomes fifteen zero bytes and a 1, and text that does not parse leaves all
// zeros.
std::array<std::uint8_t, 16> Address6(const char* text) {
    std::array<std::uint8_t, 16> a{};
    ::inet_pton(AF_INET6, text, a.data());
    return a;
}

class Ipv6 : public WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it is
        // checked here before net_ is used.
        if (IsSkipped() || HasFatalFailure()) return;
        net_->EnableIpv6();
    }
    // A sink listening on IPv6 and IPv4 alike.
    void Listen6(const std::string& ns, int port, bool echo = false) {
        Argv argv{TestProgram("tcp_sink"), std::to_string(port), "--bind", "::", "--quiet"};
        if (echo) argv.push_back("--echo");
        net_->Spawn(ns, argv);
        // Waits for the listener, since a connect made too early would be refused for want of one
        // and look like a denial. A failed ASSERT ends this helper, not the calling test.
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(ns, static_cast<std::uint16_t>(port)));
    }
    // One echo request with a one-second wait: false says only that no reply came, not which
    // direction was blocked.
    bool Ping6(const std::string& from, const char* to) const {
        return net_->Exec(from, {"ping", "-6", "-c", "1", "-W", "1", to}).Ok();
    }
};

TEST_F(Ipv6, HighLevelHidesListeningPortsAndPingsAndTheLinkKeepsWorking) {
    Listen6(net_->Workstation(), 22);
    // Reachable before the level is loaded, so the 2 that follows comes from the level and not
    // from a missing sink.
    EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress6, 22), 0);
    LoadLevel("high");
    EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress6, 22), 2);
    EXPECT_FALSE(Ping6(net_->Lan(), TestNetwork::kWorkstationAddress6));
    // Neighbours are found again from scratch: discovery passes whatever the level.
    ASSERT_TRUE(Ws({"ip", "-6", "neigh", "flush", "all"}).Ok());
    // Both ends forget each other, so the connect below needs fresh neighbour discovery. That
    // travels as ICMPv6, like the pings just blocked; a level that dropped all ICMPv6 would cut
    // the link.
    ASSERT_TRUE(net_->Exec(net_->Lan(), {"ip", "-6", "neigh", "flush", "all"}).Ok());
    Listen6(net_->Lan(), 8080);
    EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress6, 8080), 0);
}

TEST_F(Ipv6, ReceiveBlockRuleStopsIncomingPingsOverIpv6) {
    EXPECT_TRUE(Ping6(net_->Lan(), TestNetwork::kWorkstationAddress6));
    LoadRule(BlockEveryReceived());
    EXPECT_FALSE(Ping6(net_->Lan(), TestNetwork::kWorkstationAddress6));
}

// The LAN's rules name IPv4 networks: over IPv6 the LAN gets what the internet gets.
TEST_F(Ipv6, LowAndMiddleLevelsKeepSharingClosedOverIpv6) {
    Listen6(net_->Workstation(), 139);
    Listen6(net_->Workstation(), 445);
    for (const char* level : {"low", "middle"}) {
        SCOPED_TRACE(level);
        LoadLevel(level);
        EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress6, 139), 2);
        EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress6, 445), 2);
    }
}

TEST_F(Ipv6, DeniedConnectIsRefusedAndTheProgramSeesTheFullAddress) {
    Listen6(net_->Lan(), 8080, true);
    // Atomic because the policy reads it on ProgramSide's worker thread while the test thread
    // changes it.
    std::atomic<bool> allow{false};
    ProgramSide program(socket_, [&](const waldr::AppRequest&) { return allow.load(); });
    ASSERT_TRUE(program.Opened());
    // Refused over IPv4, and over IPv6 as well.
    EXPECT_EQ(Probe(TestNetwork::kLanAddress, 8080).second, 1);
    const auto [pid, code] = Probe(TestNetwork::kLanAddress6, 8080);
    EXPECT_EQ(code, 1) << "connection refused expected";
    const auto requests = program.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Operation, waldr::kOpTcpConnect);
    EXPECT_EQ(requests[1].ProcessId, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(requests[1].Port, 8080);
    // The request's own address field stays zero for an IPv6 peer; the full address is read
    // separately. ProgramSide appends to both lists under one lock, so index 1 is the same request
    // in each.
    EXPECT_EQ(requests[1].RemoteAddr.raw(), 0u);
    EXPECT_EQ(program.Addresses()[1], Address6(TestNetwork::kLanAddress6));
    // An IPv4 peer arrives in the same 16 bytes in its mapped form, ::ffff: followed by the IPv4
    // address.
    EXPECT_EQ(program.Addresses()[0], Address6("::ffff:192.168.50.2"));

    allow = true;
    // The 1000 bytes come back because this sink was started with echo.
    EXPECT_EQ(Probe(TestNetwork::kLanAddress6, 8080, {"--send", "1000", "--recv"}).second, 0);
}

// The log ring and the connection table name IPv6 peers by their whole
// address, as `pavisectl watch` shows.
TEST_F(Ipv6, WatchNamesIpv6PeersInTheLogAndTheConnectionTable) {
    Listen6(net_->Lan(), 8080);
    LoadLevel("high");
    auto& watch = net_->Spawn("", {Program("pavisectl"), "watch", "--device", socket_, "--interval", "100"});
    ASSERT_TRUE(watch.WaitForOutput("Ctrl-C stops")) << watch.Output();
    EXPECT_FALSE(Ping6(net_->Lan(), TestNetwork::kWorkstationAddress6));
    EXPECT_TRUE(watch.WaitForOutput(std::string(TestNetwork::kLanAddress6) + " 尝试用Ping 来探测本机，"))
        << watch.Output();
    // The connection is held open so that several polls of watch, at interval 100, can find it in
    // the table.
    EXPECT_EQ(Probe(TestNetwork::kLanAddress6, 8080, {"--hold", "1500"}).second, 0);
    EXPECT_TRUE(watch.WaitForOutput("remote=[" + std::string(TestNetwork::kLanAddress6) + "]:8080", Millis(5000)))
        << watch.Output();
    // Guards against an IPv6 row printed from an empty IPv4 address.
    EXPECT_EQ(watch.Output().find("remote=0.0.0.0:8080"), std::string::npos) << watch.Output();
    watch.Signal(SIGINT);
    EXPECT_TRUE(watch.Wait(Millis(3000)).has_value());
}

TEST_F(Ipv6, ConnectsToIpv6LoopbackAreAskedToo) {
    Listen6(net_->Workstation(), 8082);
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return false; });
    ASSERT_TRUE(program.Opened());
    EXPECT_EQ(Probe("::1", 8082).second, 1);
    // ProgramSide records a request before it asks the policy, so the refused probe has its entry
    // by now. The ASSERT also keeps back() below off an empty list.
    ASSERT_FALSE(program.Requests().empty());
    EXPECT_EQ(program.Addresses().back(), Address6("::1"));
}

TEST_F(Ipv6, AuthorisedProgramPortsFollowTheListenAnswer) {
    LoadLevel("middle");
    for (const bool allowListen : {true, false}) {
        SCOPED_TRACE(allowListen ? "listen allowed" : "listen denied");
        // A separate port for each round, so the second does not depend on the first round's sink
        // having released its port.
        const int port = allowListen ? 8000 : 8001;
        // Lives for one round: its destructor joins the worker and stops control before the next
        // round registers its own policy.
        ProgramSide program(
            socket_, [&](const waldr::AppRequest& r) { return r.Operation != waldr::kOpTcpListen || allowListen; });
        ASSERT_TRUE(program.Opened());
        Listen6(net_->Workstation(), port);
        ASSERT_TRUE(program.WaitForRequests(1));
        // Listen6 succeeds in both rounds, so a denied listen still leaves the socket listening
        // locally; the answer decides whether the LAN reaches it, 0 against 2.
        EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress6, port), allowListen ? 0 : 2);
    }
}

}  // namespace
}  // namespace integration
