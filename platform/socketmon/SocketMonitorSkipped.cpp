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
ndis::ConntrackTuple TupleOf(const FlowKey& key, bool inbound) {
    ndis::ConntrackTuple t;
    t.protocol = key.protocol;
    t.source = inbound ? key.remoteAddr : key.localAddr;
    t.destination = inbound ? key.localAddr : key.remoteAddr;
    t.sourcePort = inbound ? key.remotePort : key.localPort;
    t.destinationPort = inbound ? key.localPort : key.remotePort;
    return t;
}

}  // namespace

void SocketMonitor::TellUnseen(std::uint32_t pid, std::uint32_t connection, SkippedTraffic::Payload unseen) {
    ParsedPacket p;
    if (unseen.sent > 0) {
        // Counting never asks: sends of a connection whose answer is still
        // to come are not counted.
        const tdi::ScopedNoWaiting counting;
        p.payload = unseen.sent;
        Actor owner;
        owner.pid = pid;
        Send(owner, connection, p);
    }
    if (unseen.received > 0) {
        p.payload = unseen.received;
        Receive(connection, p);
    }
}

// One look-up per connection that may skip: cheaper than a dump, which walks
// the whole conntrack table, as long as such connections are few.
void SocketMonitor::CountSkipped() {
    if (!conntrack_) return;
    std::vector<std::pair<FlowKey, std::shared_ptr<Flow>>> offered;
    {
        std::lock_guard lock(mu_);
        offered = flows_.Offered([this](const Socket& s) { return Busy(s); });
    }
    for (auto& [key, flow] : offered) {
        // One another thread acts on now is counted on its end or next time.
        const auto turn = TakeTurn(flow->socket, nullptr);
        if (turn && !flow->closed) CountSkippedOf(key, *flow);
    }
}

void SocketMonitor::CountSkippedOf(const FlowKey& key, Flow& flow) {
    if (!conntrack_ || flow.offeredGeneration == 0 || flow.connection == 0) return;
    std::optional<ndis::ConntrackCounts> counts;
    {
        std::lock_guard ct(conntrackMu_);
        counts = conntrack_->CountsOf(TupleOf(key, flow.inbound));
    }
    if (counts) TellUnseen(flow.socket->pid, flow.connection, flow.skipped.Unseen(*counts, flow.inbound));
}

}  // namespace socketmon
