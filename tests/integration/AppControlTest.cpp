// Per-program control of real programs: the daemon asks the program side about
// each connect, listen and UDP socket, and enforces the answers on real traffic.
#include <arpa/inet.h>
#include <optional>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

// Puts a scripted program side on the daemon's device, whose lambda answers each question, and
// checks both the questions recorded and what real connections then experience. Each test starts
// its servers and the program side in the order its questions require, triggers traffic, and reads
// the recorded requests or the daemon's own tables. Addresses are compared raw, in the network
// byte order that inet_addr returns, while ports are compared as plain numbers. Probe exit codes
// carry the outcome: 0 for a connection, 1 for a refusal, and 2 where the level's filter is
// expected to block it.
std::uint32_t Address(const char* text) { return ::inet_addr(text); }

// Returns a copy of the first request that matches both operation and port, or nothing. The
// process is not compared, so a test that cares about it checks ProcessId itself.
std::optional<waldr::AppRequest> Find(const std::vector<waldr::AppRequest>& requests, std::uint32_t op,
                                      std::uint16_t port) {
    for (const auto& r : requests)
        if (r.Operation == op && r.Port == port) return r;
    return std::nullopt;
}

class AppControl : public WaldrNetwork {
protected:
    void ServeOnLan(int port) {
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), std::to_string(port), "--echo", "--quiet"});
        // Waiting for the listener keeps a later refusal meaningful: without it, a connect could
        // fail merely because the sink had not started. A failed assertion here leaves only this
        // helper, not the calling test.
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), static_cast<std::uint16_t>(port)));
    }
};

TEST_F(AppControl, DeniedConnectIsRefusedAtOnceAndAllowedOneConnects) {
    ServeOnLan(8080);
    std::atomic<bool> allow{false};
    // The lambda holds the flag by reference, so setting it later changes the next answer without
    // opening the device again. The flag is atomic because the answers may be given while the test
    // body runs.
    ProgramSide program(socket_, [&](const waldr::AppRequest&) { return allow.load(); });
    ASSERT_TRUE(program.Opened());

    const auto started = std::chrono::steady_clock::now();
    const auto [deniedPid, deniedCode] = Probe(TestNetwork::kLanAddress, 8080);
    EXPECT_EQ(deniedCode, 1) << "connection refused expected";
    // The time limit tells an immediate refusal from a connect that hangs until it times out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    auto requests = program.Requests();
    // Asserted rather than expected, since the lines below index the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Operation, waldr::kOpTcpConnect);
    EXPECT_EQ(requests[0].ProcessId, static_cast<std::uint32_t>(deniedPid));
    EXPECT_EQ(requests[0].RemoteAddr.raw(), Address(TestNetwork::kLanAddress));
    EXPECT_EQ(requests[0].Port, 8080);

    allow = true;
    const auto [allowedPid, allowedCode] = Probe(TestNetwork::kLanAddress, 8080, {"--send", "1000", "--recv"});
    EXPECT_EQ(allowedCode, 0);
    // The connect and the data of the permitted socket were asked about once.
    EXPECT_EQ(program.Requests().size(), 2u);
    // The list keeps growing over the whole test: entry 0 is the denied connect and entry 1 this
    // one, so sending 1000 bytes and reading them back added no third question.
    EXPECT_EQ(program.Requests()[1].ProcessId, static_cast<std::uint32_t>(allowedPid));
    const auto counters = Ctl({"read-counters"}).out;
    EXPECT_EQ(counters.find("tcp_sent=0\n"), std::string::npos) << counters;
}

TEST_F(AppControl, ConnectsToLoopbackAreAskedToo) {
    // Started before the program side is opened, because that side says no to everything it is
    // asked, a listen included.
    Listen(8082);
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return false; });
    ASSERT_TRUE(program.Opened());
    const auto [pid, code] = Probe("127.0.0.1", 8082);
    EXPECT_EQ(code, 1) << "connection refused expected";
    const auto request = Find(program.Requests(), waldr::kOpTcpConnect, 8082);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ProcessId, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(request->RemoteAddr.raw(), Address("127.0.0.1"));
}

