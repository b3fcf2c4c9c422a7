// The monitor driven by packets built for real loopback sockets of this
// process, through the hooked model transport.
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "LoopbackSockets.h"
#include "driver/TdiInterception.h"
#include "platform/socketmon/SocketMonitor.h"
#include "platform/tdi/TransportModel.h"
#include "platform/vxd/Vmm.h"

namespace {

using namespace std::chrono_literals;
using namespace sockettest;
using ndis::Decision;
using ndis::QueuedPacket;
using socketmon::SocketMonitor;
using waldr::ConnectionRecord;
using waldr::TdiInterception;

const std::uint32_t kLo = LoopbackAddr();
const std::uint32_t kPeer = htonl(0x7F000002);  // 127.0.0.2: a remote end no socket here has
using socketmon::kAck;
using socketmon::kFin;
using socketmon::kRst;
using socketmon::kSyn;

// A port below the ephemeral range that `fd` could be bound to.
std::uint16_t BindServerPort(int fd) {
    for (std::uint16_t port = 20000; port < 20200; ++port)
        if (Bind(fd, port)) return port;
    return 0;
}

// An IPv4 packet of which only the headers are copied, as the queue does.
struct Packet {
    std::uint8_t bytes[40] = {};
    QueuedPacket queued{};
    Packet(std::uint32_t id, bool outgoing, std::uint8_t protocol, std::uint32_t localAddr, std::uint16_t localPort,
           std::uint32_t remoteAddr, std::uint16_t remotePort, std::uint8_t flags, std::uint32_t payload) {
        const std::size_t header = protocol == IPPROTO_TCP                                  ? 20
                                   : protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE ? 8
                                                                                            : 12;
        const std::size_t total = 20 + header + payload;
        bytes[0] = 0x45;
        bytes[2] = std::uint8_t(total >> 8);
        bytes[3] = std::uint8_t(total);
        bytes[8] = 64;
        bytes[9] = protocol;
        std::memcpy(bytes + 12, outgoing ? &localAddr : &remoteAddr, 4);
        std::memcpy(bytes + 16, outgoing ? &remoteAddr : &localAddr, 4);
        const std::uint16_t sport = outgoing ? localPort : remotePort, dport = outgoing ? remotePort : localPort;
        bytes[20] = std::uint8_t(sport >> 8);
        bytes[21] = std::uint8_t(sport);
        bytes[22] = std::uint8_t(dport >> 8);
        bytes[23] = std::uint8_t(dport);
        if (protocol == IPPROTO_TCP) {
            bytes[32] = 5 << 4;
            bytes[33] = flags;
        }
        queued = QueuedPacket{id, outgoing, 1, bytes, 20 + header, total, true};
    }
};

struct AskRecord {
    std::uint32_t operation, pid, remote;
    std::uint16_t port;
};

class TestServices final : public waldr::TdiDriverServices {
public:
    bool AppControlOn() const override { return control; }
    void SetAppControl(bool) override {}
    std::uint32_t ProcessIdKey() const override { return vxd::ProcessHandleFromPid(1) ^ 1; }
    bool Ask(std::uint32_t operation, std::uint32_t process, std::uint32_t remote, std::uint16_t port) override {
        std::unique_lock lock(mu);
        asks.push_back({operation, vxd::PidFromProcessHandle(process), remote, port});
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        return allow;
    }
    std::vector<AskRecord> Asks() {
        std::lock_guard lock(mu);
        return asks;
    }
    bool WaitAsks(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return asks.size() >= n; });
    }
    void Answer(bool allowed) {
        std::lock_guard lock(mu);
        allow = allowed;
        open = true;
        cv.notify_all();
    }
    void Close() {
        std::lock_guard lock(mu);
        open = false;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<AskRecord> asks;
    bool open = true;
    bool allow = true;
    std::atomic<bool> control{true};
};

class Verdicts {
public:
    void Set(std::uint32_t id, Decision d) {
        std::lock_guard lock(mu_);
        got_[id] = d;
        cv_.notify_all();
    }
    std::optional<Decision> Wait(std::uint32_t id) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 5s, [&] { return got_.count(id) > 0; })) return std::nullopt;
        return got_[id];
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint32_t, Decision> got_;
};

// A socket's first datagram to `firstPort`, then two more to 6000 and to
// `firstPort` again, answered `allow`.
struct DatagramCase {
    int protocol;
    std::uint16_t firstPort;
    bool allow;
    Decision first, later;
};

