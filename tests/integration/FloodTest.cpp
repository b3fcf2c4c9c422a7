// Floods that tried to open the firewall: datagrams held behind an unanswered
// question, a peer's UDP flood, and one socket sending to many peers. While
// waldr runs, a refused connect stays refused and a permitted transfer works.
#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

// Runs `argv` as the unprivileged user nobody.
Argv AsNobody(Argv argv) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

class Flood : public WaldrNetwork {
protected:
    void ServeOnLan(int port) {
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), std::to_string(port), "--echo", "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), static_cast<std::uint16_t>(port)));
    }
    // A permitted transfer: 1 MB out to the LAN's echo sink on `port` and back.
    ExecResult Transfer(int port) const {
        return Ws({TestProgram("tcp_probe"), TestNetwork::kLanAddress, std::to_string(port), "--send", "1000000",
                   "--recv", "--timeout", "30000"},
                  Millis(35000));
    }
};

TEST_F(Flood, DatagramsHeldBehindAQuestionDoNotLetARefusedConnectThrough) {
    ServeOnLan(8080);
    ServeOnLan(8081);
    ProgramSide program(socket_, [](const waldr::AppRequest& r) -> std::optional<bool> {
        if (r.Operation == waldr::kOpUdpSend) return std::nullopt;  // the user has not clicked yet
        return r.Operation == waldr::kOpTcpConnect && r.Port == 8081;
    });
    ASSERT_TRUE(program.Opened());
    auto& flood = net_->Spawn(net_->Workstation(), AsNobody({TestProgram("udp_probe"), TestNetwork::kLanAddress, "9000",
                                                             "--sockets", "60", "--count", "30000", "--quiet"}));
    // 500 datagrams a socket: more than any socket may have held, and more in
    // all than a queue that counted them could take.
    ASSERT_TRUE(program.WaitForRequests(60, 10000)) << flood.Output();

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080, 4000), 1) << "attempt " << i;
    const auto transfer = Transfer(8081);
    EXPECT_TRUE(transfer.Ok()) << transfer.out;
    EXPECT_TRUE(daemon_->Running());
    program.AnswerDeferred(false);
}

TEST_F(Flood, APeersUdpFloodDoesNotOpenPortsTheHighLevelBlocks) {
    Listen(22);
    ServeOnLan(8080);
    LoadLevel("high");
    auto& flood = net_->Spawn(net_->Lan(), {"timeout", "60", "hping3", "--flood", "--udp", "-q", "-p", "9999",
                                            TestNetwork::kWorkstationAddress});
    ASSERT_TRUE(pavise::harness::WaitFor([&] { return flood.Output().find("flood mode") != std::string::npos; }))
        << flood.Output();
    int through = 0;
    for (int i = 0; i < 26; ++i)
        if (Connect(net_->Lan(), TestNetwork::kWorkstationAddress, 22, 300) == 0) ++through;
    EXPECT_EQ(through, 0);
    const auto transfer = Transfer(8080);
    EXPECT_TRUE(transfer.Ok()) << transfer.out << Ws({"cat", "/proc/net/netfilter/nfnetlink_queue"}).out;
    EXPECT_TRUE(flood.Running()) << flood.Output();
}

// One unprivileged socket sends to 70 000 peers (ports of the two peer
// addresses): the flow table keeps it as one entry, so a connect the program
// side refuses is still asked about and refused.
TEST_F(Flood, OneSocketSendingToManyPeersLeavesConnectsAsked) {
    ServeOnLan(8080);
    ProgramSide program(socket_, [](const waldr::AppRequest& r) { return r.Operation != waldr::kOpTcpConnect; });
    ASSERT_TRUE(program.Opened());
    const auto spread = Ws(AsNobody({TestProgram("udp_probe"), TestNetwork::kLanAddress, "1", "--spread", "70000",
                                     "--also", TestNetwork::kInternetAddress, "--size", "8"}),
                           Millis(60000));
    ASSERT_TRUE(spread.Ok()) << spread.out << spread.err;
    EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080, 3000), 1);
    EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace integration
