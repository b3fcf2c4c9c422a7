// The tables as user mode reads them: the connection table, one 56-byte
// ConnectionRecord per UDP address, listening TCP address and TCP
// connection, and the traffic counters.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "driver/TdiInterceptionState.h"

namespace waldr {

using namespace tdi;

namespace {

using namespace tdi_interception;

constexpr std::size_t kMaxActors = 4096;

// Handle 0 stays 0, as the XOR would otherwise show the key as a process id. Handle 0x1234 with
// key 0xFF00 gives 0xED34.
std::uint32_t ProcessId(std::uint32_t handle, std::uint32_t key) { return handle == 0 ? 0 : handle ^ key; }

// Rows go into the caller's buffer until it, or the table's limit, is full.
class RowWriter {
public:
    // Capacity counts whole rows only: with 56-byte rows, a 200-byte buffer takes 3 and its last
    // 32 bytes stay untouched.
    RowWriter(std::uint8_t* out, std::size_t size, std::uint32_t key, bool addressed)
        : out_(out),
          stride_(addressed ? kConnectionAddressedRecordSize : kConnectionRecordSize),
          capacity_(std::min(kMaxConnectionRecords, size / stride_)),
          key_(key),
          addressed_(addressed) {}

    bool Full() const { return rows_ >= capacity_; }
    std::size_t Bytes() const { return rows_ * stride_; }

    // Fields not set here stay zero, so a row without a connection shows no remote end.
    ConnectionRecord AddressRow(const AddressRec* a) const {
        ConnectionRecord r{};
        r.AddressId = a->id;
        r.ProcessId = ProcessId(a->processHandle, key_);
        r.Permission = a->permission;
        r.Protocol = a->protocol;
        r.LocalPort = a->localPort;
        r.RequestedPort = a->requestedPort;
        r.AddressState = a->state;
        return r;
    }
    // Does not check for room, so Full() must have been false just before. Rows without a remote
    // end get 16 zero bytes when addressed.
    void Put(const ConnectionRecord& r, const std::array<std::uint8_t, 16>& remote = {}) {
        std::uint8_t* row = out_ + rows_++ * stride_;
        std::memcpy(row, &r, sizeof r);
        if (addressed_) std::memcpy(row + sizeof r, remote.data(), remote.size());
    }

private:
    std::uint8_t* out_;
    // Must stay declared before capacity_, whose initialiser divides by it: members are
    // initialised in declaration order.
    std::size_t stride_;
    std::size_t capacity_;
    std::uint32_t key_;
    bool addressed_;
    std::size_t rows_ = 0;
};

void WriteUdpRow(RowWriter& rows, const AddressRec* a) {
    ConnectionRecord r = rows.AddressRow(a);
    r.BytesSent = a->lastDatagramSent;
    r.BytesReceived = a->lastDatagramReceived;
    rows.Put(r);
}

// The listening row, then the address's connections.
void WriteTcpRows(RowWriter& rows, const AddressRec* a) {
    if (a->state == kAddressListening) {
        ConnectionRecord r = rows.AddressRow(a);
        r.ConnectionState = kConnectionListening;
        // There is no connection to name, so the address's id stands in. Addresses and connections
        // are numbered separately, so it may equal a real connection's id.
        r.ConnectionId = a->id;
        rows.Put(r);
    }
    std::uint32_t& walk = SharedState().walkCounter;
    // Zero is skipped on wraparound because new records start with walkMark 0 and would look
    // already visited, ending the walk early.
    if (++walk == 0) walk = 1;
    for (ConnectionRec* c : a->connections) {
        // Full() is asked again for each connection, as the listening row or the previous one may
        // have taken the last place.
        if (rows.Full() || c->walkMark == walk) break;
        c->walkMark = walk;
        ConnectionRecord r = rows.AddressRow(a);
        r.RemoteAddr.setRaw(c->remoteAddr);
        r.BytesSent = c->bytesSent;
        r.BytesReceived = c->bytesReceived;
        r.RemotePort = c->remotePort;
        r.ConnectionState = c->state;
        r.ConnectionId = c->id;
        rows.Put(r, c->remoteFull);
    }
}

}  // namespace

std::size_t TdiInterception::ReadConnections(std::uint8_t* out, std::size_t size, bool addressed) {
    if (out == nullptr) return 0;
    // The key is fetched before the lock is taken, so the driver's services are not called under
    // it.
    RowWriter rows(out, size, Services().ProcessIdKey(), addressed);
    // Held for the whole walk: it keeps the lists still and also guards the walk marks that
    // WriteTcpRows changes.
    std::lock_guard lock(SharedState().mu);
    for (const AddressRec* a : SharedState().addresses.Active()) {
        if (rows.Full()) break;
        if (a->protocol == kProtocolUdp)
            WriteUdpRow(rows, a);
        else if (a->protocol == kProtocolTcp)
            WriteTcpRows(rows, a);
    }
    return rows.Bytes();
}

std::vector<ProcessTraffic> TdiInterception::TakeTraffic() {
    State& s = SharedState();
    std::lock_guard lock(s.mu);
    for (AddressRec* a : s.addresses.Active()) Settle(a->unsampled, a->processHandle);
    for (ConnectionRec* c : s.connections.Active())
        if (c->address != nullptr) Settle(c->unsampled, c->address->processHandle);
    const std::uint32_t key = Services().ProcessIdKey();
    std::unordered_map<std::uint32_t, ProcessTraffic> byProcess;
    for (const auto& [handle, u] : s.settled) {
        ProcessTraffic& t = byProcess[handle];
        t.sent += u.sent;
        t.received += u.received;
        t.made += u.made;
        t.accepted += u.accepted;
    }
    for (const auto& [handle, counts] : s.refused) {
        ProcessTraffic& t = byProcess[handle];
        for (std::size_t op = 0; op < counts.size(); ++op) t.refused[op] += counts[op];
    }
    for (auto& [handle, t] : byProcess) {
        auto actor = s.actors.find(handle);
        if (actor == s.actors.end()) continue;
        t.named = true;
        t.uid = actor->second.first;
        t.path = std::move(actor->second.second);
        s.actors.erase(actor);
    }
    // Actors whose connects never completed are not kept for long.
    if (s.actors.size() > kMaxActors) s.actors.clear();
    s.settled.clear();
    s.refused.clear();
    std::vector<ProcessTraffic> out;
    out.reserve(byProcess.size());
    for (auto& [handle, t] : byProcess) {
        t.processId = ProcessId(handle, key);
        out.push_back(t);
    }
    return out;
}

// One lock covers all four reads, so the counts belong to the same moment.
TrafficCounters TdiInterception::Counters() const {
    TrafficCounters t{};
    std::lock_guard lock(SharedState().mu);
    t.TcpSent = SharedState().tcpSent;
    t.TcpReceived = SharedState().tcpReceived;
    t.UdpSent = SharedState().udpSent;
    t.UdpReceived = SharedState().udpReceived;
    return t;
}

std::size_t TdiInterception::ReadCounters(std::uint8_t* out, std::size_t size) const {
    // A buffer that is too small gets nothing rather than part of the counters.
    if (out == nullptr || size < kTrafficCountersSize) return 0;
    // Counters takes the lock itself, and the mutex is not recursive, so it must not be held here.
    TrafficCounters t = Counters();
    std::memcpy(out, &t, sizeof t);
    return sizeof t;
}

}  // namespace waldr