class SocketMonitorFlow : public ::testing::Test {
protected:
    void SetUp() override {
        tdi::TransportModel::Mstcp().Load();
        TdiInterception::Instance().SetServices(&services);
        ASSERT_TRUE(TdiInterception::Instance().InstallTdiHooks());
        Restart({});
    }
    // A monitor of `options` in place of the one running; the tests
    // reconcile when they mean to.
    void Restart(socketmon::SocketMonitorOptions options) {
        options.reconcileInterval = 0ms;
        options.appControlOn = [this] { return services.AppControlOn(); };
        monitor =
            std::make_unique<SocketMonitor>([this](std::uint32_t id, Decision d) { verdicts.Set(id, d); }, options);
        ASSERT_TRUE(monitor->Start());
    }
    void TearDown() override {
        services.Answer(true);
        monitor.reset();
        TdiInterception::Instance().RemoveTdiHooks();
        TdiInterception::Instance().SetServices(nullptr);
        tdi::TransportModel::Mstcp().Unload();
    }

    // The decision for a packet, waiting for it when the monitor held it.
    std::optional<Decision> Decide(const Packet& p) {
        const Decision d = monitor->Observe(p.queued);
        if (d != Decision::Hold) return d;
        return verdicts.Wait(p.queued.id);
    }

    std::vector<ConnectionRecord> Table() {
        std::vector<std::uint8_t> buffer(waldr::kMaxConnectionRecords * waldr::kConnectionRecordSize);
        const std::size_t bytes = TdiInterception::Instance().ReadConnections(buffer.data(), buffer.size());
        std::vector<ConnectionRecord> rows(bytes / sizeof(ConnectionRecord));
        if (!rows.empty()) std::memcpy(rows.data(), buffer.data(), bytes);
        return rows;
    }

    // Each case on a socket of its own: one question per socket, refused
    // datagrams not counted.
    void PlayDatagramCases(std::initializer_list<DatagramCase> cases) {
        std::uint64_t sent = 0;
        for (const DatagramCase& c : cases) {
            SCOPED_TRACE(std::to_string(c.protocol) + " first to " + std::to_string(c.firstPort));
            Fd udp(::socket(AF_INET, SOCK_DGRAM, c.protocol));
            ASSERT_TRUE(Bind(udp.fd, 0));
            const std::uint16_t local = LocalPort(udp.fd);
            const std::size_t before = services.Asks().size();
            services.allow = c.allow;
            const std::uint8_t protocol = static_cast<std::uint8_t>(c.protocol);
            EXPECT_EQ(Decide(Packet(nextId++, true, protocol, kLo, local, kLo, c.firstPort, 0, 60)), c.first);
            for (std::uint16_t port : {std::uint16_t(6000), c.firstPort})
                EXPECT_EQ(Decide(Packet(nextId++, true, protocol, kLo, local, kLo, port, 0, 60)), c.later);
            const auto asks = services.Asks();
            ASSERT_EQ(asks.size() - before, 1u);
            EXPECT_EQ(asks.back().operation, waldr::kOpUdpSend);
            EXPECT_EQ(asks.back().port, c.firstPort == 53 ? 6000 : c.firstPort);
            sent += (c.first == Decision::Accept) + 2 * (c.later == Decision::Accept);
        }
        EXPECT_EQ(TdiInterception::Instance().Counters().UdpSent.get(), sent * 60u);
    }

    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    TestServices services;
    Verdicts verdicts;
    std::unique_ptr<SocketMonitor> monitor;
    std::uint32_t nextId = 1;
};

TEST_F(SocketMonitorFlow, OutgoingConnectIsAskedOnceAndDecidesTheSyn) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "allowed" : "denied");
        TcpPair pair;
        services.Close();
        const std::size_t before = services.Asks().size();
        Packet syn(nextId++, true, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, kSyn, 0);
        ASSERT_EQ(monitor->Observe(syn.queued), Decision::Hold);
        ASSERT_TRUE(services.WaitAsks(before + 1));
        // A retransmission while the answer is pending waits behind the first SYN.
        Packet again(nextId++, true, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, kSyn, 0);
        ASSERT_EQ(monitor->Observe(again.queued), Decision::Hold);
        services.Answer(allow);
        const Decision expected = allow ? Decision::Accept : Decision::Reject;
        EXPECT_EQ(verdicts.Wait(syn.queued.id), expected);
        EXPECT_EQ(verdicts.Wait(again.queued.id), expected);
        // Once decided, a later SYN of the socket follows the stored answer.
        Packet late(nextId++, true, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, kSyn, 0);
        EXPECT_EQ(Decide(late), expected);

        const auto asks = services.Asks();
        ASSERT_EQ(asks.size(), allow ? 1u : 2u);
        const AskRecord& ask = asks.back();
        EXPECT_EQ(ask.operation, waldr::kOpTcpConnect);
        EXPECT_EQ(ask.pid, pid);
        EXPECT_EQ(ask.remote, kLo);
        EXPECT_EQ(ask.port, pair.serverPort);
    }
}

