// The socket monitor's count of the traffic that skipped the queue: read
// from conntrack and told to the transport as the packets it never saw, so
// that connection bytes and the traffic counters include it.
#include <netinet/in.h>

#include <utility>
#include <vector>

#include "platform/socketmon/SocketMonitor.h"
#include "platform/vxd/Vmm.h"

namespace socketmon {

namespace {

// Conntrack's original direction is the way the connection was opened.
ndis::ConntrackTuple TupleOf(const ParsedPacket& p, bool inbound) {
    ndis::ConntrackTuple t;
    t.protocol = p.protocol;
    t.source = inbound ? p.remote : p.local;
    t.destination = inbound ? p.local : p.remote;
    t.sourcePort = inbound ? p.remotePort : p.localPort;
    t.destinationPort = inbound ? p.localPort : p.remotePort;
    return t;
}

}  // namespace

void SocketMonitor::TellUnseen(std::uint32_t pid, std::uint32_t connection, SkippedTraffic::Payload unseen) {
    ParsedPacket p;
    if (unseen.sent > 0) {
        p.payload = unseen.sent;
        Send(pid, connection, p, false);
    }
    if (unseen.received > 0) {
        p.payload = unseen.received;
        Receive(connection, p);
    }
}

void SocketMonitor::CountSkipped() {
    if (!conntrack_) return;
    std::vector<std::pair<ndis::ConntrackTuple, ndis::ConntrackCounts>> marked;
    {
        std::lock_guard lock(conntrackMu_);
        conntrack_->ForEachMarked(options_.skippedMark, [&](const auto& tuple, const auto& counts) {
            if (tuple.protocol == IPPROTO_TCP) marked.emplace_back(tuple, counts);
        });
    }
    for (const auto& [t, counts] : marked) {
        Lock lock(mu_);
        // Opened here, its original tuple runs from the local end; opened by the peer, towards it.
        auto flow = flows_.Find(FlowKey{IPPROTO_TCP, t.source, t.destination, t.sourcePort, t.destinationPort});
        if (flow && flow->inbound) flow.reset();
        if (!flow) flow = flows_.Find(FlowKey{IPPROTO_TCP, t.destination, t.source, t.destinationPort, t.sourcePort});
        if (!flow || flow->offeredGeneration == 0 || flow->closed || flow->connection == 0) continue;
        const SkippedTraffic::Payload unseen = flow->skipped.Unseen(counts, flow->inbound);
        const std::uint32_t pid = flow->socket->pid, connection = flow->connection;
        lock.unlock();
        TellUnseen(pid, connection, unseen);
    }
}

// What skipped since the last count would be lost with the connection's records.
void SocketMonitor::CountSkippedAtClose(const ParsedPacket& p, Lock& lock, Flow& flow) {
    if (!conntrack_ || flow.offeredGeneration == 0 || flow.connection == 0) return;
    const bool inbound = flow.inbound;
    lock.unlock();
    std::optional<ndis::ConntrackCounts> counts;
    {
        std::lock_guard ct(conntrackMu_);
        counts = conntrack_->CountsOf(TupleOf(p, inbound));
    }
    lock.lock();
    if (!counts) return;
    const SkippedTraffic::Payload unseen = flow.skipped.Unseen(*counts, inbound);
    const std::uint32_t pid = flow.socket->pid, connection = flow.connection;
    lock.unlock();
    TellUnseen(pid, connection, unseen);
    lock.lock();
}

}  // namespace socketmon
