// Drives the model transport "MSTCP" from what local TCP and UDP sockets
// really do, so that a driver hooked into its dispatch table sees every
// program's address opens, connects, listens, sends and receives, and can
// refuse them.
//
// Packets come from the queue reader (Observe); a packet whose socket needs a
// call that may ask user mode is held and handed to a worker thread, which
// parks in the call while other flows keep flowing. Later packets of a socket
// whose answer is pending wait behind it and get their verdicts in order once
// it comes (SerialWorkerPool, keyed by socket). A reconcile thread
// (SocketMonitorReconcile.cpp) registers listening TCP sockets and UDP server
// sockets that have sent nothing yet, and closes the records of sockets that
// have gone away. The transport calls are in SocketMonitorCalls.cpp.
//
// A socket's records (its Socket and its flows) are one thread's at a time,
// the one whose turn it is, and that thread reads and changes them without
// the monitor's lock: the socket's worker while it has tasks; otherwise the
// queue reader while it judges one of the socket's packets, or the reconcile
// while it counts one of its connections (a Turn, taken under the lock). A
// packet whose socket is another's turn is posted to the socket's worker,
// which starts on it once the turn is given back; the reconcile leaves such a
// socket to its next round. The lock guards the flow table and whose turn it
// is, and is never held across a call into the transport.
//
// The queue reader never waits for the user: it calls the transport as one
// that must not (tdi::ScopedNoWaiting), and a call that would ask is handed
// to the socket's worker like any other packet that needs an answer.
//
// What cannot be judged is refused: a packet whose headers cannot be read, a
// TCP packet that belongs to no connection the kernel knows and opens none,
// a SYN or datagram no local socket sent while per-program control is on (a
// raw socket's; a datagram whose socket has closed is judged for the program
// the socket hooks saw act on it), and, while control is on, SCTP and DCCP, which the transport
// cannot ask about. UDP-Lite is asked about as UDP. A new socket on the
// address pair of an old connection is a new connection.
//
// Byte counts are transport payload bytes: for TCP the IP total length less
// the IP and TCP header lengths (retransmissions count again), for UDP the IP
// total length less the IP header and the 8-byte UDP header.
//
// Of loopback only programs' SYNs reach the queue, so connects to local
// addresses are asked about; listeners and UDP servers bound to loopback are
// registered by the reconcile.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/identity/ProcessIdentity.h"
#include "platform/identity/RecentIdentities.h"
#include "platform/identity/SocketCallers.h"
#include "platform/ndis/NetfilterAdapter.h"
#include "platform/socketmon/DnsFeed.h"
#include "platform/socketmon/FlowTable.h"
#include "platform/socketmon/PacketHeaders.h"
#include "platform/socketmon/SerialWorkerPool.h"
#include "platform/socketmon/SockDiag.h"
#include "platform/socketmon/SocketOwners.h"
#include "platform/tdi/Tdi.h"

namespace socketmon {

using ndis::Decision;
using ndis::QueuedPacket;

struct SocketMonitorOptions {
    // 0: no reconcile thread (the owner calls Reconcile itself).
    std::chrono::milliseconds reconcileInterval{500};
    // Threads that may park in a request at once; further requests queue.
    unsigned maxWorkers = 16;
    // Flows (TCP connections, UDP sockets) and sockets tracked at once. A new
    // flow past it is refused rather than let through unasked; connections
    // peers make to listeners take at most half of it.
    std::size_t maxFlows = 65536;
    // Up to this many TCP connections, a reconcile looks each one up in the
    // kernel rather than walk its whole table of connections (whose cost is
    // the table's size, not the number of sockets); 0: always walk.
    std::size_t maxLookups = 64;
    std::filesystem::path procRoot = "/proc";
    // Connections may skip the queue (the adapter's fast path): what they
    // carry is counted from conntrack.
    bool countSkipped = false;
    // Whether per-program control is on; without it, never.
    std::function<bool()> appControlOn;
    // The socket hooks' record of who acted on each socket; null: owners are
    // found by walking procRoot. Must outlive the monitor.
    const identity::SocketCallers* callers = nullptr;
    // Learns host names from the DNS queries and answers the monitor lets
    // pass; null: none. Must outlive the monitor.
    dnsnames::DnsNames* names = nullptr;
};

class SocketMonitor {
public:
    // Verdicts a packet the observer answered Hold for.
    using VerdictFn = std::function<void(std::uint32_t id, Decision decision)>;