TEST_F(SocketMonitorFlow, ConnectionCountsPayloadAndGoesAwayWithItsSocket) {
    TcpPair pair;
    const std::uint16_t c = pair.clientPort, s = pair.serverPort;
    const struct {
        bool outgoing;
        std::uint8_t flags;
        std::uint32_t payload;
    } packets[] = {
        {true, kSyn, 0},    {false, kSyn | kAck, 0}, {true, kAck, 0},  {true, kAck, 100},
        {false, kAck, 250}, {true, kAck, 1000},      {false, kAck, 0},
    };
    for (const auto& p : packets)
        ASSERT_EQ(Decide(Packet(nextId++, p.outgoing, IPPROTO_TCP, kLo, c, kLo, s, p.flags, p.payload)),
                  Decision::Accept);

    auto rows = Table();
    auto row = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.RemotePort.get() == s; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->ProcessId.get(), pid);
    EXPECT_EQ(row->LocalPort.get(), c);
    EXPECT_EQ(row->RequestedPort.get(), 0);  // ephemeral
    EXPECT_EQ(row->ConnectionState.get(), waldr::kConnectionConnected);
    EXPECT_EQ(row->BytesSent.get(), 1100u);
    EXPECT_EQ(row->BytesReceived.get(), 250u);

    pair.client.Close();
    // The kernel may finish releasing the closed socket a moment later.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        monitor->Reconcile();
        rows = Table();
        gone = std::none_of(rows.begin(), rows.end(), [&](auto& r) { return r.LocalPort.get() == c; });
    }
    EXPECT_TRUE(gone);
}

TEST_F(SocketMonitorFlow, FinBothWaysOrResetClosesTheConnection) {
    for (const std::uint8_t last : {kFin, kRst}) {
        TcpPair pair;
        const std::uint16_t c = pair.clientPort, s = pair.serverPort;
        ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, c, kLo, s, kSyn, 0)), Decision::Accept);
        ASSERT_EQ(Decide(Packet(nextId++, false, IPPROTO_TCP, kLo, c, kLo, s, kSyn | kAck, 0)), Decision::Accept);
        auto rowsOfClient = [&] {
            const auto rows = Table();
            return std::count_if(rows.begin(), rows.end(), [&](auto& r) { return r.LocalPort.get() == c; });
        };
        ASSERT_EQ(rowsOfClient(), 1);
        if (last == kFin) {
            ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, c, kLo, s, kFin | kAck, 0)), Decision::Accept);
        }
        EXPECT_EQ(rowsOfClient(), 1);  // half closed: still counting
        ASSERT_EQ(Decide(Packet(nextId++, false, IPPROTO_TCP, kLo, c, kLo, s, last | kAck, 0)), Decision::Accept);
        EXPECT_EQ(rowsOfClient(), 0);
        // Trailing packets of the closed flow pass without records.
        ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, c, kLo, s, kAck, 0)), Decision::Accept);
        EXPECT_EQ(rowsOfClient(), 0);
    }
}

TEST_F(SocketMonitorFlow, ResetToAPendingConnectFailsIt) {
    TcpPair pair;
    const std::uint16_t c = pair.clientPort, s = pair.serverPort;
    ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, c, kLo, s, kSyn, 0)), Decision::Accept);
    ASSERT_EQ(Decide(Packet(nextId++, false, IPPROTO_TCP, kLo, c, kLo, s, kRst | kAck, 0)), Decision::Accept);
    // The address stays while its socket does; the failed connection is gone.
    for (const auto& r : Table()) EXPECT_NE(r.ConnectionState.get(), waldr::kConnectionConnecting);
}

