// Cost of the socket monitor's per-packet paths on loopback sockets of this
// process: a data packet of a known connection, and a new outgoing connect
// from its SYN to the verdict (sock_diag look-up, owner, transport calls and
// an immediate answer).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "driver/TdiInterception.h"
#include "platform/socketmon/SocketMonitor.h"
#include "platform/tdi/TransportModel.h"

namespace {

using ndis::Decision;
using ndis::QueuedPacket;

// Application control is on and Ask agrees at once, so the measured time holds no wait for a
// user's answer.
class AllowAll final : public waldr::TdiDriverServices {
public:
    bool AppControlOn() const override { return true; }
    void SetAppControl(bool) override {}
    std::uint32_t ProcessIdKey() const override { return 0; }
    bool Ask(std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t) override { return true; }
};

// Hands a verdict from the monitor's callback to the waiting benchmark. It keeps only the latest
// id, which is enough because the benchmarks wait for one packet before they send the next. A
// verdict that comes before Wait is not lost: the condition is then already true.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::uint32_t last = 0;
    void Set(std::uint32_t id) {
        std::lock_guard lock(mu);
        last = id;
        cv.notify_all();
    }
    void Wait(std::uint32_t id) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return last == id; });
    }
};

// An IPv4 and a TCP header without options, 40 bytes together. The queued entry points into this
// object's own array, so a copied or moved Packet would still refer to the old one: keep it in
// place while it is in use.
struct Packet {
    std::uint8_t bytes[40] = {};
    QueuedPacket queued{};
    Packet(std::uint32_t id, bool outgoing, std::uint16_t localPort, std::uint16_t remotePort, std::uint8_t flags,
           std::uint32_t payload) {
        const std::uint32_t lo = htonl(INADDR_LOOPBACK);
        // The payload is counted but not stored. For 1400 bytes the total is 1440, or 0x05A0, so
        // bytes 2 and 3 become 0x05 and 0xA0.
        const std::size_t total = 40 + payload;
        bytes[0] = 0x45;
        bytes[2] = std::uint8_t(total >> 8);
        bytes[3] = std::uint8_t(total);
        bytes[9] = IPPROTO_TCP;
        std::memcpy(bytes + 12, &lo, 4);
        std::memcpy(bytes + 16, &lo, 4);
        // The header names the sender's port first, so the local port is the source of an outgoing
        // packet and the destination of an incoming one.
        const std::uint16_t sport = outgoing ? localPort : remotePort, dport = outgoing ? remotePort : localPort;
        bytes[20] = std::uint8_t(sport >> 8);
        bytes[21] = std::uint8_t(sport);
        bytes[22] = std::uint8_t(dport >> 8);
        bytes[23] = std::uint8_t(dport);
        bytes[32] = 5 << 4;
        bytes[33] = flags;
        queued = QueuedPacket{id, outgoing, 1, bytes, 40, total, true};
    }
};

// Asks the kernel for the port, as the sockets here leave the choice to it. The result is in host
// byte order.
std::uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Builds what a benchmark needs and takes it down in reverse. The monitor's callback keeps a
// pointer to this object, so it must not be moved.
struct Setup {
    AllowAll services;
    Waiter waiter;
    std::unique_ptr<socketmon::SocketMonitor> monitor;
    int listener = -1;
    std::uint16_t serverPort = 0;
    Setup() {
        tdi::TransportModel::Mstcp().Load();
        waldr::TdiInterception::Instance().SetServices(&services);
        waldr::TdiInterception::Instance().InstallTdiHooks();
        socketmon::SocketMonitorOptions options;
        options.reconcileInterval = std::chrono::milliseconds(0);
        monitor =
            std::make_unique<socketmon::SocketMonitor>([this](std::uint32_t id, Decision) { waiter.Set(id); }, options);
        monitor->Start();
        // The port in the address stays 0, so the kernel picks a free one and LocalPort reads it
        // back.
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1024);
        serverPort = LocalPort(listener);
    }
    ~Setup() {
        ::close(listener);
        // The monitor goes first, while the hooks, the services and the waiter it may still use
        // are there.
        monitor.reset();
        waldr::TdiInterception::Instance().RemoveTdiHooks();
        waldr::TdiInterception::Instance().SetServices(nullptr);
        tdi::TransportModel::Mstcp().Unload();
    }
    // Opens a real connection, so that look-ups find a real socket. The kernel completes it from
    // the listen queue, without an accept.
    int Connect() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(serverPort);
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        return fd;
    }
};

void BM_KnownFlowData(benchmark::State& state) {
    Setup setup;
    const int fd = setup.Connect();
    const std::uint16_t port = LocalPort(fd);
    std::uint32_t id = 1;
    // SYN and SYN-ACK go through before the timing, so the loop sees only data of a known
    // connection. The same ACK packet is then observed again and again.
    Packet syn(id++, true, port, setup.serverPort, 0x02, 0);
    if (setup.monitor->Observe(syn.queued) == Decision::Hold) setup.waiter.Wait(syn.queued.id);
    Packet synAck(id++, false, port, setup.serverPort, 0x12, 0);
    setup.monitor->Observe(synAck.queued);
    Packet data(id, true, port, setup.serverPort, 0x10, 1400);
    for (auto _ : state) benchmark::DoNotOptimize(setup.monitor->Observe(data.queued));
    ::close(fd);
}
BENCHMARK(BM_KnownFlowData);

// Argument: sockets the program keeps open besides the new one (the owner
// look-up reads the program's descriptor table).
void BM_NewOutgoingConnect(benchmark::State& state) {
    // Times only the span from Observe to the verdict; opening and closing the connection happen
    // while the clock is paused.
    Setup setup;
    std::uint32_t id = 1;
    std::vector<int> held;
    for (int i = 0; i < state.range(0); ++i) held.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int fd = setup.Connect();
        // Each SYN needs a new id: Wait compares with the last one answered and would return at
        // once for a repeated id.
        Packet syn(id++, true, LocalPort(fd), setup.serverPort, 0x02, 0);
        state.ResumeTiming();
        if (setup.monitor->Observe(syn.queued) == Decision::Hold) setup.waiter.Wait(syn.queued.id);
        state.PauseTiming();
        ::close(fd);
        // Takes the connection off the listen queue, which would otherwise fill up: 2000 rounds
        // run against a queue of 1024.
        const int accepted = ::accept4(setup.listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (accepted >= 0) ::close(accepted);
        // Runs every 256th round, seven times in 2000, with the clock paused so it stays out of
        // the figures.
        if (++n % 256 == 0) setup.monitor->Reconcile();
        state.ResumeTiming();
    }
    for (int f : held) ::close(f);
}
// Real time, because CPU time of this thread would leave out the time it sleeps in Wait.
BENCHMARK(BM_NewOutgoingConnect)->Arg(8)->Arg(512)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
