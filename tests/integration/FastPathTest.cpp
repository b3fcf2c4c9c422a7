// Connections whose verdict cannot change skip the queue, go back to it the
// moment anything could change it, and are still counted; with nothing to
// judge, nothing is queued at all.
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "ProgramSide.h"
#include "WaldrNetwork.h"
#include "driver/shared/DriverRecords.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

class FastPath : public WaldrNetwork {
protected:
    // Packets the daemon's queue has taken so far: the id of the last one.
    long QueuedSoFar() const {
        std::istringstream lines(Ws({"cat", "/proc/net/netfilter/nfnetlink_queue"}).out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            long number = -1, value = 0;
            fields >> number;
            if (number != 3) continue;
            for (int i = 0; i < 7; ++i) fields >> value;  // the eighth field is the id sequence
            return value;
        }
        return 0;
    }
    void ServeEchoOnLan(int port) {
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), std::to_string(port), "--echo", "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), static_cast<std::uint16_t>(port)));
    }
    // One message there and its echo back; false when no echo came in time.
    static bool RoundTrip(int fd, int timeoutMs = 2000) {
        char message[100] = {'m'};
        if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != sizeof message) return false;
        std::size_t got = 0;
        while (got < sizeof message) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) != 1) return false;
            const ssize_t n = ::recv(fd, message, sizeof message - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    std::uint64_t Counter(const std::string& name) {
        const std::string out = Ctl({"read-counters"}).out;
        const auto at = out.find(name + "=");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size() + 1));
    }
    std::uint64_t RetransmittedSegments(const std::string& ns) const {
        const std::string out = net_->Exec(ns, {"nstat", "-az", "TcpRetransSegs"}).out;
        const auto at = out.find("TcpRetransSegs");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 14));
    }
    // Sends `bytes` to an echo server and reads them all back.
    static bool EchoTransfer(int fd, std::uint64_t bytes) {
        std::vector<char> chunk(65536, 'p');
        std::uint64_t sent = 0, received = 0;
        while (received < bytes) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 10000) != 1) return false;
            if (p.revents & POLLOUT) {
                const ssize_t n = ::send(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), bytes - sent),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += std::uint64_t(n);
            }
            if (p.revents & POLLIN) {
                const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (n == 0) return false;
                if (n > 0) received += std::uint64_t(n);
            }
        }
        return true;
    }
    static bool FastPathOn() {
        const char* setting = std::getenv("PAVISE_FAST_PATH");
        return setting == nullptr || std::string(setting) != "off";
    }
};

TEST_F(FastPath, AnsweredConnectionSkipsTheQueueUntilATableBlocksIt) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    LoadLevel("middle");
    ServeEchoOnLan(8082);
    const int fd = ConnectFromWorkstation(8082);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RoundTrip(fd));

    const long before = QueuedSoFar();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(RoundTrip(fd));
    const long queued = QueuedSoFar() - before;
    // Twenty round trips are some sixty packets.
    if (FastPathOn()) {
        EXPECT_LE(queued, 2) << "the connection's packets still cross into the daemon";
    } else {
        EXPECT_GE(queued, 40) << "with the fast path off every packet is judged";
    }

    // A table that blocks it: the very next echo is blocked.
    LoadRule(BlockEveryReceived());
    EXPECT_FALSE(RoundTrip(fd, 1000));
    ::close(fd);
}

// The counters count what crossed, retransmissions again: the workstation's
// socket says what it sent, and the peer's retransmissions came in twice.
TEST_F(FastPath, ATransferThatSkipsTheQueueIsCounted) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    LoadLevel("middle");
    ServeEchoOnLan(8083);
    const std::uint64_t sentBefore = Counter("tcp_sent"), receivedBefore = Counter("tcp_received");
    const long queuedBefore = QueuedSoFar();
    const std::uint64_t peerRetransmittedBefore = RetransmittedSegments(net_->Lan());
    const int fd = ConnectFromWorkstation(8083);
    ASSERT_GE(fd, 0);
    constexpr std::uint64_t kBytes = 100'000'000;
    ASSERT_TRUE(EchoTransfer(fd, kBytes));
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    ::close(fd);
    const double peerRetransmitted =
        double(RetransmittedSegments(net_->Lan()) - peerRetransmittedBefore) * info.tcpi_rcv_mss;

    EXPECT_NEAR(double(Counter("tcp_sent") - sentBefore), double(info.tcpi_bytes_sent), kBytes * 0.01);
    EXPECT_NEAR(double(Counter("tcp_received") - receivedBefore), kBytes + peerRetransmitted, kBytes * 0.01);
    // Even at 64 KiB a packet, 200 MB are thousands of packets.
    if (FastPathOn()) {
        EXPECT_LT(QueuedSoFar() - queuedBefore, 200);
    }
}

