#include "platform/socketmon/SocketMonitor.h"

#include "platform/socketmon/PingSockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cstdio>
#include <fstream>
#include <utility>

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
        case IPPROTO_ICMP:
        case IPPROTO_ICMPV6: return HandleEcho(p, id, owned);
        // SCTP and DCCP: the transport has no operation to ask about them.
        default: return AppControlOn() ? Decision::Drop : Decision::Accept;
    }
}

// ---- Turns --------------------------------------------------------------------

SocketMonitor::Turn::Turn(SocketMonitor& monitor, std::shared_ptr<Socket> socket)
    : monitor_(&monitor), socket_(std::move(socket)) {
    socket_->held = true;
}

SocketMonitor::Turn::Turn(Turn&& other) noexcept
    : monitor_(std::exchange(other.monitor_, nullptr)), socket_(std::move(other.socket_)) {}

SocketMonitor::Turn::~Turn() {
    if (monitor_ == nullptr) return;
    {
        std::lock_guard lock(monitor_->mu_);
        socket_->held = false;
    }
    monitor_->turnGiven_.notify_all();
}

struct SocketMonitor::Claim {
    std::shared_ptr<Flow> flow;
    std::optional<Turn> turn;
};

bool SocketMonitor::Busy(const Socket& s) const { return s.held || workers_->Pending(&s) > 0; }

std::optional<SocketMonitor::Turn> SocketMonitor::TurnOn(const std::shared_ptr<Socket>& s, const Socket* owned) {
    if (s.get() == owned) return Turn{};
    if (owned != nullptr || Busy(*s)) return std::nullopt;
    return Turn(*this, s);
}

std::optional<SocketMonitor::Turn> SocketMonitor::TakeTurn(const std::shared_ptr<Socket>& s, const Socket* owned) {
    std::lock_guard lock(mu_);
    return TurnOn(s, owned);
}

template <class Find>
SocketMonitor::Claim SocketMonitor::ClaimFlow(const Find& find, const Socket* owned) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Flow> flow = find();
    if (!flow) return {};
    auto turn = TurnOn(flow->socket, owned);
    return Claim{std::move(flow), std::move(turn)};
}

void SocketMonitor::AwaitTurn(const Socket& s) {
    Lock lock(mu_);
    turnGiven_.wait(lock, [&] { return !s.held; });
}

// ---- Packets ------------------------------------------------------------------

std::optional<SocketEntry> SocketMonitor::LookUpAny(const ParsedPacket& p, bool subflowInfo) {
    try {
        return packetDiag_.Lookup(p.protocol, p.local, p.localPort, p.remote, p.remotePort, p.ifindex, subflowInfo);
    } catch (const std::exception&) {
        // Judged as a packet of no local socket, like one the kernel does not know.
        return std::nullopt;
    }
}

std::optional<SocketEntry> SocketMonitor::LookUp(const ParsedPacket& p, bool subflowInfo) {
    auto entry = LookUpAny(p, subflowInfo);
    if (entry && entry->inode == 0) entry.reset();
    return entry;
}

bool SocketMonitor::KernelsOwn(const SocketEntry& entry) {
    constexpr auto kSeenFor = std::chrono::milliseconds(50);
    constexpr std::size_t kMaxRemembered = 1024;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    const auto [it, first] = withoutInode_.try_emplace(entry.cookie, now);
    if (first && withoutInode_.size() > kMaxRemembered) {
        withoutInode_.clear();
        withoutInode_.emplace(entry.cookie, now);
    }
    return !first && now - it->second >= kSeenFor;
}

bool SocketMonitor::NoSocketLately(const ParsedPacket& p) {
    std::lock_guard lock(mu_);
    return flows_.NoSocketLately(p);
}

void SocketMonitor::NoteNoSocket(const ParsedPacket& p) {
    std::lock_guard lock(mu_);
    flows_.NoteNoSocket(p);
}

Decision SocketMonitor::HoldBehind(const std::shared_ptr<Socket>& socket, const ParsedPacket& p, std::uint32_t id) {
    // The first of the socket's tasks is the one its worker is on.
    if (workers_->Pending(socket.get()) > kMaxHeldPerSocket) return Decision::Drop;
    // Refused once Stop has begun: nothing will answer, so the packet passes now.
    return workers_->Post(socket.get(), Task{socket, id, p}) ? Decision::Hold : Decision::Accept;
}

