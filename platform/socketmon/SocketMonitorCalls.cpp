// The socket monitor's calls into the hooked transport. Those that may ask
// run on the socket's worker, as the program that acted on the socket
// (vxd::ScopedCaller, and with the hooks vxd::ScopedCallerIdentity).
#include <atomic>

#include "platform/identity/Establish.h"

#include "platform/socketmon/SocketMonitor.h"
#include "platform/tdi/SystemServices.h"
#include "platform/tdi/TransportModel.h"
#include "platform/vxd/Vmm.h"

namespace socketmon {

using namespace tdi;

namespace {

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

// Makes the thread act for the actor until destroyed.
class ActingFor {
public:
    ActingFor(std::uint32_t pid, const std::optional<identity::ProcessIdentity>& established) : caller_(pid) {
        if (established) identity_.emplace(*established);
    }

private:
    vxd::ScopedCaller caller_;
    std::optional<vxd::ScopedCallerIdentity> identity_;
};

}  // namespace

// With the hooks, the last process that acted on the socket, if it still is
// that process running that program: one that exec'd since or is gone (its
// pid perhaps given to another) acted for nobody the daemon can name. A
// socket the hooks never saw act (opened before they were attached) is found
// by walking /proc.
std::optional<identity::Caller> SocketMonitor::HookedCaller(const Socket& s) const {
    return options_.callers && s.cookie != 0 ? options_.callers->Lookup(s.cookie) : std::nullopt;
}

SocketMonitor::Actor SocketMonitor::ActorOf(const Socket& s) {
    Actor actor;
    if (const auto caller = HookedCaller(s)) {
        if (auto now = recent_.Establish(*caller)) {
            actor.pid = caller->pid;
            actor.identity = std::move(now);
        }
    } else if (s.inode != 0 && (AppControlOn() || s.kind != SocketKind::Udp)) {
        // Walking /proc for a socket's owner costs with the owner's sockets
        // and holds up every other look-up. A datagram socket met while
        // nobody is asked never is about its sends (its answer is kept), so
        // none is looked up then; a TCP socket's records must name their
        // process for the questions once control is on.
        actor.pid = owners_.PidOf(s.inode);
    }
    actor.unowned = actor.pid == 0 && AppControlOn();
    return actor;
}

// The actor the hooks name, when its identity was established lately: no
// /proc read, so the queue reader may act for it.
std::optional<SocketMonitor::Actor> SocketMonitor::RecentActorOf(const Socket& s) const {
    const auto caller = HookedCaller(s);
    if (!caller) return std::nullopt;
    auto identity = recent_.Find(*caller);
    if (!identity) return std::nullopt;
    Actor actor;
    actor.pid = caller->pid;
    actor.identity = std::move(identity);
    return actor;
}

SocketMonitor::Actor SocketMonitor::ActorOn(const Socket& s, const Socket* owned, bool mayAsk) {
    if (&s == owned && mayAsk) return ActorOf(s);
    Actor actor;
    actor.pid = s.pid;
    return actor;
}

SocketMonitor::Outcome SocketMonitor::OutcomeOf(TdiStatus status) {
    if (status == kTdiWouldWait) return Outcome::WouldWait;
    if (status == kTdiUnanswered) return Outcome::Unanswered;
    return status == kTdiRefused ? Outcome::Refused : Outcome::Allowed;
}

void SocketMonitor::OpenAddress(Socket& s, const Actor& actor) {
    s.pid = actor.pid;
    const ActingFor acting(actor.pid, actor.identity);
    TaIpAddress address = MakeIpAddress(s.localAddr, s.server ? s.localPort : RequestedPort(s.localPort));
    const OpenAddressOptions options{s.localPort};
    TdiRequest open{};
    const std::uint32_t protocol = s.kind == SocketKind::Udp ? kProtocolUdp : kProtocolTcp;
    if (Entry(table_->TdiOpenAddress)(&open, &address, protocol, &options) == TDI_SUCCESS) s.address = open.Handle;
    if (s.address != 0 && s.kind != SocketKind::Udp)
        Entry(table_->TdiSetEventHandler)(s.address, TDI_EVENT_RECEIVE, AsEventHandler(OnReceive), 0);
    s.opened = true;
}

// A connection associated with the address; none when the transport refuses one.
std::optional<std::uint32_t> SocketMonitor::OpenConnection(std::uint32_t address, std::uint32_t context) {
    TdiRequest open{};
    if (Entry(table_->TdiOpenConnection)(&open, context) != TDI_SUCCESS) return std::nullopt;
    TdiRequest assoc{};
    assoc.Handle = open.Handle;
    Entry(table_->TdiAssociateAddress)(&assoc, address);
    return open.Handle;
}

// A connect that would wait for an answer leaves no connection behind: it
// is made again where it may wait.
SocketMonitor::Outcome SocketMonitor::Connect(Socket& s, Flow& flow, const ParsedPacket& p, const Actor& actor) {
    if (actor.unowned) return Outcome::Refused;
    if (s.address == 0) return Outcome::Allowed;  // untracked: nothing to refuse with
    vxd::ScopedRemoteAddress full(p.remote.data());
    const ActingFor acting(actor.pid, actor.identity);
    const auto connection = OpenConnection(s.address, NewContext());
    if (!connection) return Outcome::Allowed;
    TaIpAddress remote = MakeIpAddress(p.remoteAddr, p.remotePort);
    TdiConnectionInformation info{0, nullptr, 0, nullptr, sizeof remote, &remote};
    TdiRequest connect{};
    connect.Handle = *connection;
    const TdiStatus status = Entry(table_->TdiConnect)(&connect, nullptr, &info, nullptr);
    if (status == kTdiRefused || status == kTdiWouldWait || status == kTdiUnanswered) {
        TdiRequest close{};
        close.Handle = *connection;
        Entry(table_->TdiCloseConnection)(&close);
        return OutcomeOf(status);
    }
    flow.connection = *connection;
    flow.connecting = status == TDI_PENDING;
    return Outcome::Allowed;
}

// The connection a peer's SYN makes on a listener's address; 0 when the
// transport refuses to open one.
std::uint32_t SocketMonitor::AcceptConnection(std::uint32_t pid, std::uint32_t address, const ParsedPacket& p) {
    vxd::ScopedCaller caller(pid);
    vxd::ScopedRemoteAddress full(p.remote.data());
    const std::uint32_t context = NewContext();
    const auto connection = OpenConnection(address, context);
    if (!connection) return 0;
    t_acceptContext = context;
    std::uint32_t accepted = 0;
    TransportModel::Mstcp().IndicateConnect(address, p.remoteAddr, p.remotePort, &accepted);
    t_acceptContext = 0;
    return *connection;
}

bool SocketMonitor::Listen(Socket& s, const Actor& actor) {
    if (actor.unowned) return false;
    if (s.address == 0) return true;
    const ActingFor acting(actor.pid, actor.identity);
    return Entry(table_->TdiSetEventHandler)(s.address, TDI_EVENT_CONNECT, AsEventHandler(OnConnect), 0) != kTdiRefused;
}

SocketMonitor::Outcome SocketMonitor::Send(const Actor& actor, std::uint32_t connection, const ParsedPacket& p) {
    if (actor.unowned) return Outcome::Refused;
    const ActingFor acting(actor.pid, actor.identity);
    vxd::ScopedRemoteAddress full(p.remote.data());  // should the send be asked about
    TdiRequest send{};
    send.Handle = connection;
    return OutcomeOf(Entry(table_->TdiSend)(&send, 0, p.payload, nullptr));
}

void SocketMonitor::Receive(std::uint32_t connection, const ParsedPacket& p) {
    std::uint32_t taken = 0;
    TransportModel::Mstcp().IndicateReceive(connection, nullptr, p.payload, false, &taken);
}

bool SocketMonitor::ReceiveDatagrams(Socket& s, const Actor& actor) {
    if (actor.unowned) return false;
    if (s.address == 0) return true;
    const ActingFor acting(actor.pid, actor.identity);
    return Entry(table_->TdiSetEventHandler)(s.address, TDI_EVENT_RECEIVE_DATAGRAM, AsEventHandler(OnDatagram), 0) !=
           kTdiRefused;
}

SocketMonitor::Outcome SocketMonitor::SendDatagram(const Socket& s, const ParsedPacket& p, const Actor& actor) {
    // A name look-up is never asked about, whoever sends it.
    if (actor.unowned && p.remotePort != 53) return Outcome::Refused;
    const ActingFor acting(actor.pid, actor.identity);
    vxd::ScopedRemoteAddress full(p.remote.data());
    TaIpAddress remote = MakeIpAddress(p.remoteAddr, p.remotePort);
    TdiConnectionInformation info{0, nullptr, 0, nullptr, sizeof remote, &remote};
    TdiRequest send{};
    send.Handle = s.address;
    std::uint32_t sent = 0;
    return OutcomeOf(Entry(table_->TdiSendDatagram)(&send, &info, p.payload, &sent, nullptr));
}

// The socket's first datagram in registers its datagram handler, which may ask.
SocketMonitor::Outcome SocketMonitor::ReceiveDatagram(Socket& s, const ParsedPacket& p, bool first,
                                                      const Actor& actor) {
    if (first && !ReceiveDatagrams(s, actor)) return Outcome::Refused;
    std::uint32_t taken = 0;
    TransportModel::Mstcp().IndicateDatagram(s.address, p.remoteAddr, p.remotePort, nullptr, p.payload, &taken);
    return Outcome::Allowed;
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

// `disconnect` tells the transport the open connections went down rather
// than only closing them.
void SocketMonitor::CloseRecords(FlowTable::Removed& removed, bool disconnect) {
    for (auto& [key, f] : removed.flows) {
        if (f->closed || f->connection == 0) continue;
        // What skipped the queue, its end perhaps among it, is told before the close.
        CountSkippedOf(key, *f);
        f->closed = true;
        CloseFlowRecords(f->socket->pid, f->connection, disconnect, true);
    }
    for (auto& s : removed.sockets) {
        CloseSocketRecords(*s);
        owners_.Forget(s->inode);
    }
}

}  // namespace socketmon
