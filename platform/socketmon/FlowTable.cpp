/*
 * Keeps flows by address-and-port key, sockets by inode and listeners by local port, and limits
 * how large these tables grow. A packet's key is looked up first; on a miss one of the opening
 * calls inserts a Flow that shares its Socket record with the tables, and Sweep, Remove and Clear
 * hand what they take out to the caller in a Removed. Entries carry the generation they were made
 * in, which Sweep compares with that of a socket listing. Nothing here takes a lock, so callers
 * must not let calls overlap.
 */
#include "platform/socketmon/FlowTable.h"

#include <malloc.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace socketmon {

namespace {

constexpr std::size_t kMaxNoSocketPorts = 4096;
constexpr auto kNoSocketTime = std::chrono::milliseconds(200);

}  // namespace

// True when the reset ended a connection attempt still under way, false for an established or
// already closed flow. The flow stays in the table, marked closed, until Sweep or Remove takes it.
bool Flow::Reset() {
    const bool wasConnecting = connecting;
    closed = true;
    connecting = false;
    return wasConnecting;
}

// True once per attempt: a retransmitted SYN-ACK finds connecting already false.
bool Flow::SynAck() {
    const bool completes = connecting;
    connecting = false;
    return completes;
}

bool Flow::Fin(bool outgoing) {
    (outgoing ? finLocal : finRemote) = true;
    // Only the FIN that completes the pair returns true; a repeated one, or one after Reset, finds
    // closed set.
    if (!finLocal || !finRemote || closed) return false;
    closed = true;
    return true;
}

FlowKey FlowKey::Tcp(const ParsedPacket& p) {
    return FlowKey{IPPROTO_TCP, p.local, p.remote, p.localPort, p.remotePort};
}

// The remote end stays zero, so packets from every peer to one local address, port and protocol
// share a key.
FlowKey FlowKey::LocalEnd(const ParsedPacket& p) { return FlowKey{p.protocol, p.local, {}, p.localPort, 0}; }

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
    std::uint64_t w[4];
    std::memcpy(w, k.localAddr.data(), 16);
    std::memcpy(w + 2, k.remoteAddr.data(), 16);
    // Protocol in the low 8 bits, remote port from bit 8, local port from bit 24: ports 443 and 53
    // over TCP (6) give 0x1BB003506.
    std::uint64_t h = (std::uint64_t(k.localPort) << 24) | (std::uint64_t(k.remotePort) << 8) | k.protocol;
    // Multiplying carries differences only towards the high bits; the shifts here and in the
    // return bring them down again, where a bucket index is taken from.
    for (std::uint64_t a : w) h = (h ^ a) * 0x9E3779B97F4A7C15ull + (h >> 29);
    return static_cast<std::size_t>(h ^ (h >> 31));
}

std::shared_ptr<Flow> FlowTable::Find(const FlowKey& key) const {
    const auto it = flows_.find(key);
    return it == flows_.end() ? nullptr : it->second;
}

std::shared_ptr<Flow> FlowTable::FindOrOpen(const FlowKey& key, const SocketEntry& entry, SocketKind kind) {
    if (auto flow = Find(key)) return flow;
    // Checked before SocketFor, so that a full flow table does not leave behind a new socket
    // record without a flow.
    if (flows_.size() >= maxFlows_) {
        ReportFull("flow");
        return nullptr;
    }
    auto socket = SocketFor(entry, kind);
    if (!socket) return nullptr;
    return Insert(key, std::move(socket), false);
}

// The listener's answer covers its connections, tracked or not; a peer's
// flood of connections may fill only part of the table, so that local
// programs' own flows can still be tracked and asked about.
std::shared_ptr<Flow> FlowTable::OpenInbound(const FlowKey& key, std::shared_ptr<Socket> listener) {
    // With maxFlows_ at 1000, the 501st inbound flow is refused. The caller must have found no
    // flow under this key: Insert would replace it, yet it would be counted twice.
    if (inboundFlows_ >= maxFlows_ / 2 || flows_.size() >= maxFlows_) return nullptr;
    ++inboundFlows_;
    return Insert(key, std::move(listener), true);
}

std::shared_ptr<Flow> FlowTable::OpenSubflow(const FlowKey& key, const SocketEntry& entry) {
    if (auto flow = Find(key)) return flow;
    if (flows_.size() >= maxFlows_) {
        ReportFull("flow");
        return nullptr;
    }
    // This record never enters sockets_; the flow alone leads to it, which is why Sweep and Remove
    // report it together with the flow.
    auto s = MakeSocket(entry, SocketKind::TcpClient);
    s->subflow = true;
    return Insert(key, std::move(s), false);
}