// Rows of the connection table to the LAN's `port`.
int ConnectionsTo(const std::string& table, int port) {
    const std::string remote = std::string(" remote=") + TestNetwork::kLanAddress + ":" + std::to_string(port) + " ";
    int rows = 0;
    for (auto at = table.find(remote); at != std::string::npos; at = table.find(remote, at + 1)) ++rows;
    return rows;
}

// A short connection's answer is in once its SYN is judged: from its first
// payload on nothing of it crosses into the daemon, its end included. The
// kernel's sockets tell when it ended, and conntrack what it carried.
TEST_F(FastPath, ShortConnectionsCrossUntilTheirFirstPayloadAndAreStillCountedAndClosed) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    LoadLevel("middle");
    ServeEchoOnLan(8085);
    const int first = ConnectFromWorkstation(8085);  // its question asked and answered
    ASSERT_GE(first, 0);
    ::close(first);
    // Its record goes with the reconcile that sees the socket gone.
    ASSERT_TRUE(pavise::harness::WaitFor([&] { return ConnectionsTo(Ctl({"read-connections"}).out, 8085) == 0; },
                                         Millis(5000)));

    const std::uint64_t sentBefore = Counter("tcp_sent"), receivedBefore = Counter("tcp_received");
    const long before = QueuedSoFar();
    constexpr int kConnections = 10;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = ConnectFromWorkstation(8085);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(RoundTrip(fd));
        ::close(fd);
    }
    const long queued = QueuedSoFar() - before;
    if (FastPathOn()) {
        // The handshake and the first payload; one or two more where a packet
        // waited behind the worker that asked about the connect (a held
        // packet cannot carry the mark).
        EXPECT_LE(queued, 6 * kConnections) << "the connections' ends still cross into the daemon";
    } else {
        EXPECT_GE(queued, 8 * kConnections) << "with the fast path off every packet is judged";
    }
    EXPECT_TRUE(
        pavise::harness::WaitFor([&] { return ConnectionsTo(Ctl({"read-connections"}).out, 8085) == 0; }, Millis(5000)))
        << Ctl({"read-connections"}).out;
    // 100 bytes each way a connection, not a byte more for the headers of the packets unseen.
    EXPECT_EQ(Counter("tcp_sent") - sentBefore, 100u * kConnections);
    EXPECT_EQ(Counter("tcp_received") - receivedBefore, 100u * kConnections);
}

// A table that watches connections end (a logged FIN here) keeps every end
// coming through the matcher, while the traffic in between still skips.
TEST_F(FastPath, ATableThatWatchesConnectionEndsStillSeesEveryEnd) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    waldr::FilterRecord r{};
    r.EtherType.setHost(waldr::kEtherTypeIPv4);
    r.IpProtocol = IPPROTO_TCP;
    r.TcpFlags = waldr::kTcpFin | waldr::kTcpAck;
    r.Direction = waldr::kDirReceive;
    r.Action = waldr::kActionPass;
    r.AlertType = waldr::kAlertLog;
    LoadRule(r);
    ServeEchoOnLan(8086);
    Ctl({"read-log"});

    const int fd = ConnectFromWorkstation(8086);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RoundTrip(fd));
    const long before = QueuedSoFar();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(RoundTrip(fd));
    if (FastPathOn()) {
        EXPECT_LE(QueuedSoFar() - before, 2) << "the traffic in between no longer skips";
    }
    ::shutdown(fd, SHUT_WR);
    char byte;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the peer's FIN";
    ::close(fd);
    const std::string log = Ctl({"read-log", "--text"}).out;
    EXPECT_NE(log.find(TestNetwork::kLanAddress), std::string::npos) << "the peer's FIN was not logged: " << log;
}

// No filter and no questions: the daemon takes no packet; switching the
// filter on brings them back.
TEST_F(FastPath, NothingIsQueuedWhenNothingIsJudged) {
    ServeEchoOnLan(8084);
    const long before = QueuedSoFar();
    EXPECT_TRUE(Ping(net_->Lan(), TestNetwork::kWorkstationAddress));
    EXPECT_EQ(Probe(TestNetwork::kLanAddress, 8084, {"--send", "1000", "--recv"}).second, 0);
    EXPECT_EQ(QueuedSoFar(), before);
    LoadLevel("low");
    EXPECT_TRUE(Ping(net_->Lan(), TestNetwork::kWorkstationAddress));
    EXPECT_GT(QueuedSoFar(), before);
}

}  // namespace
}  // namespace integration