TEST_F(SocketMonitorFlow, IncomingSynToAListenerAsksListenOnce) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow ? "allowed" : "denied");
        Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_TRUE(Bind(listener.fd, 0));
        ASSERT_EQ(::listen(listener.fd, 4), 0);
        const std::uint16_t port = LocalPort(listener.fd);
        const std::size_t before = services.Asks().size();
        services.allow = allow;
        const Decision expected = allow ? Decision::Accept : Decision::Drop;
        for (std::uint16_t peerPort : {40001, 40002})
            EXPECT_EQ(Decide(Packet(nextId++, false, IPPROTO_TCP, kLo, port, kPeer, peerPort, kSyn, 0)), expected);
        const auto asks = services.Asks();
        ASSERT_EQ(asks.size(), before + 1);
        EXPECT_EQ(asks.back().operation, waldr::kOpTcpListen);
        EXPECT_EQ(asks.back().pid, pid);
        EXPECT_EQ(asks.back().port, port);

        const auto rows = Table();
        const auto accepted = std::count_if(rows.begin(), rows.end(), [&](auto& r) {
            return r.LocalPort.get() == port && r.ConnectionState.get() == waldr::kConnectionAccepted &&
                   r.RemoteAddr.raw() == kPeer;
        });
        EXPECT_EQ(accepted, allow ? 2 : 0);
        EXPECT_EQ(TdiInterception::Instance().IsAuthorisedPort(IPPROTO_TCP, port), allow);
        if (!allow) continue;

        // The first reply over the listener's connections may be asked about, once.
        for (std::uint16_t peerPort : {40001, 40002})
            EXPECT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, port, kPeer, peerPort, kAck, 100)),
                      Decision::Accept);
        EXPECT_EQ(services.Asks().size(), before + 2);
        EXPECT_EQ(services.Asks().back().operation, waldr::kOpTcpSend);
        EXPECT_EQ(TdiInterception::Instance().Counters().TcpSent.get(), 200u);
    }
}

// A name look-up is never asked about and answers nothing for the socket's
// other datagrams.
TEST_F(SocketMonitorFlow, UdpSendsAskOncePerSocketAndNeverForDns) {
    PlayDatagramCases({
        {IPPROTO_UDP, 53, false, Decision::Accept, Decision::Drop},
        {IPPROTO_UDP, 53, true, Decision::Accept, Decision::Accept},
        {IPPROTO_UDP, 5353, true, Decision::Accept, Decision::Accept},
        {IPPROTO_UDP, 5353, false, Decision::Drop, Decision::Drop},
    });
}

// UDP-Lite is asked about as UDP.
TEST_F(SocketMonitorFlow, UdpLiteSendsAreAskedAsUdp) {
    if (!KernelHas(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE))
        GTEST_SKIP() << "this kernel has no UDP-Lite (socket() refuses protocol 136)";
    PlayDatagramCases({
        {IPPROTO_UDPLITE, 5353, false, Decision::Drop, Decision::Drop},
        {IPPROTO_UDPLITE, 5353, true, Decision::Accept, Decision::Accept},
    });
}

TEST_F(SocketMonitorFlow, ReconcileRegistersUdpServersAndListeners) {
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    const std::uint16_t port = BindServerPort(udp.fd);
    ASSERT_NE(port, 0);
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(Bind(listener.fd, 0));
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    const std::uint16_t tcpPort = LocalPort(listener.fd);

    services.allow = false;
    monitor->Reconcile();
    // Every listener of the machine is registered; ours are among them.
    std::map<std::uint32_t, std::uint16_t> asked;
    for (int i = 0; i < 500 && asked.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        for (const auto& a : services.Asks())
            if (a.pid == pid) asked[a.operation] = a.port;
    }
    EXPECT_EQ(asked[waldr::kOpUdpReceive], port);
    EXPECT_EQ(asked[waldr::kOpTcpListen], tcpPort);

    // A refused server's datagrams are dropped, without asking again.
    const std::size_t before = services.Asks().size();
    EXPECT_EQ(Decide(Packet(nextId++, false, IPPROTO_UDP, kLo, port, kPeer, 7000, 0, 10)), Decision::Drop);
    EXPECT_EQ(services.Asks().size(), before);

    udp.Close();
    listener.Close();
    monitor->Reconcile();
    const auto rows = Table();
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(),
                             [&](auto& r) { return r.LocalPort.get() == port || r.LocalPort.get() == tcpPort; }));
}