    SocketMonitor(VerdictFn verdict, SocketMonitorOptions options = {});
    ~SocketMonitor();
    SocketMonitor(const SocketMonitor&) = delete;
    SocketMonitor& operator=(const SocketMonitor&) = delete;

    // Takes the dispatch table from the VTDI lookup (hooked when the driver
    // is in) and starts the reconcile thread. False when "MSTCP" is not loaded.
    bool Start();
    // Joins every thread, accepts the packets still held and closes every
    // address and connection the monitor opened. Call it once the queue
    // reader has stopped calling Observe; workers parked in a request are
    // joined, so whatever answers requests must release them first.
    void Stop();

    // The queue reader's observer: never blocks on user mode. A packet the
    // packet filter did not accept is dropped without further work.
    Decision Observe(const QueuedPacket& packet);
    // One pass of the reconcile (the thread runs it periodically).
    void Reconcile();
    // Tells the transport the payload that skipped the queue since the last
    // count, so that its connection bytes and counters are current.
    void CountSkipped();
    // The answer the rules now give a process for an operation, when they
    // settle it (nullopt: a person's answer stands).
    enum class Act : std::uint8_t { TcpConnect, TcpListen, UdpSend, UdpReceive };
    using Judge = std::function<std::optional<bool>(std::uint32_t pid, Act act, std::uint16_t port)>;
    // The rules changed: every socket's stored answers are judged again, a
    // refusal taking the place of an allowance; a connection the rules now
    // refuse is ended in the kernel. Returns the connections ended.
    std::size_t Rejudge(const Judge& judge);
    // Packets dropped because the cause `r` left them unreadable.
    std::uint64_t Unreadable(ParseResult r) const { return unreadable_[UnreadableCause(r)].load(); }

private:
    using Lock = std::unique_lock<std::mutex>;
    // Work for a socket's worker: a held packet, or without one the
    // registration of a socket the reconcile found.
    struct Task {
        std::shared_ptr<Socket> socket;
        std::uint32_t id = 0;
        std::optional<ParsedPacket> packet;
    };
    struct Scan;
    // The program acting on a socket for a call that may ask, established as
    // the call is made; `unowned` when none can be while control is on.
    struct Actor {
        std::uint32_t pid = 0;
        std::optional<identity::ProcessIdentity> identity;  // established from the hooks' record
        bool unowned = false;
    };
    // How a transport call that may ask came out on this thread.
    // Unanswered: refused for now, the question could not be put; asked again next time.
    enum class Outcome : std::uint8_t { Allowed, Refused, WouldWait, Unanswered };
    static Outcome OutcomeOf(tdi::TdiStatus status);

    // Turns on sockets' records (SocketMonitor.cpp). A Turn gives its
    // socket back when destroyed, taking mu_: never destroy one under mu_.
    class Turn {
    public:
        // A worker's on its own socket: its tasks are its turn, nothing to give back.
        Turn() = default;
        // Under mu_.
        Turn(SocketMonitor& monitor, std::shared_ptr<Socket> socket);
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        SocketMonitor* monitor_ = nullptr;
        std::shared_ptr<Socket> socket_;
    };
    // A flow found in the table and this thread's turn on its socket; no turn
    // when the socket is another's to act on.
    struct Claim;
    // Under mu_: whether a thread has the turn on `s` (its worker, the reader or the reconcile).
    bool Busy(const Socket& s) const;
    // Under mu_: the turn on `s` for the thread of `owned` (the socket whose
    // worker it is; null on the queue reader and the reconcile). A worker acts
    // on its own socket alone.
    std::optional<Turn> TurnOn(const std::shared_ptr<Socket>& s, const Socket* owned);
    // TurnOn, taking mu_ itself.
    std::optional<Turn> TakeTurn(const std::shared_ptr<Socket>& s, const Socket* owned);
    // The flow `find` gives under mu_, with the turn on its socket.
    template <class Find>
    Claim ClaimFlow(const Find& find, const Socket* owned);
    // A worker starts on its socket's task once no other thread acts on the socket.
    void AwaitTurn(const Socket& s);