std::shared_ptr<Flow> FlowTable::Insert(const FlowKey& key, std::shared_ptr<Socket> socket, bool inbound) {
    auto flow = std::make_shared<Flow>();
    flow->socket = std::move(socket);
    flow->inbound = inbound;
    flow->generation = generation_;
    flows_[key] = flow;
    return flow;
}

std::shared_ptr<Socket> FlowTable::SocketFor(const SocketEntry& entry, SocketKind kind) {
    auto it = sockets_.find(entry.inode);
    // An inode seen with another kind gets a fresh record. Flows of the former one keep it alive
    // through their pointer until Sweep finds, by SocketGone, that it was replaced.
    if (it != sockets_.end() && it->second->kind == kind) return it->second;
    return NewSocket(entry, kind);
}

std::shared_ptr<Socket> FlowTable::MakeSocket(const SocketEntry& entry, SocketKind kind) const {
    auto s = std::make_shared<Socket>();
    s->kind = kind;
    s->inode = entry.inode;
    s->cookie = entry.cookie;
    s->localAddr = entry.localAddr;
    s->local = entry.local;
    s->localPort = entry.localPort;
    s->generation = generation_;
    return s;
}

std::shared_ptr<Socket> FlowTable::NewSocket(const SocketEntry& entry, SocketKind kind) {
    if (sockets_.size() >= maxFlows_) {
        ReportFull("socket");
        return nullptr;
    }
    auto s = MakeSocket(entry, kind);
    sockets_[entry.inode] = s;
    if (kind == SocketKind::TcpListener) listeners_[entry.localPort] = s;
    return s;
}

// A listener bound to any address takes connections to every local address of
// its family (an IPv6 one bound to :: IPv4 ones too).
std::shared_ptr<Socket> FlowTable::ListenerFor(const ParsedPacket& p) const {
    static const Address kAny6{}, kAny4 = MappedAddress(0);
    const auto it = listeners_.find(p.localPort);
    if (it == listeners_.end()) return nullptr;
    const Address& bound = it->second->local;
    // The IPv4 wildcard in mapped form differs from the all-zero IPv6 one, so it needs its own
    // test and takes mapped local addresses only.
    const bool takes = bound == p.local || bound == kAny6 || (bound == kAny4 && IsMapped(p.local));
    return takes ? it->second : nullptr;
}

// A peer's flood to a port nothing listens on would cost a socket look-up per
// packet and outrun the queue reader. Once a look-up found no socket, the
// port's packets are dropped for a moment without one: the kernel would only
// have answered them with a reset or a port-unreachable.
bool FlowTable::NoSocketLately(const ParsedPacket& p) const {
    const auto it = noSocket_.find(FlowKey::LocalEnd(p));
    return it != noSocket_.end() && std::chrono::steady_clock::now() < it->second;
}

void FlowTable::NoteNoSocket(const ParsedPacket& p) {
    // Bounds memory when many ports are probed; forgetting everything costs no more than one fresh
    // look-up per port. Expired entries otherwise stay until overwritten.
    if (noSocket_.size() >= kMaxNoSocketPorts) noSocket_.clear();
    noSocket_[FlowKey::LocalEnd(p)] = std::chrono::steady_clock::now() + kNoSocketTime;
}

void FlowTable::ReportFull(const char* table) {
    if (fullReported_) return;
    fullReported_ = true;
    std::fprintf(stderr,
                 "waldr: the %s table is full (%zu entries): flows that cannot be tracked are refused until it "
                 "drains\n",
                 table, maxFlows_);
}