// A reconcile finds the same sockets whether it looks each connection up or
// walks the kernel's whole table: a live connection and a listener stay, a
// closed connection and an inbound one no socket holds go.
TEST_F(SocketMonitorFlow, ReconcileByLookUpsAgreesWithTheWalk) {
    for (const std::size_t maxLookups : {std::size_t{64}, std::size_t{0}}) {
        SCOPED_TRACE(maxLookups ? "look-ups" : "walk");
        socketmon::SocketMonitorOptions options;
        options.maxLookups = maxLookups;
        Restart(options);
        services.allow = true;

        TcpPair open, closing;
        for (const TcpPair* p : {&open, &closing})
            ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, p->clientPort, kLo, p->serverPort, kSyn, 0)),
                      Decision::Accept);
        Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_TRUE(Bind(listener.fd, 0));
        ASSERT_EQ(::listen(listener.fd, 4), 0);
        const std::uint16_t port = LocalPort(listener.fd);
        ASSERT_EQ(Decide(Packet(nextId++, false, IPPROTO_TCP, kLo, port, kPeer, 40001, kSyn, 0)), Decision::Accept);

        auto has = [&](std::uint16_t local, std::uint16_t remote) {
            const auto rows = Table();
            return std::any_of(rows.begin(), rows.end(),
                               [&](auto& r) { return r.LocalPort.get() == local && r.RemotePort.get() == remote; });
        };
        ASSERT_TRUE(has(closing.clientPort, closing.serverPort));
        ASSERT_TRUE(has(port, 40001));
        closing.client.Close();
        // The kernel may finish releasing the closed socket a moment later, and
        // a reconcile leaves the records of a socket its worker is still busy with.
        for (int i = 0; i < 100 && (has(closing.clientPort, closing.serverPort) || has(port, 40001)); ++i) {
            if (i) std::this_thread::sleep_for(20ms);
            monitor->Reconcile();
        }
        EXPECT_FALSE(has(closing.clientPort, closing.serverPort));
        EXPECT_FALSE(has(port, 40001));
        EXPECT_TRUE(has(open.clientPort, open.serverPort));
        EXPECT_TRUE(TdiInterception::Instance().IsAuthorisedPort(IPPROTO_TCP, port)) << "the listener stays";
    }
}

// A socket that sent first had its port picked by the transport and takes
// the replies unasked; one that receives first was bound by its program, and
// is asked about receiving whatever its port's number (one in the ephemeral
// range included).
TEST_F(SocketMonitorFlow, UdpReceivesAreAskedOfSocketsThatReceiveFirst) {
    for (const bool sendsFirst : {true, false}) {
        SCOPED_TRACE(sendsFirst ? "client" : "server");
        Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_TRUE(Bind(udp.fd, 0));
        const std::uint16_t local = LocalPort(udp.fd);
        const std::size_t before = services.Asks().size();
        const std::uint64_t received = TdiInterception::Instance().Counters().UdpReceived.get();
        if (sendsFirst) {
            ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_UDP, kLo, local, kPeer, 7000, 0, 5)), Decision::Accept);
        }
        const std::size_t sendAsks = services.Asks().size() - before;
        for (std::uint32_t size : {10u, 20u})
            EXPECT_EQ(Decide(Packet(nextId++, false, IPPROTO_UDP, kLo, local, kPeer, 7000, 0, size)), Decision::Accept);
        const auto asks = services.Asks();
        ASSERT_EQ(asks.size() - before - sendAsks, sendsFirst ? 0u : 1u);
        if (!sendsFirst) {
            EXPECT_EQ(asks.back().operation, waldr::kOpUdpReceive);
            EXPECT_EQ(asks.back().port, local);
        }
        EXPECT_EQ(TdiInterception::Instance().Counters().UdpReceived.get() - received, 30u);
    }
}

// One UDP socket sending to many peers is one entry; once the table is full a
// new connect is refused without a question, never passed, until it drains.
TEST_F(SocketMonitorFlow, AFullFlowTableRefusesNewFlowsInsteadOfPassingThem) {
    socketmon::SocketMonitorOptions options;
    options.maxFlows = 4;
    Restart(options);

    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(Bind(udp.fd, 0));
    const std::uint16_t local = LocalPort(udp.fd);
    for (std::uint16_t port = 6000; port < 6200; ++port)
        ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_UDP, kLo, local, kPeer, port, 0, 8)), Decision::Accept);
    EXPECT_EQ(services.Asks().size(), 1u);

    std::vector<std::unique_ptr<TcpPair>> pairs;
    auto connect = [&] {
        pairs.push_back(std::make_unique<TcpPair>());
        return Decide(
            Packet(nextId++, true, IPPROTO_TCP, kLo, pairs.back()->clientPort, kLo, pairs.back()->serverPort, kSyn, 0));
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(connect(), Decision::Accept) << i;
    const std::size_t asked = services.Asks().size();
    services.allow = true;
    EXPECT_EQ(connect(), Decision::Reject);
    EXPECT_EQ(services.Asks().size(), asked) << "refused without a question";

    pairs.clear();
    bool drained = false;
    for (int i = 0; i < 100 && !drained; ++i) {
        if (i) std::this_thread::sleep_for(20ms);
        monitor->Reconcile();
        drained = connect() == Decision::Accept;
    }
    EXPECT_TRUE(drained);
}