void SocketMonitor::RunTask(Task& task) {
    AwaitTurn(*task.socket);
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
    if (s.kind == SocketKind::TcpListener && s.registered == Answer::Unknown)
        s.registered = AnswerOf(Listen(s, actor));
    else if (s.kind == SocketKind::Udp && s.receive == Answer::Unknown)
        s.receive = AnswerOf(ReceiveDatagrams(s, actor));
}

// ---- TCP ----------------------------------------------------------------------

Decision SocketMonitor::HandleTcp(const ParsedPacket& p, std::uint32_t id, const Socket* owned) {
    const FlowKey key = FlowKey::Tcp(p);
    const bool syn = (p.flags & (kSyn | kAck | kRst)) == kSyn;
    {
        Claim known = ClaimFlow([&] { return flows_.Find(key); }, owned);
        if (known.flow && !known.turn) return HoldBehind(known.flow->socket, p, id);
        if (known.flow && !(syn && Reopens(p, key, *known.flow))) return TcpOnFlow(p, id, owned, *known.flow);
    }
    if (!syn) return TcpWithoutFlow(p);
    if (!p.outgoing) return IncomingSyn(p, id, owned);
    return OutgoingSyn(p, id, owned, key);
}

// A closed connection stays closed: a SYN on its pair opens another one,
// and one sent by another socket than the flow's is another connection
// whatever the old one's state (its end went unseen). A SYN of the flow's
// own socket is its connect sent again. On the flow's worker too the SYN's
// socket is looked up: a packet waits behind whichever worker has the flow,
// whoever sent it.
bool SocketMonitor::Reopens(const ParsedPacket& p, const FlowKey& key, Flow& flow) {
    bool reopens = flow.closed;
    if (!reopens && p.outgoing) {
        const auto entry = LookUp(p);
        reopens = !entry || entry->inode != flow.socket->inode;
    }
    if (!reopens) return false;
    FlowTable::Removed old;
    {
        std::lock_guard lock(mu_);
        old = flows_.Remove(key);
    }
    CloseRecords(old, true);
    return true;
}

Decision SocketMonitor::OutgoingSyn(const ParsedPacket& p, std::uint32_t id, const Socket* owned, const FlowKey& key) {
    const auto entry = LookUp(p, true);
    // No local socket sent it: a raw socket's, which cannot be asked about.
    if (!entry) return AppControlOn() ? Decision::Reject : Decision::Accept;
    // An MPTCP socket's further subflow goes to an address and port of its
    // own: its connect is judged as one of its own, not by its socket's first.
    Claim opened = ClaimFlow(
        [&] {
            return entry->mptcpJoin ? flows_.OpenSubflow(key, *entry)
                                    : flows_.FindOrOpen(key, *entry, SocketKind::TcpClient);
        },
        owned);
    // A connect that cannot be tracked cannot be asked about: refused.
    if (!opened.flow) return Decision::Reject;
    if (!opened.turn) return HoldBehind(opened.flow->socket, p, id);
    return TcpOnFlow(p, id, owned, *opened.flow);
}

// A TCP packet of no connection this monitor knows of: it passes when the
// kernel has a socket for it (a connection opened before the monitor
// watched or past the flow table's bound, one a program closed that the
// kernel is still ending, a listener that will answer with a reset); a reset
// opens nothing. Anything else (a raw socket's segment, a peer's stray one)
// is refused.
Decision SocketMonitor::TcpWithoutFlow(const ParsedPacket& p) {
    if (p.flags & kRst) return Decision::Accept;
    if (!p.outgoing && NoSocketLately(p)) return Decision::Drop;
    if (LookUpAny(p)) return Decision::Accept;
    if (!p.outgoing) NoteNoSocket(p);
    return Decision::Drop;
}

Decision SocketMonitor::IncomingSyn(const ParsedPacket& p, std::uint32_t id, const Socket* owned) {
    std::shared_ptr<Socket> listener;
    {
        std::lock_guard lock(mu_);
        listener = flows_.ListenerFor(p);
        if (!listener && flows_.NoSocketLately(p)) return Decision::Drop;
    }
    if (!listener) {
        const auto entry = LookUp(p);
        if (!entry || entry->state != TCP_LISTEN) {
            NoteNoSocket(p);
            return Decision::Accept;
        }
        std::lock_guard lock(mu_);
        listener = flows_.SocketFor(*entry, SocketKind::TcpListener);
        if (!listener) return Decision::Drop;
    }
    const auto turn = TakeTurn(listener, owned);
    if (!turn) return HoldBehind(listener, p, id);
    return SynToListener(p, id, owned, listener);
}