    // Packets (SocketMonitor.cpp). `owned` is the socket whose worker runs
    // the call, which alone may ask about it. Functions given a flow or a
    // socket run on this thread's turn on it, without mu_.
    Decision Handle(const ParsedPacket& p, std::uint32_t id, const Socket* owned);
    Decision DropUnreadable(ParseResult r);
    bool AppControlOn() const { return options_.appControlOn && options_.appControlOn(); }
    Decision HandleTcp(const ParsedPacket& p, std::uint32_t id, const Socket* owned);
    // Whether the SYN `p`, of the known pair `key`, opens a new connection in
    // place of the flow's; its records are then closed and it is forgotten.
    bool Reopens(const ParsedPacket& p, const FlowKey& key, Flow& flow);
    Decision OutgoingSyn(const ParsedPacket& p, std::uint32_t id, const Socket* owned, const FlowKey& key);
    Decision TcpWithoutFlow(const ParsedPacket& p);
    Decision IncomingSyn(const ParsedPacket& p, std::uint32_t id, const Socket* owned);
    Decision SynToListener(const ParsedPacket& p, std::uint32_t id, const Socket* owned,
                           const std::shared_ptr<Socket>& listener);
    Decision TcpOnFlow(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow);
    Decision TcpFlowSteps(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow);
    Decision TcpTraffic(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow);
    Decision TcpReset(const ParsedPacket& p, Flow& flow);
    // Whether the flow's later packets may skip the queue from `p` on:
    // AcceptFlow, else Accept.
    Decision Offer(const ParsedPacket& p, const Socket* owned, Flow& flow) const;
    bool AnswersIn(const Flow& flow) const;
    Decision HandleUdp(const ParsedPacket& p, std::uint32_t id, const Socket* owned);
    // A datagram of a socket the table does not know yet.
    Decision UdpWithoutFlow(const ParsedPacket& p, std::uint32_t id, const Socket* owned, const FlowKey& key);
    Decision HandleEcho(const ParsedPacket& p, std::uint32_t id, const Socket* owned);
    // Whether a socket listed without an inode has been so long enough to be
    // the kernel's own rather than a program's being closed.
    bool KernelsOwn(const SocketEntry& entry);
    // A datagram (or echo) socket's first packet, once its socket is found.
    Decision DatagramOnEntry(const ParsedPacket& p, std::uint32_t id, const Socket* owned, const FlowKey& key,
                             const SocketEntry& entry);
    Decision SentByClosedSocket(const ParsedPacket& p, std::uint32_t id);
    Decision JudgeClosedSocket(Socket& s, const ParsedPacket& p);
    Decision UdpOnSocket(const ParsedPacket& p, std::uint32_t id, const Socket* owned,
                         const std::shared_ptr<Socket>& socket);
    // The socket the packet's ends belong to; LookUpAny also gives the
    // kernel's own (time-wait, request) sockets, which have no inode.
    // `subflowInfo` as SockDiag::Lookup's.
    std::optional<SocketEntry> LookUp(const ParsedPacket& p, bool subflowInfo = false);
    std::optional<SocketEntry> LookUpAny(const ParsedPacket& p, bool subflowInfo = false);
    // The flow table's note of ports no socket was found on lately.
    bool NoSocketLately(const ParsedPacket& p);
    void NoteNoSocket(const ParsedPacket& p);
    // Hands the packet to the socket's worker, behind what it already has.
    Decision HoldBehind(const std::shared_ptr<Socket>& socket, const ParsedPacket& p, std::uint32_t id);
    void RunTask(Task& task);
    void Register(Socket& s);