TEST_F(AppControl, ConnectionTableShowsTheProgramWithItsByteCounts) {
    ServeOnLan(8081);
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    // A sink in the workstation that keeps its connection open while the table is read.
    auto& client = net_->Spawn(net_->Workstation(), {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8081",
                                                     "--send", "1000", "--recv", "--hold", "3000"});
    // The probe prints this once data has come back, so both directions have carried traffic
    // before the table is read. The table must then be read within the 3000 ms that the probe
    // holds the connection.
    ASSERT_TRUE(client.WaitForOutput("received", Millis(5000))) << client.Output();
    const auto table = Ctl({"read-connections"}).out;
    const std::string owner = "pid=" + std::to_string(client.Pid());
    EXPECT_NE(table.find(owner), std::string::npos) << table;
    // Payload bytes: 1000 sent and the same 1000 echoed back.
    EXPECT_NE(table.find("sent=1000"), std::string::npos) << table;
    EXPECT_NE(table.find("received=1000"), std::string::npos) << table;
}

TEST_F(AppControl, UdpToPort53IsNeverAskedAndAUdpServerIsAskedToReceive) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    net_->Exec(net_->Workstation(), {TestProgram("udp_probe"), TestNetwork::kLanAddress, "53", "--count", "3"});
    net_->Spawn(net_->Workstation(), {TestProgram("udp_server"), "5000"});
    ASSERT_TRUE(program.WaitForRequests(1));
    const auto requests = program.Requests();
    // The datagrams to port 53 are sent before the server starts, so the request awaited above is
    // expected to be the server's and none for port 53 may stand beside it.
    EXPECT_FALSE(Find(requests, waldr::kOpUdpSend, 53));
    const auto server = Find(requests, waldr::kOpUdpReceive, 5000);
    ASSERT_TRUE(server);
    // A receive question is about the local port and has no peer, so its remote address is zero.
    EXPECT_EQ(server->RemoteAddr.raw(), 0u);
}

// A server whose program is not authorised to listen stays unreachable at the
// middle level; file sharing is still open to the LAN (and only to it).
TEST_F(AppControl, MiddleLevelOpensOnlyFileSharingToTheLan) {
    ProgramSide program(
        socket_, [](const waldr::AppRequest& r) { return !(r.Operation == waldr::kOpTcpListen && r.Port == 80); });
    ASSERT_TRUE(program.Opened());
    LoadLevel("middle");
    Listen(445);
    Listen(80);
    // One question for each of the two listens. Connecting earlier could test a port whose answer
    // had not been given.
    ASSERT_TRUE(program.WaitForRequests(2));
    EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress, 445), 0);
    EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress, 80), 2);
    // Same port and same listen answer as the LAN connect that succeeded, so only the sender's
    // network can account for the different result.
    EXPECT_EQ(Connect(net_->Internet(), TestNetwork::kWorkstationAddress, 445), 2);
}

TEST_F(AppControl, AuthorisedProgramPortsFollowTheListenAnswer) {
    LoadLevel("middle");
    for (const bool allowListen : {true, false}) {
        SCOPED_TRACE(allowListen ? "listen allowed" : "listen denied");
        // Each pass has its own port, 8000 and then 8001, so a server left from the allowed pass
        // cannot take part in the denied one.
        const int port = allowListen ? 8000 : 8001;
        ProgramSide program(
            socket_, [&](const waldr::AppRequest& r) { return r.Operation != waldr::kOpTcpListen || allowListen; });
        ASSERT_TRUE(program.Opened());
        Listen(port);
        ASSERT_TRUE(program.WaitForRequests(1));
        ASSERT_TRUE(Find(program.Requests(), waldr::kOpTcpListen, static_cast<std::uint16_t>(port)));
        EXPECT_EQ(Connect(net_->Lan(), TestNetwork::kWorkstationAddress, port), allowListen ? 0 : 2);
    }
}

}  // namespace
}  // namespace integration