Decision SocketMonitor::SynToListener(const ParsedPacket& p, std::uint32_t id, const Socket* owned,
                                      const std::shared_ptr<Socket>& listener) {
    Socket& L = *listener;
    if (L.registered == Answer::Unknown) {
        if (&L != owned) return HoldBehind(listener, p, id);
        const Actor actor = ActorOf(L);
        if (!L.opened) OpenAddress(L, actor);
        L.registered = AnswerOf(Listen(L, actor));
    }
    if (L.registered == Answer::Denied) return Decision::Drop;

    const FlowKey key = FlowKey::Tcp(p);
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard lock(mu_);
        if (flows_.Find(key)) return Decision::Accept;
        flow = flows_.OpenInbound(key, listener);
    }
    if (flow) flow->connection = AcceptConnection(L.pid, L.address, p);
    return Decision::Accept;
}

// A held packet comes back through here on its worker; it is counted once,
// when its verdict is given.
Decision SocketMonitor::TcpOnFlow(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow) {
    const Decision decision = TcpFlowSteps(p, id, owned, flow);
    if (decision != Decision::Hold)
        flow.skipped.Queued(p.outgoing, p.length, p.headers, p.flags & kSyn, p.segmentHeaders);
    return decision;
}

Decision SocketMonitor::TcpFlowSteps(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow) {
    Socket& s = *flow.socket;
    const bool client = s.kind == SocketKind::TcpClient;
    if (client && s.registered == Answer::Unknown) {
        const Decision connect = ConnectHere(p, id, owned, flow);
        if (connect != Decision::Accept) return connect;
    }
    if (s.registered == Answer::Denied) return client ? Decision::Reject : Decision::Drop;
    if (flow.closed || flow.connection == 0) return Decision::Accept;
    if (p.flags & kRst) return TcpReset(p, flow);
    if (!p.outgoing && (p.flags & (kSyn | kAck)) == (kSyn | kAck) && flow.SynAck())
        tdi::TransportModel::Mstcp().CompleteConnect(flow.connection, tdi::TDI_SUCCESS);
    return TcpTraffic(p, id, owned, flow);
}

// On its worker the connect is asked about as the program that made it. On
// the queue reader it is decided only when the program's identity was
// established lately and its answer comes at once (the program's rules
// answered the same before): no thread need be woken for it.
Decision SocketMonitor::ConnectHere(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow) {
    Socket& s = *flow.socket;
    const std::optional<Actor> actor = &s == owned ? std::optional(ActorOf(s)) : RecentActorOf(s);
    if (!actor) return HoldBehind(flow.socket, p, id);
    if (!s.opened) OpenAddress(s, *actor);
    const Outcome connected = Connect(s, flow, p, *actor);
    if (connected == Outcome::WouldWait) return HoldBehind(flow.socket, p, id);
    // No reset the program would take for a refusal: its SYN comes again.
    if (connected == Outcome::Unanswered) return Decision::Drop;
    s.registered = AnswerOf(connected == Outcome::Allowed);
    return Decision::Accept;
}

Decision SocketMonitor::TcpReset(const ParsedPacket& p, Flow& flow) {
    CountSkippedOf(FlowKey::Tcp(p), flow);
    const std::uint32_t pid = flow.socket->pid, connection = flow.connection;
    const bool connecting = flow.Reset();
    vxd::ScopedCaller caller(pid);
    if (connecting) tdi::TransportModel::Mstcp().CompleteConnect(connection, tdi::TDI_CONNECTION_RESET);
    CloseFlowRecords(pid, connection, !connecting, p.outgoing);
    return Decision::Accept;
}