TEST_F(SocketMonitorFlow, StopLetsHeldPacketsThrough) {
    TcpPair pair;
    services.Close();
    Packet syn(nextId++, true, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, kSyn, 0);
    ASSERT_EQ(monitor->Observe(syn.queued), Decision::Hold);
    ASSERT_TRUE(services.WaitAsks(1));
    Packet again(nextId++, true, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, kSyn, 0);
    ASSERT_EQ(monitor->Observe(again.queued), Decision::Hold);
    std::thread answer([&] {
        std::this_thread::sleep_for(50ms);
        services.Answer(true);
    });
    monitor->Stop();
    answer.join();
    EXPECT_EQ(verdicts.Wait(syn.queued.id), Decision::Accept);
    EXPECT_EQ(verdicts.Wait(again.queued.id), Decision::Accept);
}

// A socket whose owner cannot be found is refused unasked while per-program
// control is on; without control it passes, recorded for no program.
TEST_F(SocketMonitorFlow, SocketOfNoKnownProcessActsForNoProgram) {
    const auto emptyProc = std::filesystem::temp_directory_path() / "pavise-empty-proc";
    std::filesystem::create_directories(emptyProc);
    socketmon::SocketMonitorOptions options;
    options.procRoot = emptyProc;
    for (const bool control : {true, false}) {
        services.control = control;
        Restart(options);
        TcpPair pair;
        EXPECT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, kSyn, 0)),
                  control ? Decision::Reject : Decision::Accept);
        EXPECT_EQ(services.Asks().size(), control ? 0u : 1u) << control;
        for (const auto& ask : services.Asks()) EXPECT_EQ(ask.pid, 0u);
        const auto rows = Table();
        ASSERT_EQ(rows.size(), control ? 0u : 1u);
        for (const auto& row : rows) EXPECT_EQ(row.ProcessId.get(), 0u);
        monitor.reset();
    }
    std::filesystem::remove_all(emptyProc);
}

