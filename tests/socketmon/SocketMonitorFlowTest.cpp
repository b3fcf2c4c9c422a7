// The monitor driven by packets built for real loopback sockets of this
// process, through the hooked model transport.
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
        const std::size_t header = protocol == IPPROTO_TCP ? 20 : 8;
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
    bool AppControlOn() const override { return true; }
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

class SocketMonitorFlow : public ::testing::Test {
protected:
    void SetUp() override {
        tdi::TransportModel::Mstcp().Load();
        TdiInterception::Instance().SetServices(&services);
        ASSERT_TRUE(TdiInterception::Instance().InstallTdiHooks());
        socketmon::SocketMonitorOptions options;
        options.reconcileInterval = 0ms;  // the tests reconcile when they mean to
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

TEST_F(SocketMonitorFlow, UdpSendsAskOncePerSocketAndNeverForDns) {
    struct Case {
        std::uint16_t firstPort;
        bool allow;
        std::size_t asks;
        Decision expected;
    };
    const Case cases[] = {
        {53, false, 0, Decision::Accept},  // stored as allowed without asking
        {5353, true, 1, Decision::Accept},
        {5353, false, 1, Decision::Drop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstPort);
        Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_TRUE(Bind(udp.fd, 0));
        const std::uint16_t local = LocalPort(udp.fd);
        const std::size_t before = services.Asks().size();
        services.allow = c.allow;
        for (std::uint16_t port : {c.firstPort, std::uint16_t(6000), c.firstPort})
            EXPECT_EQ(Decide(Packet(nextId++, true, IPPROTO_UDP, kLo, local, kLo, port, 0, 60)), c.expected);
        const auto asks = services.Asks();
        ASSERT_EQ(asks.size() - before, c.asks);
        if (c.asks) {
            EXPECT_EQ(asks.back().operation, waldr::kOpUdpSend);
            EXPECT_EQ(asks.back().port, c.firstPort);
        }
    }
    const auto counters = TdiInterception::Instance().Counters();
    EXPECT_EQ(counters.UdpSent.get(), 6u * 60u);  // the refused socket's datagrams are not counted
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
        options.reconcileInterval = 0ms;
        options.maxLookups = maxLookups;
        monitor =
            std::make_unique<SocketMonitor>([this](std::uint32_t id, Decision d) { verdicts.Set(id, d); }, options);
        ASSERT_TRUE(monitor->Start());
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

TEST_F(SocketMonitorFlow, UdpReceivesAreCountedForAnAllowedSocket) {
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(Bind(udp.fd, 0));
    const std::uint16_t local = LocalPort(udp.fd);
    for (std::uint32_t size : {10u, 20u})
        EXPECT_EQ(Decide(Packet(nextId++, false, IPPROTO_UDP, kLo, local, kPeer, 7000, 0, size)), Decision::Accept);
    EXPECT_TRUE(services.Asks().empty());  // requested port 0 is not asked
    EXPECT_EQ(TdiInterception::Instance().Counters().UdpReceived.get(), 30u);
}

// One UDP socket sending to many peers is one entry; once the table is full a
// new connect is refused without a question, never passed, until it drains.
TEST_F(SocketMonitorFlow, AFullFlowTableRefusesNewFlowsInsteadOfPassingThem) {
    socketmon::SocketMonitorOptions options;
    options.reconcileInterval = 0ms;
    options.maxFlows = 4;
    monitor = std::make_unique<SocketMonitor>([this](std::uint32_t id, Decision d) { verdicts.Set(id, d); }, options);
    ASSERT_TRUE(monitor->Start());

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

TEST_F(SocketMonitorFlow, SocketOfNoKnownProcessActsForNoProgram) {
    const auto emptyProc = std::filesystem::temp_directory_path() / "pavise-empty-proc";
    std::filesystem::create_directories(emptyProc);
    socketmon::SocketMonitorOptions options;
    options.reconcileInterval = 0ms;
    options.procRoot = emptyProc;
    monitor = std::make_unique<SocketMonitor>([this](std::uint32_t id, Decision d) { verdicts.Set(id, d); }, options);
    ASSERT_TRUE(monitor->Start());
    TcpPair pair;
    EXPECT_EQ(Decide(Packet(nextId++, true, IPPROTO_TCP, kLo, pair.clientPort, kLo, pair.serverPort, kSyn, 0)),
              Decision::Accept);
    ASSERT_EQ(services.Asks().size(), 1u);
    EXPECT_EQ(services.Asks()[0].pid, 0u);
    const auto rows = Table();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ProcessId.get(), 0u);
    monitor.reset();
    std::filesystem::remove_all(emptyProc);
}

TEST_F(SocketMonitorFlow, MalformedAndForeignPacketsPass) {
    std::uint8_t junk[60] = {0x45};
    for (std::size_t size : {0u, 10u, 20u, 24u}) {
        QueuedPacket q{nextId++, true, 1, junk, size, size, true};
        junk[9] = IPPROTO_TCP;
        EXPECT_EQ(monitor->Observe(q), Decision::Accept);
    }
    Packet noSocket(nextId++, true, IPPROTO_TCP, kLo, 1, kPeer, 2, kSyn, 0);
    EXPECT_EQ(monitor->Observe(noSocket.queued), Decision::Accept);
    noSocket.queued.filterAccepted = false;
    EXPECT_EQ(monitor->Observe(noSocket.queued), Decision::Drop);
    EXPECT_TRUE(services.Asks().empty());
}

}  // namespace