// The payload and FIN of a packet of an open connection.
Decision SocketMonitor::TcpTraffic(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow) {
    Socket& s = *flow.socket;
    const std::uint32_t pid = s.pid, connection = flow.connection;
    Decision decision = Decision::Accept;
    if (p.payload > 0 && p.outgoing) {
        if (s.send == Answer::Denied) return Decision::Reject;
        const bool listener = s.kind == SocketKind::TcpListener;
        // The first send over a listener's connections is asked about.
        if (listener && s.send == Answer::Unknown && &s != owned) return HoldBehind(flow.socket, p, id);
        const bool mayAsk = listener && (s.send != Answer::Allowed || !s.sendUnderControl);
        const Outcome sent = Send(ActorOn(s, owned, mayAsk), connection, p);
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
        Receive(connection, p);
    }
    if ((p.flags & kFin) && flow.Fin(p.outgoing)) {
        CountSkippedOf(FlowKey::Tcp(p), flow);
        // The side that closed first started the disconnect; this FIN answers it.
        const bool closedHereFirst = !p.outgoing;
        CloseFlowRecords(pid, connection, true, closedHereFirst);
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
    const Claim known = ClaimFlow([&] { return flows_.Find(key); }, owned);
    if (!known.flow) return UdpWithoutFlow(p, id, owned, key);
    if (!known.turn) return HoldBehind(known.flow->socket, p, id);
    return UdpOnSocket(p, id, owned, known.flow->socket);
}

Decision SocketMonitor::UdpWithoutFlow(const ParsedPacket& p, std::uint32_t id, const Socket* owned,
                                       const FlowKey& key) {
    if (!p.outgoing && NoSocketLately(p)) return Decision::Drop;
    const auto entry = LookUpAny(p);
    if (!entry && p.outgoing) return SentByClosedSocket(p, id);
    if (!entry) NoteNoSocket(p);
    // A program's socket that is being closed is listed without its inode
    // for a moment, as the kernel's own sockets (a tunnel's) always are: its
    // datagram is judged as a closed socket's until the socket has been seen
    // so for a while, when it is the kernel's, judged by the IP rules alone.
    if (entry && entry->inode == 0 && p.outgoing && AppControlOn() && !KernelsOwn(*entry))
        return SentByClosedSocket(p, id);
    if (!entry || entry->inode == 0) return Decision::Accept;
    return DatagramOnEntry(p, id, owned, key, *entry);
}

// An echo socket's requests and replies are its program's datagrams, asked
// about as a UDP send to the peer while programs are asked. An echo no such
// socket sent or is sent (a raw socket's: root's, or the kernel's) is the IP
// rules' alone.
Decision SocketMonitor::HandleEcho(const ParsedPacket& p, std::uint32_t id, const Socket* owned) {
    if (!AppControlOn()) return Decision::Accept;
    const FlowKey key = FlowKey::LocalEnd(p);
    const Claim known = ClaimFlow([&] { return flows_.Find(key); }, owned);
    if (known.flow)
        return known.turn ? UdpOnSocket(p, id, owned, known.flow->socket) : HoldBehind(known.flow->socket, p, id);
    const auto entry = FindPingSocket(!IsMapped(p.local), p.localPort);
    if (!entry) return Decision::Accept;
    return DatagramOnEntry(p, id, owned, key, *entry);
}

Decision SocketMonitor::DatagramOnEntry(const ParsedPacket& p, std::uint32_t id, const Socket* owned,
                                        const FlowKey& key, const SocketEntry& entry) {
    const Claim opened = ClaimFlow(
        [&] {
            if (auto made = flows_.Find(key)) return made;  // by another thread meanwhile
            const bool known = flows_.HasSocket(entry.inode);
            auto flow = flows_.FindOrOpen(key, entry, SocketKind::Udp);
            // A socket record made just now: no other thread can have it yet.
            if (flow && !p.outgoing && !known) flow->socket->server = true;
            return flow;
        },
        owned);
    if (!opened.flow) return Decision::Drop;
    if (!opened.turn) return HoldBehind(opened.flow->socket, p, id);
    return UdpOnSocket(p, id, owned, opened.flow->socket);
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

Decision SocketMonitor::UdpOnSocket(const ParsedPacket& p, std::uint32_t id, const Socket* owned,
                                    const std::shared_ptr<Socket>& socket) {
    Socket& s = *socket;
    Answer& answer = p.outgoing ? s.send : s.receive;
    if (answer == Answer::Denied) return Decision::Drop;
    const bool first = answer == Answer::Unknown;
    if ((first || !s.opened) && &s != owned) return HoldBehind(socket, p, id);
    const Actor actor = ActorOn(s, owned, first || !s.opened);
    if (!s.opened) OpenAddress(s, actor);
    const Outcome done = p.outgoing ? SendDatagram(s, p, actor) : ReceiveDatagram(s, p, first, actor);
    // Its answer is still to come: a name look-up's was no answer for the socket.
    if (done == Outcome::WouldWait) return HoldBehind(socket, p, id);
    if (first || done == Outcome::Refused) answer = AnswerOf(done == Outcome::Allowed);
    return done == Outcome::Allowed ? Decision::Accept : Decision::Drop;
}

}  // namespace socketmon
