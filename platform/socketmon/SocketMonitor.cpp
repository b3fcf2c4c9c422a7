#include "platform/socketmon/SocketMonitor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cstdio>
#include <fstream>

#include "platform/tdi/SystemServices.h"
#include "platform/tdi/TransportModel.h"
#include "platform/vxd/Vmm.h"

namespace socketmon {

namespace {

// Held packets take room in the kernel's queue; beyond a few behind a socket
// they are dropped (UDP may lose datagrams, TCP sends again), so that one
// waiting socket cannot fill the queue for everyone.
constexpr std::size_t kMaxHeldPerSocket = 16;

Answer AnswerOf(bool allowed) { return allowed ? Answer::Allowed : Answer::Denied; }

}  // namespace

SocketMonitor::SocketMonitor(VerdictFn verdict, SocketMonitorOptions options)
    : verdict_(std::move(verdict)),
      options_(std::move(options)),
      owners_(options_.procRoot),
      dns_(options_.names),
      flows_(options_.maxFlows) {
    std::ifstream range(options_.procRoot / "sys/net/ipv4/ip_local_port_range");
    unsigned first = 0, last = 0;
    if (range >> first >> last && first > 0 && first <= last && last <= 65535) {
        ephemeralFirst_ = static_cast<std::uint16_t>(first);
        ephemeralLast_ = static_cast<std::uint16_t>(last);
    }
}

SocketMonitor::~SocketMonitor() { Stop(); }

bool SocketMonitor::Start() {
    table_ = vxd::VtdiGetInfo().Procedure()(tdi::kTransportName);
    if (table_ == nullptr) return false;
    workers_.emplace(options_.maxWorkers, [this](Task& task) { RunTask(task); });
    if (options_.countSkipped) {
        try {
            conntrack_.emplace();
        } catch (const std::exception& e) {
            vxd::Trace(__FILE__, __LINE__, "traffic that skips the queue is not counted: %s", e.what());
        }
    }
    {
        std::lock_guard lock(stopMu_);
        stopping_ = false;
    }
    if (options_.reconcileInterval.count() > 0) reconciler_ = std::thread([this] { ReconcileLoop(); });
    return true;
}

void SocketMonitor::Stop() {
    {
        std::lock_guard lock(stopMu_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (reconciler_.joinable()) reconciler_.join();
    if (workers_)
        for (Task& t : workers_->Stop())
            if (t.packet) verdict_(t.id, Decision::Accept);
    FlowTable::Removed left;
    {
        std::lock_guard lock(mu_);
        left = flows_.Clear();
    }
    if (table_ == nullptr) return;
    CloseRecords(left, false);
    table_ = nullptr;
}

std::uint16_t SocketMonitor::RequestedPort(std::uint16_t port) const {
    return port >= ephemeralFirst_ && port <= ephemeralLast_ ? 0 : port;
}

Decision SocketMonitor::Observe(const QueuedPacket& packet) {
    if (!packet.filterAccepted) return Decision::Drop;
    if (table_ == nullptr) return Decision::Accept;
    ParsedPacket p;
    const ParseResult parsed = ParsePacket(packet, p);
    if (parsed == ParseResult::NoPorts) return Decision::Accept;
    if (parsed != ParseResult::Parsed) return DropUnreadable(parsed);
    const tdi::ScopedNoWaiting reader;
    const Decision d = Handle(p, packet.id, nullptr);
    dns_.Observed(packet, p, d);
    return d;
}

// The IP rules could only have matched it as something it may not be.
Decision SocketMonitor::DropUnreadable(ParseResult r) {
    if (unreadable_[UnreadableCause(r)].fetch_add(1) == 0)
        std::fprintf(stderr, "waldr: a packet is dropped when %s (said once per cause)\n", UnreadableText(r));
    return Decision::Drop;
}

Decision SocketMonitor::Handle(const ParsedPacket& p, std::uint32_t id, const Socket* owned) {
    switch (p.protocol) {
        case IPPROTO_TCP: return HandleTcp(p, id, owned);
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE: return HandleUdp(p, id, owned);
        // SCTP and DCCP: the transport has no operation to ask about them.
        default: return AppControlOn() ? Decision::Drop : Decision::Accept;
    }
}

std::optional<SocketEntry> SocketMonitor::LookUpAny(const ParsedPacket& p, Lock& lock) {
    lock.unlock();
    std::optional<SocketEntry> entry;
    try {
        entry = packetDiag_.Lookup(p.protocol, p.local, p.localPort, p.remote, p.remotePort, p.ifindex);
    } catch (const std::exception&) {
        // Judged as a packet of no local socket, like one the kernel does not know.
    }
    lock.lock();
    return entry;
}

std::optional<SocketEntry> SocketMonitor::LookUp(const ParsedPacket& p, Lock& lock) {
    auto entry = LookUpAny(p, lock);
    if (entry && entry->inode == 0) entry.reset();
    return entry;
}

bool SocketMonitor::WaitsFor(const Socket& s, const Socket* owned) const {
    return &s != owned && workers_->Pending(&s) > 0;
}

Decision SocketMonitor::HoldBehind(const std::shared_ptr<Socket>& socket, const ParsedPacket& p, std::uint32_t id) {
    // The first of the socket's tasks is the one its worker is on.
    if (workers_->Pending(socket.get()) > kMaxHeldPerSocket) return Decision::Drop;
    // Refused once Stop has begun: nothing will answer, so the packet passes now.
    return workers_->Post(socket.get(), Task{socket, id, p}) ? Decision::Hold : Decision::Accept;
}

void SocketMonitor::RunTask(Task& task) {
    if (!task.packet) {
        Register(*task.socket);
        return;
    }
    // Only a closed socket's datagram comes on a socket the kernel never listed.
    const Decision d = task.socket->inode == 0 ? JudgeClosedSocket(*task.socket, *task.packet)
                                               : Handle(*task.packet, task.id, task.socket.get());
    if (d == Decision::Hold) return;
    // Names are learnt before the answer they come in reaches its program.
    dns_.Decided(*task.packet, task.id, d);
    verdict_(task.id, d);
}

// A listener or a UDP server the reconcile found before any packet of it.
void SocketMonitor::Register(Socket& s) {
    const Actor actor = ActorOf(s);
    if (!s.opened) OpenAddress(s, actor);
    if (s.kind == SocketKind::TcpListener && s.registered == Answer::Unknown) {
        const bool allowed = Listen(s, actor);
        std::lock_guard lock(mu_);
        s.registered = AnswerOf(allowed);
    } else if (s.kind == SocketKind::Udp && s.receive == Answer::Unknown) {
        const bool allowed = ReceiveDatagrams(s, actor);
        std::lock_guard lock(mu_);
        s.receive = AnswerOf(allowed);
    }
}

// ---- TCP ----------------------------------------------------------------------

Decision SocketMonitor::HandleTcp(const ParsedPacket& p, std::uint32_t id, const Socket* owned) {
    const FlowKey key = FlowKey::Tcp(p);
    Lock lock(mu_);
    const bool syn = (p.flags & (kSyn | kAck | kRst)) == kSyn;
    // The shared pointer keeps the flow alive while the lock is dropped.
    if (const auto flow = flows_.Find(key); flow && !(syn && Reopens(p, owned, lock, key, flow)))
        return TcpOnFlow(p, id, owned, lock, *flow);
    if (!syn) return TcpWithoutFlow(p, lock);
    if (!p.outgoing) return IncomingSyn(p, id, owned, lock);

    const auto entry = LookUp(p, lock);
    // No local socket sent it: a raw socket's, which cannot be asked about.
    if (!entry) return AppControlOn() ? Decision::Reject : Decision::Accept;
    // A connect that cannot be tracked cannot be asked about: refused.
    const auto flow = flows_.FindOrOpen(key, *entry, SocketKind::TcpClient);
    if (!flow) return Decision::Reject;
    return TcpOnFlow(p, id, owned, lock, *flow);
}

// A closed connection stays closed: a SYN on its pair opens another one,
// and one sent by another socket than the flow's is another connection
// whatever the old one's state (its end went unseen). A SYN of the flow's
// own socket is its connect sent again.
bool SocketMonitor::Reopens(const ParsedPacket& p, const Socket* owned, Lock& lock, const FlowKey& key,
                            const std::shared_ptr<Flow>& flow) {
    bool reopens = flow->closed;
    if (!reopens && p.outgoing && flow->socket.get() != owned) {
        const auto entry = LookUp(p, lock);
        reopens = !entry || entry->inode != flow->socket->inode;
    }
    if (!reopens || flows_.Find(key) != flow) return false;
    FlowTable::Removed old = flows_.Remove(key);
    lock.unlock();
    CloseRecords(old, true);
    lock.lock();
    return true;
}

// A TCP packet of no connection this monitor knows of: it passes when the
// kernel has a socket for it (a connection opened before the monitor
// watched or past the flow table's bound, one a program closed that the
// kernel is still ending, a listener that will answer with a reset); a reset
// opens nothing. Anything else (a raw socket's segment, a peer's stray one)
// is refused.
Decision SocketMonitor::TcpWithoutFlow(const ParsedPacket& p, Lock& lock) {
    if (p.flags & kRst) return Decision::Accept;
    if (!p.outgoing && flows_.NoSocketLately(p)) return Decision::Drop;
    if (LookUpAny(p, lock)) return Decision::Accept;
    if (!p.outgoing) flows_.NoteNoSocket(p);
    return Decision::Drop;
}

Decision SocketMonitor::IncomingSyn(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Lock& lock) {
    std::shared_ptr<Socket> listener = flows_.ListenerFor(p);
    if (!listener) {
        if (flows_.NoSocketLately(p)) return Decision::Drop;
        const auto entry = LookUp(p, lock);
        if (!entry || entry->state != TCP_LISTEN) {
            flows_.NoteNoSocket(p);
            return Decision::Accept;
        }
        listener = flows_.SocketFor(*entry, SocketKind::TcpListener);
        if (!listener) return Decision::Drop;
    }
    Socket& L = *listener;
    if (WaitsFor(L, owned) || (L.registered == Answer::Unknown && &L != owned)) return HoldBehind(listener, p, id);
    if (L.registered == Answer::Unknown) {
        lock.unlock();
        const Actor actor = ActorOf(L);
        if (!L.opened) OpenAddress(L, actor);
        const bool allowed = Listen(L, actor);
        lock.lock();
        L.registered = AnswerOf(allowed);
    }
    if (L.registered == Answer::Denied) return Decision::Drop;

    const FlowKey key = FlowKey::Tcp(p);
    if (flows_.Find(key)) return Decision::Accept;
    const auto flow = flows_.OpenInbound(key, listener);
    if (!flow) return Decision::Accept;
    const std::uint32_t pid = L.pid, address = L.address;
    lock.unlock();
    const std::uint32_t connection = AcceptConnection(pid, address, p);
    lock.lock();
    flow->connection = connection;
    return Decision::Accept;
}

// A held packet comes back through here on its worker; it is counted once,
// when its verdict is given.
Decision SocketMonitor::TcpOnFlow(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Lock& lock,
                                  Flow& flow) {
    const Decision decision = TcpFlowSteps(p, id, owned, lock, flow);
    if (decision == Decision::Hold) return decision;
    if (!lock.owns_lock()) lock.lock();
    flow.skipped.Queued(p.outgoing, p.length, p.headers, p.flags & kSyn, p.segmentHeaders);
    return decision;
}

Decision SocketMonitor::TcpFlowSteps(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Lock& lock,
                                     Flow& flow) {
    Socket& s = *flow.socket;
    if (WaitsFor(s, owned)) return HoldBehind(flow.socket, p, id);
    const bool client = s.kind == SocketKind::TcpClient;
    if (client && s.registered == Answer::Unknown && ConnectHere(p, id, owned, lock, flow) == Decision::Hold)
        return Decision::Hold;
    if (s.registered == Answer::Denied) return client ? Decision::Reject : Decision::Drop;
    if (flow.closed || flow.connection == 0) return Decision::Accept;
    if (p.flags & kRst) return TcpReset(p, lock, flow);
    if (!p.outgoing && (p.flags & (kSyn | kAck)) == (kSyn | kAck) && flow.SynAck()) {
        const std::uint32_t connection = flow.connection;
        lock.unlock();
        tdi::TransportModel::Mstcp().CompleteConnect(connection, tdi::TDI_SUCCESS);
        lock.lock();
    }
    return TcpTraffic(p, id, owned, lock, flow);
}

// On its worker the connect is asked about as the program that made it. On
// the queue reader it is decided only when the program's identity was
// established lately and its answer comes at once (the program's rules
// answered the same before): no thread need be woken for it.
Decision SocketMonitor::ConnectHere(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Lock& lock,
                                    Flow& flow) {
    Socket& s = *flow.socket;
    std::optional<Actor> actor;
    if (&s == owned) {
        lock.unlock();
        actor = ActorOf(s);
    } else {
        actor = RecentActorOf(s);
        if (!actor) return HoldBehind(flow.socket, p, id);
        lock.unlock();
    }
    if (!s.opened) OpenAddress(s, *actor);
    const Outcome connected = Connect(s, flow, p, *actor);
    lock.lock();
    if (connected == Outcome::WouldWait) return HoldBehind(flow.socket, p, id);
    s.registered = AnswerOf(connected == Outcome::Allowed);
    return Decision::Accept;
}

Decision SocketMonitor::TcpReset(const ParsedPacket& p, Lock& lock, Flow& flow) {
    CountSkippedOf(FlowKey::Tcp(p), lock, flow);
    const std::uint32_t pid = flow.socket->pid, connection = flow.connection;
    const bool connecting = flow.Reset();
    lock.unlock();
    vxd::ScopedCaller caller(pid);
    if (connecting) tdi::TransportModel::Mstcp().CompleteConnect(connection, tdi::TDI_CONNECTION_RESET);
    CloseFlowRecords(pid, connection, !connecting, p.outgoing);
    return Decision::Accept;
}

// The payload and FIN of a packet of an open connection.
Decision SocketMonitor::TcpTraffic(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Lock& lock,
                                   Flow& flow) {
    Socket& s = *flow.socket;
    const std::uint32_t pid = s.pid, connection = flow.connection;
    Decision decision = Decision::Accept;
    if (p.payload > 0 && p.outgoing) {
        if (s.send == Answer::Denied) return Decision::Reject;
        const bool listener = s.kind == SocketKind::TcpListener;
        // The first send over a listener's connections is asked about.
        if (listener && s.send == Answer::Unknown && &s != owned) return HoldBehind(flow.socket, p, id);
        lock.unlock();
        const bool mayAsk = listener && (s.send != Answer::Allowed || !s.sendUnderControl);
        const Outcome sent = Send(ActorOn(s, owned, mayAsk), connection, p);
        lock.lock();
        // Its answer is still to come (control started since the last one).
        if (sent == Outcome::WouldWait) return HoldBehind(flow.socket, p, id);
        if (listener && (s.send == Answer::Unknown || sent == Outcome::Refused))
            s.send = AnswerOf(sent == Outcome::Allowed);
        if (listener && sent == Outcome::Allowed && AppControlOn()) s.sendUnderControl = true;
        if (sent == Outcome::Refused) {
            if (listener) return Decision::Reject;
            decision = Decision::Reject;
        }
    } else if (p.payload > 0) {
        lock.unlock();
        Receive(connection, p);
        lock.lock();
    }
    if ((p.flags & kFin) && flow.Fin(p.outgoing)) {
        CountSkippedOf(FlowKey::Tcp(p), lock, flow);
        // The side that closed first started the disconnect; this FIN answers it.
        const bool closedHereFirst = !p.outgoing;
        lock.unlock();
        CloseFlowRecords(pid, connection, true, closedHereFirst);
        lock.lock();
    }
    return decision == Decision::Accept ? Offer(p, owned, flow) : decision;
}

// Once its program's answers are in and it is open, nothing about a
// connection needs this monitor again but its SYNs and its end; offered
// once per generation, from the queue reader, with its first packet that
// carries payload and no SYN, FIN or RST, so that a connection that opens and
// closes without payload (a probe, a connection test) pays for no mark, no
// count and no deferred close. Its end may skip too, should the loaded table
// let it: the reconcile then finds it closed and its count is read from
// conntrack. DNS over TCP never skips: the names are in its answers.
Decision SocketMonitor::Offer(const ParsedPacket& p, const Socket* owned, Flow& flow) const {
    if (owned != nullptr || p.generation == 0 || p.generation == flow.offeredGeneration) return Decision::Accept;
    if ((p.flags & (kSyn | kFin | kRst)) || p.payload == 0 || !AnswersIn(flow)) return Decision::Accept;
    if (p.remotePort == 53 || p.localPort == 53) return Decision::Accept;
    flow.offeredGeneration = p.generation;
    return Decision::AcceptFlow;
}

// A listener's send answered while control was off is not in once control
// is on: its next send is asked about, so it must come through the queue.
bool SocketMonitor::AnswersIn(const Flow& flow) const {
    if (flow.closed || flow.connecting || flow.connection == 0) return false;
    const Socket& s = *flow.socket;
    if (s.registered != Answer::Allowed) return false;
    return s.kind == SocketKind::TcpClient || (s.send == Answer::Allowed && (s.sendUnderControl || !AppControlOn()));
}

// ---- UDP ----------------------------------------------------------------------

Decision SocketMonitor::HandleUdp(const ParsedPacket& p, std::uint32_t id, const Socket* owned) {
    const FlowKey key = FlowKey::LocalEnd(p);
    Lock lock(mu_);
    auto flow = flows_.Find(key);
    if (!flow) {
        if (!p.outgoing && flows_.NoSocketLately(p)) return Decision::Drop;
        const auto entry = LookUpAny(p, lock);
        if (!entry && p.outgoing) return SentByClosedSocket(p, id);
        if (!entry) flows_.NoteNoSocket(p);
        // The kernel's own sockets (a tunnel's) are judged by the IP rules alone.
        if (!entry || entry->inode == 0) return Decision::Accept;
        const bool known = flows_.HasSocket(entry->inode);
        flow = flows_.FindOrOpen(key, *entry, SocketKind::Udp);
        if (!flow) return Decision::Drop;
        if (!p.outgoing && !known) flow->socket->server = true;
    }
    return UdpOnSocket(p, id, owned, lock, flow->socket);
}

// A datagram whose socket closed before it was looked up. The hooks name the
// socket that last sent from its port or connected to its remote end, and
// who acted on it: the datagram is judged for that program, on a socket
// record of its own that closes with the verdict. Without them the program
// cannot be found: while control is on the datagram is refused like a raw
// socket's (a name look-up excepted, as for any sender).
Decision SocketMonitor::SentByClosedSocket(const ParsedPacket& p, std::uint32_t id) {
    if (!AppControlOn()) return Decision::Accept;
    const auto cookie = options_.callers
                            ? options_.callers->DatagramSocket(p.protocol, p.localPort, p.remote.data(), p.remotePort)
                            : std::nullopt;
    if (!cookie) return p.remotePort == 53 ? Decision::Accept : Decision::Drop;
    auto closed = std::make_shared<Socket>();
    closed->kind = SocketKind::Udp;
    closed->cookie = *cookie;
    closed->localAddr = p.localAddr;
    closed->local = p.local;
    closed->localPort = p.localPort;
    return HoldBehind(closed, p, id);
}

Decision SocketMonitor::JudgeClosedSocket(Socket& s, const ParsedPacket& p) {
    const Actor actor = ActorOf(s);
    OpenAddress(s, actor);
    const Outcome sent = SendDatagram(s, p, actor);
    CloseSocketRecords(s);
    return sent == Outcome::Allowed ? Decision::Accept : Decision::Drop;
}

Decision SocketMonitor::UdpOnSocket(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Lock& lock,
                                    const std::shared_ptr<Socket>& socket) {
    Socket& s = *socket;
    if (WaitsFor(s, owned)) return HoldBehind(socket, p, id);
    Answer& answer = p.outgoing ? s.send : s.receive;
    if (answer == Answer::Denied) return Decision::Drop;
    const bool first = answer == Answer::Unknown;
    if ((first || !s.opened) && &s != owned) return HoldBehind(socket, p, id);
    lock.unlock();
    const Actor actor = ActorOn(s, owned, first || !s.opened);
    if (!s.opened) OpenAddress(s, actor);
    const Outcome done = p.outgoing ? SendDatagram(s, p, actor) : ReceiveDatagram(s, p, first, actor);
    lock.lock();
    // Its answer is still to come: a name look-up's was no answer for the socket.
    if (done == Outcome::WouldWait) return HoldBehind(socket, p, id);
    if (first || done == Outcome::Refused) answer = AnswerOf(done == Outcome::Allowed);
    return done == Outcome::Allowed ? Decision::Accept : Decision::Drop;
}

}  // namespace socketmon