// A packet that cannot be read, a TCP packet of no connection the kernel
// knows, a SYN or datagram of no socket while control is on and the transports that
// cannot be asked about are refused; what the kernel itself sends and
// protocols without ports pass.
TEST_F(SocketMonitorFlow, WhatCannotBeJudgedIsRefused) {
    std::uint8_t junk[60] = {0x45};
    junk[9] = IPPROTO_TCP;
    for (std::size_t size : {0u, 10u, 20u, 24u}) {
        QueuedPacket q{nextId++, true, 1, junk, size, size, true};
        EXPECT_EQ(monitor->Observe(q), Decision::Drop) << size;
    }
    EXPECT_EQ(monitor->Unreadable(socketmon::ParseResult::BadIpHeader), 2u);
    EXPECT_EQ(monitor->Unreadable(socketmon::ParseResult::BadTransportHeader), 2u);

    TcpPair known;  // connected before anything was seen of it
    const struct {
        const char* what;
        bool outgoing;
        std::uint8_t protocol;
        std::uint16_t local, remote;
        std::uint8_t flags;
        std::uint32_t payload;
        bool control;
        Decision expected;
    } cases[] = {
        {"data of a connection the kernel knows", true, IPPROTO_TCP, known.clientPort, known.serverPort, kAck, 100,
         true, Decision::Accept},
        {"data of no socket", true, IPPROTO_TCP, 1, 2, kAck | 0x08, 100, true, Decision::Drop},
        {"a peer's stray segment", false, IPPROTO_TCP, 1, 2, kAck, 100, true, Decision::Drop},
        {"a reset", true, IPPROTO_TCP, 1, 2, kRst | kAck, 0, true, Decision::Accept},
        {"a raw socket's SYN", true, IPPROTO_TCP, 1, 2, kSyn, 0, true, Decision::Reject},
        {"a raw socket's SYN, control off", true, IPPROTO_TCP, 3, 4, kSyn, 0, false, Decision::Accept},
        // A socket closed before it was looked up, without the hooks to name it.
        {"a datagram of no socket", true, IPPROTO_UDP, 7, 9, 0, 100, true, Decision::Drop},
        {"a datagram of no socket, control off", true, IPPROTO_UDP, 7, 9, 0, 100, false, Decision::Accept},
        {"a name look-up of no socket", true, IPPROTO_UDP, 7, 53, 0, 100, true, Decision::Accept},
        {"a datagram to no socket", false, IPPROTO_UDP, 7, 9, 0, 100, true, Decision::Accept},
        {"SCTP", true, IPPROTO_SCTP, 5, 6, 0, 100, true, Decision::Drop},
        {"SCTP, control off", true, IPPROTO_SCTP, 5, 6, 0, 100, false, Decision::Accept},
        {"ICMP", true, IPPROTO_ICMP, 0, 0, 0, 100, true, Decision::Accept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.control = c.control;
        const std::uint32_t remote = c.protocol == IPPROTO_TCP && c.local == known.clientPort ? kLo : kPeer;
        EXPECT_EQ(Decide(Packet(nextId++, c.outgoing, c.protocol, kLo, c.local, remote, c.remote, c.flags, c.payload)),
                  c.expected);
    }
    Packet refused(nextId++, true, IPPROTO_TCP, kLo, 1, kPeer, 2, kSyn, 0);
    refused.queued.filterAccepted = false;
    EXPECT_EQ(monitor->Observe(refused.queued), Decision::Drop);
    EXPECT_TRUE(services.Asks().empty());
}

// The queue reader never waits for the user: a listener's connection whose
// send was answered while control was off is asked about once control is on,
// on the socket's worker, while every other packet keeps passing.
TEST_F(SocketMonitorFlow, ASendThatNeedsAnAnswerWaitsBehindItsSocketNotOnTheReader) {
    services.control = false;
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(Bind(listener.fd, 0));
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    const std::uint16_t port = LocalPort(listener.fd);
    ASSERT_EQ(Decide(Packet(nextId++, false, IPPROTO_TCP, kLo, port, kPeer, 40001, kSyn, 0)), Decision::Accept);
    ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, port, kPeer, 40001, kAck, 10)), Decision::Accept);
    ASSERT_TRUE(services.Asks().empty()) << "the listener is not asked about while control is off";
    TcpPair other;
    ASSERT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, other.clientPort, kLo, other.serverPort, kSyn, 0)),
              Decision::Accept);
    const std::size_t before = services.Asks().size();

    services.control = true;
    services.Close();
    Packet reply(nextId++, true, IPPROTO_TCP, kLo, port, kPeer, 40001, kAck, 10);
    auto observed = std::async(std::launch::async, [&] { return monitor->Observe(reply.queued); });
    ASSERT_EQ(observed.wait_for(2s), std::future_status::ready) << "the reader waited for the user";
    EXPECT_EQ(observed.get(), Decision::Hold);
    ASSERT_TRUE(services.WaitAsks(before + 1));
    EXPECT_EQ(services.Asks().back().operation, waldr::kOpTcpSend);
    EXPECT_EQ(services.Asks().back().port, 40001);
    // Meanwhile: the other connection's data passes while the question is open
    // (from its own socket's worker, should that still be finishing the
    // connect), and the listener's next packet waits behind the question.
    EXPECT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, other.clientPort, kLo, other.serverPort, kAck, 50)),
              Decision::Accept);
    Packet next(nextId++, true, IPPROTO_TCP, kLo, port, kPeer, 40001, kAck, 10);
    EXPECT_EQ(monitor->Observe(next.queued), Decision::Hold);
    services.Answer(false);
    EXPECT_EQ(verdicts.Wait(reply.queued.id), Decision::Reject);
    EXPECT_EQ(verdicts.Wait(next.queued.id), Decision::Reject);
    EXPECT_EQ(services.Asks().size(), before + 1);
}

