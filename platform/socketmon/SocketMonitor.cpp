#include "platform/socketmon/SocketMonitor.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "platform/ndis/Ipv6.h"
#include "platform/tdi/SystemServices.h"
#include "platform/tdi/TransportModel.h"
#include "platform/vxd/Vmm.h"

namespace socketmon {

using namespace tdi;

namespace {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr std::size_t kMaxHeldPerSocket = 16;
constexpr std::size_t kMaxNoSocketPorts = 4096;
constexpr auto kNoSocketTime = std::chrono::milliseconds(200);

enum Kind { kTcpClient, kTcpListener, kUdp };
enum class Answer : std::uint8_t { Unknown, Allowed, Denied };

// Context of the connection the next IndicateConnect on this thread accepts
// with; the transport calls the connect handler on the indicating thread.
thread_local std::uint32_t t_acceptContext = 0;
std::atomic<std::uint32_t> g_nextContext{0};

std::uint32_t NewContext() {
    std::uint32_t c;
    do c = ++g_nextContext;
    while (c == 0);
    return c;
}

TdiStatus OnConnect(std::uint32_t, std::uint32_t, const void*, std::uint32_t, const void*, std::uint32_t, const void*,
                    std::uint32_t* acceptingContext, TdiConnectionInformation** acceptInfo) {
    if (acceptInfo) *acceptInfo = nullptr;
    if (acceptingContext == nullptr || t_acceptContext == 0) return TDI_NOT_ACCEPTED;
    *acceptingContext = t_acceptContext;
    return TDI_MORE_PROCESSING;
}

TdiStatus OnReceive(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t indicated, std::uint32_t,
                    std::uint32_t* taken, const std::uint8_t*, void** buffer) {
    if (taken) *taken = indicated;
    if (buffer) *buffer = nullptr;
    return TDI_SUCCESS;
}

TdiStatus OnDatagram(std::uint32_t, std::uint32_t, const void*, std::uint32_t, const void*, std::uint32_t,
                     std::uint32_t indicated, std::uint32_t, std::uint32_t* taken, const std::uint8_t*, void** buffer) {
    if (taken) *taken = indicated;
    if (buffer) *buffer = nullptr;
    return TDI_SUCCESS;
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

thread_local std::vector<std::pair<SocketMonitor*, SocketMonitor::Task>> SocketMonitor::t_held;

struct SocketMonitor::Parsed {
    bool outgoing = false;
    std::uint8_t protocol = 0;
    std::uint8_t flags = 0;                       // TCP flags
    std::uint32_t localAddr = 0, remoteAddr = 0;  // IPv4, network order; 0 for IPv6
    Address local{}, remote{};                    // full addresses (IPv4 mapped)
    std::uint16_t localPort = 0, remotePort = 0;
    std::uint32_t payload = 0;  // transport payload bytes
};

struct SocketMonitor::Socket {
    int kind = kTcpClient;
    std::uint32_t inode = 0;
    std::uint32_t pid = 0;
    std::uint32_t localAddr = 0;  // IPv4; 0 for IPv6 or any
    Address local{};              // as bound: :: or ::ffff:0.0.0.0 for any
    std::uint16_t localPort = 0;
    std::uint32_t address = 0;  // transport handle, 0 before the open
    bool opened = false;
    Answer registered = Answer::Unknown;  // client: the connect; listener: the connect handler
    Answer send = Answer::Unknown;        // first send of a listener's connections or of a UDP socket
    Answer receive = Answer::Unknown;     // UDP datagram handler
    std::uint64_t generation = 0;
    // Owned by a worker; packets of the socket wait here meanwhile.
    bool pending = false;
    std::vector<std::pair<std::uint32_t, Parsed>> waiting;
};

struct SocketMonitor::Flow {
    std::shared_ptr<Socket> socket;
    std::uint32_t connection = 0;  // TCP: transport handle of its connection
    bool connecting = false;
    bool finLocal = false, finRemote = false;
    bool closed = false;
    bool inbound = false;  // a connection a peer made to a listener
    std::uint64_t generation = 0;
};

namespace {

// Where the transport header of an IPv4 or IPv6 packet starts, and its
// protocol; false for packets without one (later fragments, truncated).
bool Locate(const QueuedPacket& q, std::size_t& ihl, std::uint8_t& protocol) {
    if (q.ip == nullptr || q.size < 20) return false;
    if ((q.ip[0] >> 4) == 6) {
        ndis::Ipv6Transport t;
        if (!ndis::FindIpv6Transport(q.ip, q.size, t) || t.laterFragment) return false;
        ihl = t.offset;
        protocol = t.protocol;
        return true;
    }
    if ((q.ip[0] >> 4) != 4) return false;
    ihl = (q.ip[0] & 0x0F) * 4u;
    if (ihl < 20 || q.size < ihl) return false;
    if ((Be16(q.ip + 6) & 0x1FFF) != 0) return false;  // later fragments carry no ports
    protocol = q.ip[9];
    return true;
}

bool Parse(const QueuedPacket& q, SocketMonitor::Parsed* p) {
    std::size_t ihl = 0;
    std::uint8_t protocol = 0;
    if (!Locate(q, ihl, protocol)) return false;
    const std::uint8_t* l4 = q.ip + ihl;
    const std::size_t avail = q.size - ihl;
    std::size_t header;
    if (protocol == IPPROTO_TCP) {
        if (avail < 20) return false;
        header = (l4[12] >> 4) * 4u;
        if (header < 20) return false;
        p->flags = l4[13];
    } else if (protocol == IPPROTO_UDP) {
        if (avail < 8) return false;
        header = 8;
    } else {
        return false;
    }
    Address src{}, dst{};
    if ((q.ip[0] >> 4) == 6) {
        std::memcpy(src.data(), q.ip + 8, 16);
        std::memcpy(dst.data(), q.ip + 24, 16);
    } else {
        std::uint32_t s4, d4;
        std::memcpy(&s4, q.ip + 12, 4);
        std::memcpy(&d4, q.ip + 16, 4);
        src = MappedAddress(s4);
        dst = MappedAddress(d4);
    }
    const std::uint16_t sport = Be16(l4), dport = Be16(l4 + 2);
    p->outgoing = q.outgoing;
    p->protocol = protocol;
    p->local = q.outgoing ? src : dst;
    p->remote = q.outgoing ? dst : src;
    p->localAddr = Ipv4Of(p->local);
    p->remoteAddr = Ipv4Of(p->remote);
    p->localPort = q.outgoing ? sport : dport;
    p->remotePort = q.outgoing ? dport : sport;
    const std::size_t length = std::max(q.length, q.size);
    p->payload = length > ihl + header ? static_cast<std::uint32_t>(length - ihl - header) : 0;
    return true;
}

}  // namespace

std::size_t SocketMonitor::FlowKeyHash::operator()(const FlowKey& k) const noexcept {
    std::uint64_t w[4];
    std::memcpy(w, k.localAddr.data(), 16);
    std::memcpy(w + 2, k.remoteAddr.data(), 16);
    std::uint64_t h = (std::uint64_t(k.localPort) << 24) | (std::uint64_t(k.remotePort) << 8) | k.protocol;
    for (std::uint64_t a : w) h = (h ^ a) * 0x9E3779B97F4A7C15ull + (h >> 29);
    return static_cast<std::size_t>(h ^ (h >> 31));
}

SocketMonitor::SocketMonitor(VerdictFn verdict, SocketMonitorOptions options)
    : verdict_(std::move(verdict)), options_(std::move(options)), owners_(options_.procRoot) {
    std::ifstream range(options_.procRoot / "sys/net/ipv4/ip_local_port_range");
    unsigned first = 0, last = 0;
    if (range >> first >> last && first > 0 && first <= last && last <= 65535) {
        ephemeralFirst_ = static_cast<std::uint16_t>(first);
        ephemeralLast_ = static_cast<std::uint16_t>(last);
    }
    if (options_.maxWorkers == 0) options_.maxWorkers = 1;
}

SocketMonitor::~SocketMonitor() { Stop(); }

bool SocketMonitor::Start() {
    table_ = vxd::VtdiGetInfo().Procedure()(kTransportName);
    if (table_ == nullptr) return false;
    {
        std::lock_guard lock(taskMu_);
        stopping_ = false;
    }
    if (options_.reconcileInterval.count() > 0) reconciler_ = std::thread([this] { ReconcileLoop(); });
    return true;
}

void SocketMonitor::Stop() {
    std::deque<Task> left;
    {
        std::lock_guard lock(taskMu_);
        stopping_ = true;
        left.swap(tasks_);
    }
    taskCv_.notify_all();
    stopCv_.notify_all();
    if (reconciler_.joinable()) reconciler_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
    idle_ = 0;
    for (Task& t : left)
        if (t.hasPacket) verdict_(t.id, Decision::Accept);

    std::vector<std::shared_ptr<Socket>> sockets;
    std::vector<std::shared_ptr<Flow>> flows;
    {
        std::lock_guard lock(mu_);
        for (auto& [inode, s] : sockets_) {
            for (auto& [id, p] : s->waiting) verdict_(id, Decision::Accept);
            s->waiting.clear();
            s->pending = false;
            sockets.push_back(s);
        }
        for (auto& [key, f] : flows_) flows.push_back(f);
        sockets_.clear();
        flows_.clear();
        listeners_.clear();
        inboundFlows_ = 0;
    }
    if (table_ == nullptr) return;
    for (auto& f : flows)
        if (!f->closed && f->connection) CloseFlowRecords(f->socket->pid, f->connection, false, true);
    for (auto& s : sockets) CloseSocketRecords(*s);
    table_ = nullptr;
}

std::uint16_t SocketMonitor::RequestedPort(std::uint16_t port) const {
    return port >= ephemeralFirst_ && port <= ephemeralLast_ ? 0 : port;
}

// ---- packets ---------------------------------------------------------------

Decision SocketMonitor::Observe(const QueuedPacket& packet) {
    if (!packet.filterAccepted) return Decision::Drop;
    Parsed p;
    if (table_ == nullptr || !Parse(packet, &p)) return Decision::Accept;
    const Decision d = Handle(p, packet.id, nullptr);
    EnqueueHeld();
    return d;
}

Decision SocketMonitor::Handle(const Parsed& p, std::uint32_t id, const Socket* owned) {
    return p.protocol == IPPROTO_TCP ? HandleTcp(p, id, owned) : HandleUdp(p, id, owned);
}

std::shared_ptr<SocketMonitor::Socket> SocketMonitor::NewSocket(const SocketEntry& entry, int kind) {
    if (sockets_.size() >= options_.maxFlows) {
        ReportFull("socket");
        return nullptr;
    }
    auto s = std::make_shared<Socket>();
    s->kind = kind;
    s->inode = entry.inode;
    s->localAddr = entry.localAddr;
    s->local = entry.local;
    s->localPort = entry.localPort;
    s->generation = generation_;
    sockets_[entry.inode] = s;
    if (kind == kTcpListener) listeners_[entry.localPort] = s;
    return s;
}

std::shared_ptr<SocketMonitor::Socket> SocketMonitor::SocketFor(const SocketEntry& entry, int kind) {
    auto it = sockets_.find(entry.inode);
    if (it != sockets_.end() && it->second->kind == kind) return it->second;
    return NewSocket(entry, kind);
}

// A peer's flood to a port nothing listens on would cost a socket look-up per
// packet and outrun the queue reader. Once a look-up found no socket, the
// port's packets are dropped for a moment without one: the kernel would only
// have answered them with a reset or a port-unreachable.
bool SocketMonitor::NoSocketLately(const Parsed& p) {
    const auto it = noSocket_.find(FlowKey{p.protocol, p.local, {}, p.localPort, 0});
    return it != noSocket_.end() && std::chrono::steady_clock::now() < it->second;
}

void SocketMonitor::NoteNoSocket(const Parsed& p) {
    if (noSocket_.size() >= kMaxNoSocketPorts) noSocket_.clear();
    noSocket_[FlowKey{p.protocol, p.local, {}, p.localPort, 0}] = std::chrono::steady_clock::now() + kNoSocketTime;
}

void SocketMonitor::ReportFull(const char* table) {
    if (fullReported_) return;
    fullReported_ = true;
    std::fprintf(stderr,
                 "waldr: the %s table is full (%zu entries): flows that cannot be tracked are refused until it "
                 "drains\n",
                 table, options_.maxFlows);
}

// A listener bound to any address takes connections to every local address of
// its family (an IPv6 one bound to :: IPv4 ones too).
bool SocketMonitor::ListensFor(const Socket& listener, const Parsed& p) {
    static const Address kAny6{}, kAny4 = MappedAddress(0);
    return listener.local == p.local || listener.local == kAny6 || (listener.local == kAny4 && IsMapped(p.local));
}

Decision SocketMonitor::HoldBehind(const std::shared_ptr<Socket>& socket, const Parsed& p, std::uint32_t id) {
    if (socket->pending) {
        // Held packets take room in the kernel's queue; beyond a few per
        // socket they are dropped (UDP may lose datagrams, TCP sends again),
        // so that one waiting socket cannot fill the queue for everyone.
        if (socket->waiting.size() >= kMaxHeldPerSocket) return Decision::Drop;
        socket->waiting.emplace_back(id, p);
        return Decision::Hold;
    }
    socket->pending = true;
    t_held.push_back({this, Task{socket, true, id, std::make_shared<Parsed>(p)}});
    return Decision::Hold;
}

void SocketMonitor::EnqueueHeld() {
    if (t_held.empty()) return;
    auto held = std::move(t_held);  // in the order they were held
    t_held.clear();
    for (auto& [monitor, task] : held) monitor->Enqueue(std::move(task));
}

Decision SocketMonitor::HandleTcp(const Parsed& p, std::uint32_t id, const Socket* owned) {
    const FlowKey key{IPPROTO_TCP, p.local, p.remote, p.localPort, p.remotePort};
    std::unique_lock lock(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) {
        auto flow = it->second;  // keeps the flow alive while the lock is dropped
        return TcpOnFlow(p, id, owned, lock, *flow);
    }
    const bool syn = (p.flags & (kSyn | kAck | kRst)) == kSyn;
    if (!syn) return Decision::Accept;  // not a flow started while we watched
    if (!p.outgoing) return IncomingSyn(p, id, owned, lock);

    lock.unlock();
    std::optional<SocketEntry> entry;
    try {
        entry = packetDiag_.Lookup(IPPROTO_TCP, p.local, p.localPort, p.remote, p.remotePort);
    } catch (const std::exception&) {}
    if (!entry || entry->inode == 0) return Decision::Accept;  // no local socket sent it (raw)
    lock.lock();
    std::shared_ptr<Flow> flow;
    if (auto it = flows_.find(key); it != flows_.end()) {
        flow = it->second;
    } else {
        // A connect that cannot be tracked cannot be asked about: refused.
        if (flows_.size() >= options_.maxFlows) {
            ReportFull("flow");
            return Decision::Reject;
        }
        auto socket = SocketFor(*entry, kTcpClient);
        if (!socket) return Decision::Reject;
        flow = std::make_shared<Flow>();
        flow->socket = std::move(socket);
        flow->generation = generation_;
        flows_.emplace(key, flow);
    }
    return TcpOnFlow(p, id, owned, lock, *flow);
}

Decision SocketMonitor::IncomingSyn(const Parsed& p, std::uint32_t id, const Socket* owned,
                                    std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<Socket> listener;
    if (auto it = listeners_.find(p.localPort); it != listeners_.end() && ListensFor(*it->second, p))
        listener = it->second;
    if (!listener) {
        if (NoSocketLately(p)) return Decision::Drop;
        lock.unlock();
        std::optional<SocketEntry> entry;
        try {
            entry = packetDiag_.Lookup(IPPROTO_TCP, p.local, p.localPort, p.remote, p.remotePort);
        } catch (const std::exception&) {}
        if (!entry || entry->inode == 0 || entry->state != TCP_LISTEN) {
            lock.lock();
            NoteNoSocket(p);
            return Decision::Accept;
        }
        lock.lock();
        listener = SocketFor(*entry, kTcpListener);
        if (!listener) return Decision::Drop;
    }
    Socket& L = *listener;
    if (L.pending && &L != owned) return HoldBehind(listener, p, id);
    if (L.registered == Answer::Unknown) {
        if (&L != owned) return HoldBehind(listener, p, id);
        lock.unlock();
        if (!L.opened) OpenAddress(L);
        const bool allowed = Listen(L);
        lock.lock();
        L.registered = allowed ? Answer::Allowed : Answer::Denied;
    }
    if (L.registered == Answer::Denied) return Decision::Drop;

    const FlowKey key{IPPROTO_TCP, p.local, p.remote, p.localPort, p.remotePort};
    if (flows_.count(key)) return Decision::Accept;
    // The listener's answer covers its connections, tracked or not; a peer's
    // flood of connections may fill only part of the table, so that local
    // programs' own flows can still be tracked and asked about.
    if (inboundFlows_ >= options_.maxFlows / 2 || flows_.size() >= options_.maxFlows) return Decision::Accept;
    ++inboundFlows_;
    auto flow = std::make_shared<Flow>();
    flow->inbound = true;
    flow->socket = listener;
    flow->generation = generation_;
    flows_[key] = flow;
    const std::uint32_t pid = L.pid, address = L.address;
    lock.unlock();

    vxd::ScopedCaller caller(pid);
    TdiRequest open{};
    const std::uint32_t context = NewContext();
    if (Entry(table_->TdiOpenConnection)(&open, context) != TDI_SUCCESS) return Decision::Accept;
    TdiRequest assoc{};
    assoc.Handle = open.Handle;
    Entry(table_->TdiAssociateAddress)(&assoc, address);
    t_acceptContext = context;
    std::uint32_t accepted = 0;
    TransportModel::Mstcp().IndicateConnect(address, p.remoteAddr, p.remotePort, &accepted);
    t_acceptContext = 0;
    lock.lock();
    flow->connection = open.Handle;
    return Decision::Accept;
}

Decision SocketMonitor::TcpOnFlow(const Parsed& p, std::uint32_t id, const Socket* owned,
                                  std::unique_lock<std::mutex>& lock, Flow& flow) {
    Socket& s = *flow.socket;
    if (s.pending && &s != owned) return HoldBehind(flow.socket, p, id);
    if (s.kind == kTcpClient) {
        if (s.registered == Answer::Unknown) {
            if (&s != owned) return HoldBehind(flow.socket, p, id);
            lock.unlock();
            if (!s.opened) OpenAddress(s);
            vxd::ScopedRemoteAddress full(p.remote.data());
            const bool allowed = Connect(s, flow, p.remoteAddr, p.remotePort);
            lock.lock();
            s.registered = allowed ? Answer::Allowed : Answer::Denied;
        }
        if (s.registered == Answer::Denied) return Decision::Reject;
    } else if (s.registered == Answer::Denied) {
        return Decision::Drop;
    }
    if (flow.closed || flow.connection == 0) return Decision::Accept;

    const std::uint32_t pid = s.pid, connection = flow.connection;
    if (p.flags & kRst) {
        const bool connecting = flow.connecting;
        flow.closed = true;
        flow.connecting = false;
        lock.unlock();
        vxd::ScopedCaller caller(pid);
        if (connecting) TransportModel::Mstcp().CompleteConnect(connection, TDI_CONNECTION_RESET);
        CloseFlowRecords(pid, connection, !connecting, p.outgoing);
        return Decision::Accept;
    }
    if (!p.outgoing && (p.flags & (kSyn | kAck)) == (kSyn | kAck) && flow.connecting) {
        flow.connecting = false;
        lock.unlock();
        TransportModel::Mstcp().CompleteConnect(connection, TDI_SUCCESS);
        lock.lock();
    }
    Decision decision = Decision::Accept;
    if (p.payload > 0 && p.outgoing) {
        if (s.kind == kTcpListener && s.send == Answer::Unknown) {
            // The first send over a listener's connections may be asked about.
            if (&s != owned) return HoldBehind(flow.socket, p, id);
            lock.unlock();
            TdiStatus status;
            {
                vxd::ScopedCaller caller(pid);
                vxd::ScopedRemoteAddress full(p.remote.data());
                TdiRequest send{};
                send.Handle = connection;
                status = Entry(table_->TdiSend)(&send, 0, p.payload, nullptr);
            }
            lock.lock();
            s.send = status == kTdiRefused ? Answer::Denied : Answer::Allowed;
            if (status == kTdiRefused) return Decision::Reject;
        } else if (s.send == Answer::Denied) {
            return Decision::Reject;
        } else {
            lock.unlock();
            vxd::ScopedCaller caller(pid);
            TdiRequest send{};
            send.Handle = connection;
            if (Entry(table_->TdiSend)(&send, 0, p.payload, nullptr) == kTdiRefused) decision = Decision::Reject;
            lock.lock();
        }
    } else if (p.payload > 0) {
        lock.unlock();
        std::uint32_t taken = 0;
        TransportModel::Mstcp().IndicateReceive(connection, nullptr, p.payload, false, &taken);
        lock.lock();
    }
    if (p.flags & kFin) {
        (p.outgoing ? flow.finLocal : flow.finRemote) = true;
        if (flow.finLocal && flow.finRemote && !flow.closed) {
            flow.closed = true;
            // The side that closed first started the disconnect; this FIN answers it.
            const bool closedHereFirst = !p.outgoing;
            lock.unlock();
            CloseFlowRecords(pid, connection, true, closedHereFirst);
            lock.lock();
        }
    }
    return decision;
}

Decision SocketMonitor::HandleUdp(const Parsed& p, std::uint32_t id, const Socket* owned) {
    // By the local end only: one socket sending to many peers is one entry.
    const FlowKey key{IPPROTO_UDP, p.local, {}, p.localPort, 0};
    std::unique_lock lock(mu_);
    std::shared_ptr<Socket> socket;
    if (auto it = flows_.find(key); it != flows_.end()) {
        socket = it->second->socket;
    } else {
        if (!p.outgoing && NoSocketLately(p)) return Decision::Drop;
        lock.unlock();
        std::optional<SocketEntry> entry;
        try {
            entry = packetDiag_.Lookup(IPPROTO_UDP, p.local, p.localPort, p.remote, p.remotePort);
        } catch (const std::exception&) {}
        if (!entry || entry->inode == 0) {
            lock.lock();
            if (!p.outgoing) NoteNoSocket(p);
            return Decision::Accept;
        }
        lock.lock();
        if (auto it = flows_.find(key); it != flows_.end()) {
            socket = it->second->socket;
        } else {
            if (flows_.size() >= options_.maxFlows) {
                ReportFull("flow");
                return Decision::Drop;
            }
            socket = SocketFor(*entry, kUdp);
            if (!socket) return Decision::Drop;
            auto flow = std::make_shared<Flow>();
            flow->socket = socket;
            flow->generation = generation_;
            flows_.emplace(key, flow);
        }
    }
    Socket& s = *socket;
    if (s.pending && &s != owned) return HoldBehind(socket, p, id);
    Answer& answer = p.outgoing ? s.send : s.receive;
    if (answer == Answer::Denied) return Decision::Drop;
    const bool first = answer == Answer::Unknown;
    if ((first || !s.opened) && &s != owned) return HoldBehind(socket, p, id);
    lock.unlock();
    if (!s.opened) OpenAddress(s);
    bool allowed = true;
    if (p.outgoing) {
        vxd::ScopedCaller caller(s.pid);
        vxd::ScopedRemoteAddress full(p.remote.data());
        TaIpAddress remote = MakeIpAddress(p.remoteAddr, p.remotePort);
        TdiConnectionInformation info{0, nullptr, 0, nullptr, sizeof remote, &remote};
        TdiRequest send{};
        send.Handle = s.address;
        std::uint32_t sent = 0;
        allowed = Entry(table_->TdiSendDatagram)(&send, &info, p.payload, &sent, nullptr) != kTdiRefused;
    } else {
        if (first) allowed = ReceiveDatagrams(s);
        if (allowed) {
            std::uint32_t taken = 0;
            TransportModel::Mstcp().IndicateDatagram(s.address, p.remoteAddr, p.remotePort, nullptr, p.payload, &taken);
        }
    }
    lock.lock();
    if (first) answer = allowed ? Answer::Allowed : Answer::Denied;
    return allowed ? Decision::Accept : Decision::Drop;
}

// ---- transport calls ----------------------------------------------------------

void SocketMonitor::OpenAddress(Socket& s) {
    // The owner is looked up here, on a worker: a miss may walk /proc.
    s.pid = owners_.PidOf(s.inode);
    vxd::ScopedCaller caller(s.pid);
    TaIpAddress address = MakeIpAddress(s.localAddr, RequestedPort(s.localPort));
    const OpenAddressOptions options{s.localPort};
    TdiRequest open{};
    const std::uint32_t protocol = s.kind == kUdp ? kProtocolUdp : kProtocolTcp;
    if (Entry(table_->TdiOpenAddress)(&open, &address, protocol, &options) == TDI_SUCCESS) s.address = open.Handle;
    if (s.address != 0 && s.kind != kUdp)
        Entry(table_->TdiSetEventHandler)(s.address, TDI_EVENT_RECEIVE, AsEventHandler(OnReceive), 0);
    s.opened = true;
}

bool SocketMonitor::Connect(Socket& s, Flow& flow, std::uint32_t remoteAddr, std::uint16_t remotePort) {
    if (s.address == 0) return true;  // untracked: nothing to refuse with
    vxd::ScopedCaller caller(s.pid);
    TdiRequest open{};
    if (Entry(table_->TdiOpenConnection)(&open, NewContext()) != TDI_SUCCESS) return true;
    TdiRequest assoc{};
    assoc.Handle = open.Handle;
    Entry(table_->TdiAssociateAddress)(&assoc, s.address);
    TaIpAddress remote = MakeIpAddress(remoteAddr, remotePort);
    TdiConnectionInformation info{0, nullptr, 0, nullptr, sizeof remote, &remote};
    TdiRequest connect{};
    connect.Handle = open.Handle;
    const TdiStatus status = Entry(table_->TdiConnect)(&connect, nullptr, &info, nullptr);
    if (status == kTdiRefused) {
        TdiRequest close{};
        close.Handle = open.Handle;
        Entry(table_->TdiCloseConnection)(&close);
        return false;
    }
    {
        std::lock_guard lock(mu_);
        flow.connection = open.Handle;
        flow.connecting = status == TDI_PENDING;
    }
    return true;
}

bool SocketMonitor::Listen(Socket& s) {
    if (s.address == 0) return true;
    vxd::ScopedCaller caller(s.pid);
    return Entry(table_->TdiSetEventHandler)(s.address, TDI_EVENT_CONNECT, AsEventHandler(OnConnect), 0) != kTdiRefused;
}

bool SocketMonitor::ReceiveDatagrams(Socket& s) {
    if (s.address == 0) return true;
    vxd::ScopedCaller caller(s.pid);
    return Entry(table_->TdiSetEventHandler)(s.address, TDI_EVENT_RECEIVE_DATAGRAM, AsEventHandler(OnDatagram), 0) !=
           kTdiRefused;
}

void SocketMonitor::CloseFlowRecords(std::uint32_t pid, std::uint32_t connection, bool disconnect, bool local) {
    vxd::ScopedCaller caller(pid);
    if (disconnect) {
        if (local) {
            TdiRequest request{};
            request.Handle = connection;
            Entry(table_->TdiDisconnect)(&request, nullptr, 0, nullptr, nullptr);
        } else {
            TransportModel::Mstcp().IndicateDisconnect(connection);
        }
    }
    TdiRequest close{};
    close.Handle = connection;
    Entry(table_->TdiCloseConnection)(&close);
}

void SocketMonitor::CloseSocketRecords(Socket& s) {
    if (s.address == 0) return;
    vxd::ScopedCaller caller(s.pid);
    TdiRequest close{};
    close.Handle = s.address;
    Entry(table_->TdiCloseAddress)(&close);
    s.address = 0;
}

// ---- workers ------------------------------------------------------------------

void SocketMonitor::Enqueue(Task task) {
    bool queued = false, wake = false;
    {
        std::lock_guard lock(taskMu_);
        if (!stopping_) {
            tasks_.push_back(std::move(task));
            queued = true;
            if (idle_ == 0 && workers_.size() < options_.maxWorkers)
                workers_.emplace_back([this] { WorkerLoop(); });
            else
                wake = true;
        }
    }
    // Outside the lock, which the woken worker would otherwise wait for first.
    if (wake) taskCv_.notify_one();
    if (queued) return;
    // Stop has already collected the queue: let the packet through now.
    if (task.hasPacket) verdict_(task.id, Decision::Accept);
    std::lock_guard lock(mu_);
    task.socket->pending = false;
}

void SocketMonitor::WorkerLoop() {
    std::unique_lock lock(taskMu_);
    for (;;) {
        ++idle_;
        taskCv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (stopping_) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        RunTask(task);
        lock.lock();
    }
}

void SocketMonitor::RunTask(Task& task) {
    Socket& s = *task.socket;
    if (task.hasPacket) {
        const Decision d = Handle(*task.packet, task.id, &s);
        if (d != Decision::Hold) verdict_(task.id, d);
        EnqueueHeld();
    } else {
        // Registered from the reconcile: a listener or a UDP server.
        if (!s.opened) OpenAddress(s);
        if (s.kind == kTcpListener && s.registered == Answer::Unknown) {
            const bool allowed = Listen(s);
            std::lock_guard lock(mu_);
            s.registered = allowed ? Answer::Allowed : Answer::Denied;
        } else if (s.kind == kUdp && s.receive == Answer::Unknown) {
            const bool allowed = ReceiveDatagrams(s);
            std::lock_guard lock(mu_);
            s.receive = allowed ? Answer::Allowed : Answer::Denied;
        }
    }
    for (;;) {
        std::vector<std::pair<std::uint32_t, Parsed>> waiting;
        {
            std::lock_guard lock(mu_);
            if (s.waiting.empty()) {
                s.pending = false;
                return;
            }
            waiting.swap(s.waiting);
        }
        for (auto& [id, p] : waiting) {
            const Decision d = Handle(p, id, &s);
            if (d != Decision::Hold) verdict_(id, d);
        }
        EnqueueHeld();
    }
}

// ---- reconcile ------------------------------------------------------------------

// After a burst the tables keep their buckets and the heap its free blocks;
// both go back once the tables hold a fraction of what they once did.
void SocketMonitor::ShrinkTables() {
    const std::size_t floor = 1024;
    const bool sparse = flows_.bucket_count() > 4 * std::max(flows_.size(), floor) ||
                        sockets_.bucket_count() > 4 * std::max(sockets_.size(), floor);
    if (!sparse) return;
    flows_.rehash(0);
    sockets_.rehash(0);
    ::malloc_trim(0);
}

void SocketMonitor::ReconcileLoop() {
    std::unique_lock lock(taskMu_);
    while (!stopping_) {
        lock.unlock();
        try {
            Reconcile();
        } catch (const std::exception& e) {
            vxd::Trace(__FILE__, __LINE__, "socket reconcile failed: %s", e.what());
        }
        lock.lock();
        stopCv_.wait_for(lock, options_.reconcileInterval, [&] { return stopping_; });
    }
}

void SocketMonitor::Reconcile() {
    if (table_ == nullptr) return;
    std::uint64_t generation;
    {
        std::lock_guard lock(mu_);
        generation = ++generation_;
    }
    const auto tcp = reconcileDiag_.Dump(IPPROTO_TCP);
    const auto udp = reconcileDiag_.Dump(IPPROTO_UDP);

    std::unordered_set<std::uint32_t> alive;
    std::unordered_set<FlowKey, FlowKeyHash> connected;
    std::vector<SocketEntry> newcomers[2];
    for (const auto& e : tcp) {
        if (e.inode) alive.insert(e.inode);
        if (e.state != TCP_LISTEN && e.state != TCP_TIME_WAIT && e.state != TCP_CLOSE)
            connected.insert(FlowKey{IPPROTO_TCP, e.local, e.remote, e.localPort, e.remotePort});
        if (e.state == TCP_LISTEN && e.inode) newcomers[0].push_back(e);
    }
    for (const auto& e : udp) {
        if (e.inode == 0) continue;
        alive.insert(e.inode);
        if (e.state == TCP_CLOSE && e.remotePort == 0 && e.localPort != 0 && RequestedPort(e.localPort) != 0)
            newcomers[1].push_back(e);
    }

    std::vector<std::shared_ptr<Flow>> goneFlows;
    std::vector<std::shared_ptr<Socket>> goneSockets;
    std::vector<Task> registrations;
    {
        std::lock_guard lock(mu_);
        for (int k = 0; k < 2; ++k)
            for (const auto& e : newcomers[k]) {
                if (sockets_.count(e.inode)) continue;
                auto s = NewSocket(e, k == 0 ? kTcpListener : kUdp);
                if (!s) break;  // registered by its first packet, or refused then
                s->pending = true;
                registrations.push_back(Task{s, false, 0, nullptr});
            }
        for (auto it = sockets_.begin(); it != sockets_.end();) {
            Socket& s = *it->second;
            if (s.generation < generation && !s.pending && !alive.count(s.inode)) {
                goneSockets.push_back(it->second);
                if (auto l = listeners_.find(s.localPort); l != listeners_.end() && l->second == it->second)
                    listeners_.erase(l);
                it = sockets_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = flows_.begin(); it != flows_.end();) {
            Flow& f = *it->second;
            const auto owner = sockets_.find(f.socket->inode);
            const bool socketGone = owner == sockets_.end() || owner->second != f.socket;
            const bool tupleGone = it->first.protocol == IPPROTO_TCP && f.generation < generation &&
                                   !f.socket->pending && !connected.count(it->first);
            if (socketGone || (tupleGone && (f.closed || f.socket->kind == kTcpListener)) ||
                (f.closed && f.generation < generation)) {
                if (f.inbound) --inboundFlows_;
                goneFlows.push_back(it->second);
                it = flows_.erase(it);
            } else {
                ++it;
            }
        }
        if (fullReported_ && flows_.size() < options_.maxFlows * 9 / 10 && sockets_.size() < options_.maxFlows * 9 / 10)
            fullReported_ = false;
        ShrinkTables();
    }
    for (Task& t : registrations) Enqueue(std::move(t));
    for (auto& f : goneFlows) {
        if (f->closed || f->connection == 0) continue;
        f->closed = true;
        CloseFlowRecords(f->socket->pid, f->connection, true, true);
    }
    for (auto& s : goneSockets) {
        CloseSocketRecords(*s);
        owners_.Forget(s->inode);
    }
}

}  // namespace socketmon
