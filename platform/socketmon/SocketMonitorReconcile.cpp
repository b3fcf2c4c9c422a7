// The socket monitor's reconcile: what the kernel's socket tables hold now
// against what the monitor has records of.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include "platform/socketmon/PingSockets.h"
#include "platform/socketmon/SocketMonitor.h"
#include "platform/vxd/Vmm.h"

namespace socketmon {

struct SocketMonitor::Scan {
    LiveSockets live;
    std::vector<SocketEntry> listeners;  // TCP sockets listening
    std::vector<SocketEntry> servers;    // UDP sockets bound to a requested port, connected to no peer
};

// The reconcile closes the records of every connection whose end skipped
// the queue, in bursts, and would take the processor from the connects being
// judged meanwhile: it runs below the daemon's priority while it keeps up,
// and at it once the flow table is half full.
void SocketMonitor::ReconcileLoop() {
    constexpr int kYielding = 10;
    bool yielding = false;
    std::unique_lock lock(stopMu_);
    while (!stopping_) {
        lock.unlock();
        bool behind;
        {
            std::lock_guard flows(mu_);
            behind = flows_.FlowCount() > options_.maxFlows / 2;
        }
        if (behind == yielding && setpriority(PRIO_PROCESS, 0, behind ? 0 : kYielding) == 0) yielding = !behind;
        try {
            Reconcile();
        } catch (const std::exception& e) {
            vxd::Trace(__FILE__, __LINE__, "socket reconcile failed: %s", e.what());
        }
        lock.lock();
        stopCv_.wait_for(lock, options_.reconcileInterval, [&] { return stopping_; });
    }
}

// Connections that ended are counted as they close; those still open after.
void SocketMonitor::Reconcile() {
    if (table_ == nullptr) return;
    std::uint64_t generation;
    {
        std::lock_guard lock(mu_);
        generation = flows_.NextGeneration();
    }
    const Scan scan = ScanSockets();
    FlowTable::Removed gone;
    {
        std::lock_guard lock(mu_);
        RegisterNewcomers(scan.listeners, SocketKind::TcpListener);
        RegisterNewcomers(scan.servers, SocketKind::Udp);
        gone = flows_.Sweep(generation, scan.live, [this](const Socket& s) { return Busy(s); });
    }
    CloseRecords(gone, true);
    CountSkipped();
}

SocketMonitor::Scan SocketMonitor::ScanSockets() {
    Scan scan;
    std::optional<std::vector<FlowKey>> connections;
    if (options_.maxLookups > 0) {
        std::lock_guard lock(mu_);
        connections = flows_.ConnectionKeys(options_.maxLookups);
    }
    if (connections) {
        ScanListeners(scan);
        LookUpConnections(*connections, scan);
    } else {
        // Sockets in time-wait have no inode and are no connection: not even
        // listed (after a burst of short connections they are most of the table).
        const std::uint32_t states = ~(1u << TCP_TIME_WAIT);
        for (const auto& e : reconcileDiag_.Dump(IPPROTO_TCP, states)) NoteTcpSocket(e, scan);
    }
    NoteDatagramSockets(reconcileDiag_.Dump(IPPROTO_UDP), scan);
    for (const SocketEntry& e : PingSockets()) scan.live.inodes.insert(e.inode);
    if (udpLite_) {
        try {
            NoteDatagramSockets(reconcileDiag_.Dump(IPPROTO_UDPLITE), scan);
        } catch (const std::exception&) {
            udpLite_ = false;  // a kernel without it: no such sockets to keep
        }
    }
    return scan;
}

void SocketMonitor::NoteDatagramSockets(const std::vector<SocketEntry>& entries, Scan& scan) const {
    for (const auto& e : entries) {
        if (e.inode == 0) continue;
        scan.live.inodes.insert(e.inode);
        if (e.state == TCP_CLOSE && e.remotePort == 0 && e.localPort != 0 && RequestedPort(e.localPort) != 0)
            scan.servers.push_back(e);
    }
}

namespace {

// A TCP socket that is a connection: neither listening nor closed.
bool IsConnection(const SocketEntry& e) {
    return e.state != TCP_LISTEN && e.state != TCP_TIME_WAIT && e.state != TCP_CLOSE;
}

}  // namespace

void SocketMonitor::NoteTcpSocket(const SocketEntry& e, Scan& scan) {
    if (e.inode) scan.live.inodes.insert(e.inode);
    if (IsConnection(e)) scan.live.connected.insert(FlowKey{IPPROTO_TCP, e.local, e.remote, e.localPort, e.remotePort});
    if (e.state == TCP_LISTEN && e.inode) scan.listeners.push_back(e);
}

// A dump of listeners alone walks only the kernel's small listening table.
void SocketMonitor::ScanListeners(Scan& scan) {
    for (const auto& e : reconcileDiag_.Dump(IPPROTO_TCP, 1u << TCP_LISTEN)) NoteTcpSocket(e, scan);
}

// The kernel answers for a connection by the connection's own addresses,
// which the key holds as the flow's packets gave them.
void SocketMonitor::LookUpConnections(const std::vector<FlowKey>& keys, Scan& scan) {
    for (const FlowKey& key : keys) {
        const auto e = reconcileDiag_.Lookup(IPPROTO_TCP, key.localAddr, key.localPort, key.remoteAddr, key.remotePort);
        if (!e) continue;
        if (e->inode) scan.live.inodes.insert(e->inode);
        if (IsConnection(*e)) scan.live.connected.insert(key);
    }
}

// Under mu_: sockets that have sent nothing yet are asked about on their
// workers, so that their first packets find the answer.
void SocketMonitor::RegisterNewcomers(const std::vector<SocketEntry>& entries, SocketKind kind) {
    for (const auto& e : entries) {
        if (flows_.HasSocket(e.inode)) continue;
        auto s = flows_.NewSocket(e, kind);
        if (!s) return;  // registered by its first packet, or refused then
        // Refused only once Stop has begun, which closes the record anyway.
        workers_->Post(s.get(), Task{s, 0, std::nullopt});
    }
}

}  // namespace socketmon