// A SYN on the address pair of a connection that ended (after a FIN, after a
// reset, or unseen) from a new socket is a new connection: asked about, and
// refused when denied; an allowed reconnect still connects.
TEST_F(SocketMonitorFlow, ANewSocketOnAnOldConnectionsPairIsANewConnection) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(Bind(listener.fd, 0));
    ASSERT_EQ(::listen(listener.fd, 64), 0);  // never accepted: room for every case's connections
    const std::uint16_t server = LocalPort(listener.fd);
    const int one = 1;
    auto connectFrom = [&](std::uint16_t port) {
        auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
        ::setsockopt(fd->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_TRUE(Bind(fd->fd, port));
        auto s = Loopback(server);
        EXPECT_EQ(::connect(fd->fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
        return fd;
    };
    auto resetAndClose = [](std::unique_ptr<Fd>& fd) {
        const linger abort{1, 0};
        ::setsockopt(fd->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        fd.reset();
    };
    for (const std::uint8_t end : {kFin, kRst, std::uint8_t(0)}) {
        for (const bool allow : {false, true}) {
            SCOPED_TRACE(std::string(end == kFin   ? "after a FIN"
                                     : end == kRst ? "after a reset"
                                                   : "end unseen") +
                         (allow ? ", allowed" : ", denied"));
            services.allow = true;
            auto first = connectFrom(0);
            const std::uint16_t c = LocalPort(first->fd);
            auto packet = [&](bool out, std::uint8_t flags) {
                return Decide(Packet(nextId++, out, IPPROTO_TCP, kLo, c, kLo, server, flags, 0));
            };
            ASSERT_EQ(packet(true, kSyn), Decision::Accept);
            ASSERT_EQ(packet(false, kSyn | kAck), Decision::Accept);
            if (end == kFin) {
                ASSERT_EQ(packet(true, kFin | kAck), Decision::Accept);
                ASSERT_EQ(packet(false, kFin | kAck), Decision::Accept);
            } else if (end == kRst) {
                ASSERT_EQ(packet(true, kRst | kAck), Decision::Accept);
            }
            resetAndClose(first);
            auto second = connectFrom(c);
            const std::size_t before = services.Asks().size();
            services.allow = allow;
            EXPECT_EQ(packet(true, kSyn), allow ? Decision::Accept : Decision::Reject);
            ASSERT_EQ(services.Asks().size(), before + 1);
            EXPECT_EQ(services.Asks().back().operation, waldr::kOpTcpConnect);
            resetAndClose(second);
        }
    }

    // The new socket's SYN comes while the old connect's question is open: it
    // waits behind it on the old socket's worker, and is still its own connect.
    services.Close();
    auto first = connectFrom(0);
    const std::uint16_t c = LocalPort(first->fd);
    const std::size_t before = services.Asks().size();
    Packet old(nextId++, true, IPPROTO_TCP, kLo, c, kLo, server, kSyn, 0);
    ASSERT_EQ(monitor->Observe(old.queued), Decision::Hold);
    ASSERT_TRUE(services.WaitAsks(before + 1));
    resetAndClose(first);
    auto second = connectFrom(c);
    Packet renewed(nextId++, true, IPPROTO_TCP, kLo, c, kLo, server, kSyn, 0);
    ASSERT_EQ(monitor->Observe(renewed.queued), Decision::Hold);
    services.Answer(true);
    EXPECT_EQ(verdicts.Wait(old.queued.id), Decision::Accept);
    EXPECT_EQ(verdicts.Wait(renewed.queued.id), Decision::Accept);
    EXPECT_EQ(services.Asks().size(), before + 2) << "the new socket's connect followed the old one's answer";
    resetAndClose(second);
}

// The reconcile sweeps and counts the very connection the reader is judging
// (it is offered to the fast path, so every reconcile reads its count): the
// connection is one thread's at a time, so every packet still gets its
// verdict, those that came during the reconcile's turn from the socket's
// worker, and every byte is counted once.
TEST_F(SocketMonitorFlow, TheReaderAndTheReconcileTakeTurnsOnAConnection) {
    socketmon::SocketMonitorOptions options;
    options.countSkipped = true;
    Restart(options);
    TcpPair pair;
    auto packet = [&](bool outgoing, std::uint8_t flags, std::uint32_t payload) {
        Packet p(nextId++, outgoing, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, flags, payload);
        p.queued.generation = 1;
        return p;
    };
    ASSERT_EQ(Decide(packet(true, kSyn, 0)), Decision::Accept);
    ASSERT_EQ(Decide(packet(false, kSyn | kAck, 0)), Decision::Accept);

    std::atomic<bool> judged{false};
    std::atomic<int> reconciles{0};
    std::thread reconciler([&] {
        for (; !judged; ++reconciles) monitor->Reconcile();
    });
    // Packets until the reconcile has been round many times (bounded).
    int packets = 0, refused = 0;
    for (; (packets < 2000 || reconciles < 20) && packets < 200000 && refused == 0; ++packets) {
        const auto d = Decide(packet(packets % 2 == 0, kAck, 10));
        if (d != Decision::Accept && d != Decision::AcceptFlow) ++refused;
    }
    judged = true;
    reconciler.join();
    EXPECT_EQ(refused, 0);
    EXPECT_GE(reconciles, 20);

    const auto rows = Table();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.LocalPort.get() == pair.clientPort; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->BytesSent.get(), (packets + 1) / 2 * 10u);
    EXPECT_EQ(row->BytesReceived.get(), packets / 2 * 10u);
}

}  // namespace
