// Real traffic through a running waldr: the IP rules judge the packets of a
// workstation namespace and its LAN and internet peers.
#include <signal.h>

#include "WaldrNetwork.h"
#include "driver/shared/DriverRecords.h"

namespace integration {
namespace {

using Lan = TestNetwork;

// Sends pings, TCP connects and a UDP flood between the namespaces and checks which ones the
// loaded rule or level lets through, then that stopping the daemon restores plain traffic. Tests
// set the filter first and judge it by the outcome of real traffic, where a connect gives 0 when
// it succeeds and 2 when a level hides the port. LoggedRecords takes the number after "records="
// in pavisectl's output, so "records=2" gives 2; without that text it gives -1, which keeps a
// failed read apart from an empty log.
int LoggedRecords(const ExecResult& readLog) {
    const auto at = readLog.out.find("records=");
    return at == std::string::npos ? -1 : std::stoi(readLog.out.substr(at + 8));
}

TEST_F(WaldrNetwork, FilterOffPassesEverything) {
    EXPECT_TRUE(Ping(net_->Lan(), Lan::kWorkstationAddress));
    EXPECT_TRUE(Ping(net_->Workstation(), Lan::kInternetAddress));
}

TEST_F(WaldrNetwork, ReceiveBlockRuleStopsIncomingPingsButNotOutgoingOnes) {
    LoadRule(BlockEveryReceived(true));
    EXPECT_FALSE(Ping(net_->Lan(), Lan::kWorkstationAddress));
    EXPECT_TRUE(Ctl({"filter", "off"}).Ok());
    EXPECT_TRUE(Ping(net_->Lan(), Lan::kWorkstationAddress));
    // Switching the filter off and on keeps the loaded rule: nothing is loaded again, yet the next
    // ping is blocked.
    EXPECT_TRUE(Ctl({"filter", "on"}).Ok());
    // Our own echo request leaves; its reply is a received packet and is blocked.
    EXPECT_FALSE(Ping(net_->Workstation(), Lan::kLanAddress));
    const auto log = Ctl({"read-log"});
    // Two blocked pings make at least two records; other received packets may add more. Reading
    // empties the log, hence the 0 on the second read.
    EXPECT_GE(LoggedRecords(log), 2) << log.out;
    EXPECT_EQ(LoggedRecords(Ctl({"read-log"})), 0);
}

TEST_F(WaldrNetwork, HighLevelHidesListeningPortsAndPings) {
    Listen(22);
    EXPECT_EQ(Connect(net_->Lan(), Lan::kWorkstationAddress, 22), 0);
    LoadLevel("high");
    EXPECT_EQ(Connect(net_->Lan(), Lan::kWorkstationAddress, 22), 2);
    EXPECT_EQ(Connect(net_->Internet(), Lan::kWorkstationAddress, 22), 2);
    EXPECT_FALSE(Ping(net_->Lan(), Lan::kWorkstationAddress));
    // Connections the workstation makes itself still work.
    net_->Spawn(net_->Lan(), {pavise::harness::TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    // The answers to this connect are received packets too, so the level has to tell them from a
    // peer's new connection.
    EXPECT_EQ(Connect(net_->Workstation(), Lan::kLanAddress, 8080), 0);
}

TEST_F(WaldrNetwork, LowLevelTrustsTheLanAndKeepsTheInternetOffSharing) {
    Listen(80);
    Listen(139);
    LoadLevel("low");
    EXPECT_EQ(Connect(net_->Lan(), Lan::kWorkstationAddress, 80), 0);
    EXPECT_EQ(Connect(net_->Internet(), Lan::kWorkstationAddress, 139), 2);
}

TEST_F(WaldrNetwork, SurvivesABoundedFloodAndLeavesNothingBehindOnStop) {
    LoadRule(BlockEveryReceived(true));
    const auto flood = net_->Exec(
        net_->Lan(),
        {pavise::harness::TestProgram("udp_probe"), Lan::kWorkstationAddress, "9999", "--count", "100000", "--quiet"},
        Millis(60000));
    EXPECT_FALSE(flood.timedOut);
    EXPECT_TRUE(daemon_->Running());
    EXPECT_TRUE(Ctl({"read-counters"}).Ok());
    EXPECT_FALSE(Ping(net_->Lan(), Lan::kWorkstationAddress));

    // Failing closed (as packaged), a stop leaves the chain dropping what it
    // queues; the removal of the firewall takes everything out.
    daemon_->Signal(SIGTERM);
    EXPECT_TRUE(daemon_->Wait(Millis(5000)).has_value());
    EXPECT_TRUE(ChainInstalled());
    EXPECT_FALSE(fs::exists(socket_));
    EXPECT_FALSE(Ping(net_->Lan(), Lan::kWorkstationAddress)) << "a stop opened the machine";
    EXPECT_TRUE(Ws({Program("waldr"), "--remove-rules"}).Ok());
    EXPECT_FALSE(ChainInstalled());
    EXPECT_EQ(Ws({"iptables", "-S"}).out.find("NFQUEUE"), std::string::npos);
    EXPECT_EQ(Ws({"ip6tables", "-S"}).out.find("NFQUEUE"), std::string::npos);
    EXPECT_TRUE(Ping(net_->Lan(), Lan::kWorkstationAddress));
}

}  // namespace
}  // namespace integration
