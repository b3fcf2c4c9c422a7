#include "platform/socketmon/DnsFeed.h"

#include <netinet/in.h>

#include <algorithm>
#include <new>

namespace socketmon {

namespace {

constexpr std::uint16_t kDnsPort = 53;

bool Accepted(ndis::Decision d) { return d == ndis::Decision::Accept || d == ndis::Decision::AcceptFlow; }

// The transport payload as far as the queue copied it: a cut message fails
// to parse and names nothing.
std::span<const std::uint8_t> CopiedPayload(const ndis::QueuedPacket& q, const ParsedPacket& p) {
    if (q.size <= p.headers) return {};
    return {q.ip + p.headers, std::min<std::size_t>(q.size - p.headers, p.payload)};
}

}  // namespace

// Local programs' own exchanges with a server's port 53; a local DNS server
// answering peers is not a program looking a name up.
bool DnsFeed::IsDns(const ParsedPacket& p) {
    return (p.protocol == IPPROTO_UDP || p.protocol == IPPROTO_TCP) && p.remotePort == kDnsPort && p.payload > 0;
}

void DnsFeed::Observed(const ndis::QueuedPacket& q, const ParsedPacket& p, ndis::Decision decision) {
    if (names_ == nullptr || !IsDns(p)) return;
    const dnsnames::DnsFlow flow{p.protocol, p.local, p.localPort, p.remote, p.remotePort};
    const auto payload = CopiedPayload(q, p);
    if (Accepted(decision)) {
        Feed(p.outgoing, flow, payload);
        return;
    }
    if (decision != ndis::Decision::Hold) return;
    try {
        std::unique_lock lock(mu_);
        const auto early = std::find_if(early_.begin(), early_.end(), [&](const auto& e) { return e.first == q.id; });
        if (early == early_.end()) {
            if (held_.size() == kMaxHeld) held_.pop_front();
            held_.push_back({q.id, p.outgoing, flow, {payload.begin(), payload.end()}});
            return;
        }
        const bool accepted = Accepted(early->second);
        early_.erase(early);
        lock.unlock();
        if (accepted) Feed(p.outgoing, flow, payload);
    } catch (const std::bad_alloc&) {
        // Its name is not learnt; the packet's verdict is not this feed's to change.
    }
}

void DnsFeed::Decided(const ParsedPacket& p, std::uint32_t id, ndis::Decision decision) {
    if (names_ == nullptr || decision == ndis::Decision::Hold || !IsDns(p)) return;
    Held held;
    try {
        std::lock_guard lock(mu_);
        const auto it = std::find_if(held_.begin(), held_.end(), [id](const Held& h) { return h.id == id; });
        if (it == held_.end()) {
            if (early_.size() == kMaxHeld) early_.pop_front();
            early_.emplace_back(id, decision);
            return;
        }
        held = std::move(*it);
        held_.erase(it);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (Accepted(decision)) Feed(held.outgoing, held.flow, held.payload);
}

void DnsFeed::Feed(bool outgoing, const dnsnames::DnsFlow& flow, std::span<const std::uint8_t> payload) {
    try {
        if (outgoing)
            names_->NoteQuery(flow, payload);
        else
            names_->NoteAnswer(flow, payload);
    } catch (const std::bad_alloc&) {
        // As above: no name, the verdict stands.
    }
}

}  // namespace socketmon