    // Calls into the transport, some of which may ask (SocketMonitorCalls.cpp).
    // Only a socket's worker establishes its actor, for a call that may ask
    // (`mayAsk`); elsewhere the call runs for the process the socket's
    // records were opened for, and one that would ask after all comes back
    // WouldWait to be made again on the worker.
    // The hooks' record of who last acted on the socket; none without the hooks.
    std::optional<identity::Caller> HookedCaller(const Socket& s) const;
    Actor ActorOf(const Socket& s);
    std::optional<Actor> RecentActorOf(const Socket& s) const;
    // A client's connect decided where the packet is: Hold when it must be
    // asked on the socket's worker.
    Decision ConnectHere(const ParsedPacket& p, std::uint32_t id, const Socket* owned, Flow& flow);
    Actor ActorOn(const Socket& s, const Socket* owned, bool mayAsk);
    void OpenAddress(Socket& s, const Actor& actor);
    std::optional<std::uint32_t> OpenConnection(std::uint32_t address, std::uint32_t context);
    Outcome Connect(Socket& s, Flow& flow, const ParsedPacket& p, const Actor& actor);
    std::uint32_t AcceptConnection(std::uint32_t pid, std::uint32_t address, const ParsedPacket& p);
    bool Listen(Socket& s, const Actor& actor);
    Outcome Send(const Actor& actor, std::uint32_t connection, const ParsedPacket& p);
    void Receive(std::uint32_t connection, const ParsedPacket& p);
    bool ReceiveDatagrams(Socket& s, const Actor& actor);
    Outcome SendDatagram(const Socket& s, const ParsedPacket& p, const Actor& actor);
    Outcome ReceiveDatagram(Socket& s, const ParsedPacket& p, bool first, const Actor& actor);
    void CloseFlowRecords(std::uint32_t pid, std::uint32_t connection, bool disconnect, bool local);
    void CloseSocketRecords(Socket& s);
    // Records of flows and sockets removed from the table, which no other
    // thread can reach any more.
    void CloseRecords(FlowTable::Removed& removed, bool disconnect);

    // Traffic that skipped the queue (SocketMonitorSkipped.cpp).
    void CountSkippedOf(const FlowKey& key, Flow& flow);
    void TellUnseen(std::uint32_t pid, std::uint32_t connection, SkippedTraffic::Payload unseen);

    // Rules changed (SocketMonitorRejudge.cpp).
    std::optional<Turn> TurnBefore(const std::shared_ptr<Socket>& s, std::chrono::steady_clock::time_point deadline);
    static void RejudgeDatagrams(Socket& s, const Judge& judge);
    bool EndConnection(const FlowKey& key, const Socket& s);

    // Reconcile (SocketMonitorReconcile.cpp).
    void ReconcileLoop();
    Scan ScanSockets();
    static void NoteTcpSocket(const SocketEntry& e, Scan& scan);
    void NoteDatagramSockets(const std::vector<SocketEntry>& entries, Scan& scan) const;
    void ScanListeners(Scan& scan);
    void LookUpConnections(const std::vector<FlowKey>& keys, Scan& scan);
    void RegisterNewcomers(const std::vector<SocketEntry>& entries, SocketKind kind);
    std::uint16_t RequestedPort(std::uint16_t port) const;

    VerdictFn verdict_;
    SocketMonitorOptions options_;
    SockDiag packetDiag_;     // exact look-ups of the queue reader
    SockDiag reconcileDiag_;  // dumps, without delaying the look-ups
    bool udpLite_ = true;     // the kernel lists UDP-Lite sockets; reconcile thread only
    SocketOwners owners_;
    identity::RecentIdentities recent_;
    tdi::TdiDispatchTable* table_ = nullptr;
    std::uint16_t ephemeralFirst_ = 32768, ephemeralLast_ = 60999;
    std::array<std::atomic<std::uint64_t>, kUnreadableCauses> unreadable_{};
    DnsFeed dns_;

    std::mutex mu_;
    FlowTable flows_;
    // Sockets listed without an inode, by cookie, when first seen so (under mu_).
    std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> withoutInode_;
    // Made by Start. mu_ is always taken before its own lock.
    std::optional<SerialWorkerPool<const Socket*, Task>> workers_;
    std::condition_variable turnGiven_;  // with mu_: a socket's turn was given back

    std::mutex conntrackMu_;
    std::optional<ndis::Conntrack> conntrack_;  // when countSkipped

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::thread reconciler_;
};

}  // namespace socketmon