FlowTable::Removed FlowTable::Sweep(std::uint64_t generation, const LiveSockets& live,
                                    const std::function<bool(const Socket&)>& busy) {
    Removed removed;
    // Sockets go first, because the flow pass asks SocketGone whether sockets_ still holds a
    // flow's record.
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        const Socket& s = *it->second;
        // A record as new as the listing may be missing from it merely because the socket was
        // opened later, so only older ones are judged by their absence.
        if (s.generation < generation && !busy(s) && !live.inodes.count(s.inode)) {
            removed.sockets.push_back(it->second);
            // A later listener may have taken over the port's slot; its entry must survive the
            // removal of this one.
            if (auto l = listeners_.find(s.localPort); l != listeners_.end() && l->second == it->second)
                listeners_.erase(l);
            it = sockets_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = flows_.begin(); it != flows_.end();) {
        const Flow& f = *it->second;
        if (busy(*f.socket)) {
            ++it;
            continue;
        }
        const bool tupleGone =
            it->first.protocol == IPPROTO_TCP && f.generation < generation && !live.connected.count(it->first);
        // A subflow's record is its flow's alone: both go with its 4-tuple.
        const bool gone = f.socket->subflow ? tupleGone || !live.inodes.count(f.socket->inode) : SocketGone(f);
        // A listener outlives its connections, so an accepted flow goes with its 4-tuple. An open
        // client flow missing from the listing stays as long as its socket record does, and a
        // closed one goes once it is older than the listing.
        if (gone || (tupleGone && (f.closed || f.socket->kind == SocketKind::TcpListener)) ||
            (f.closed && f.generation < generation)) {
            if (f.inbound) --inboundFlows_;
            if (f.socket->subflow) removed.sockets.push_back(f.socket);
            removed.flows.emplace_back(it->first, it->second);
            it = flows_.erase(it);
        } else {
            ++it;
        }
    }
    AfterSweep();
    return removed;
}

FlowTable::Removed FlowTable::Remove(const FlowKey& key) {
    Removed removed;
    const auto it = flows_.find(key);
    if (it == flows_.end()) return removed;
    // The count and the subflow's record are read before the move below empties the pointer.
    if (it->second->inbound) --inboundFlows_;
    if (it->second->socket->subflow) removed.sockets.push_back(it->second->socket);
    removed.flows.emplace_back(key, std::move(it->second));
    flows_.erase(it);
    return removed;
}

std::optional<std::vector<FlowKey>> FlowTable::ConnectionKeys(std::size_t limit) const {
    std::vector<FlowKey> keys;
    std::unordered_set<const Socket*> covered;
    for (const auto& [key, flow] : flows_) {
        if (key.protocol != IPPROTO_TCP) continue;
        // With a limit of 2, two TCP flows are returned and a third gives nullopt: the list is
        // complete or absent, never cut short.
        if (keys.size() == limit) return std::nullopt;
        keys.push_back(key);
        covered.insert(flow->socket.get());
    }
    // A client socket without a tracked flow has a connection whose key is unknown here, so the
    // list could not be complete.
    for (const auto& [inode, socket] : sockets_)
        if (socket->kind == SocketKind::TcpClient && !covered.count(socket.get())) return std::nullopt;
    return keys;
}

std::vector<std::pair<FlowKey, std::shared_ptr<Flow>>> FlowTable::Offered(
    const std::function<bool(const Socket&)>& busy) const {
    std::vector<std::pair<FlowKey, std::shared_ptr<Flow>>> offered;
    for (const auto& [key, flow] : flows_)
        if (!busy(*flow->socket) && flow->offeredGeneration != 0 && !flow->closed && flow->connection != 0)
            offered.emplace_back(key, flow);
    return offered;
}

bool FlowTable::SocketGone(const Flow& f) const {
    const auto owner = sockets_.find(f.socket->inode);
    // Pointers are compared, not just inodes, since the inode may by now belong to a newer record.
    return owner == sockets_.end() || owner->second != f.socket;
}

// After a burst the tables keep their buckets and the heap its free blocks;
// both go back once the tables hold a fraction of what they once did.
void FlowTable::AfterSweep() {
    // The gap below the limit keeps a table hovering at it from reporting again and again: with
    // 1000 entries allowed, both must fall below 900.
    if (fullReported_ && flows_.size() < maxFlows_ * 9 / 10 && sockets_.size() < maxFlows_ * 9 / 10)
        fullReported_ = false;
    const std::size_t floor = 1024;
    // The floor spares small tables: 200 flows shrink only above 4096 buckets, 5000 flows above
    // 20000.
    const bool sparse = flows_.bucket_count() > 4 * std::max(flows_.size(), floor) ||
                        sockets_.bucket_count() > 4 * std::max(sockets_.size(), floor);
    if (!sparse) return;
    // Rehashing to 0 shrinks the buckets to what the entries need; it comes before the trim so
    // that the freed arrays can be returned too.
    flows_.rehash(0);
    sockets_.rehash(0);
    ::malloc_trim(0);
}

FlowTable::Removed FlowTable::Clear() {
    Removed removed;
    for (auto& [inode, s] : sockets_) removed.sockets.push_back(s);
    for (auto& [key, f] : flows_) removed.flows.emplace_back(key, f);
    sockets_.clear();
    flows_.clear();
    listeners_.clear();
    // Must fall with flows_, or OpenInbound would go on counting flows that are gone.
    inboundFlows_ = 0;
    return removed;
}

}  // namespace socketmon
