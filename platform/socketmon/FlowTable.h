// What the socket monitor knows of local sockets and their flows (TCP
// connections by their 4-tuple, UDP sockets by their local end), bounded in
// size. Not locked itself: the monitor holds its lock around every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/socketmon/PacketHeaders.h"
#include "platform/socketmon/SkippedTraffic.h"
#include "platform/socketmon/SockDiag.h"

namespace socketmon {

enum class SocketKind : std::uint8_t { TcpClient, TcpListener, Udp };
enum class Answer : std::uint8_t { Unknown, Allowed, Denied };

struct Socket {
    SocketKind kind = SocketKind::TcpClient;
    std::uint32_t inode = 0;
    std::uint64_t cookie = 0;
    std::uint32_t pid = 0;        // the process the transport's records were opened for
    std::uint32_t localAddr = 0;  // IPv4; 0 for IPv6 or any
    Address local{};              // as bound: :: or ::ffff:0.0.0.0 for any
    std::uint16_t localPort = 0;
    std::uint32_t address = 0;  // transport handle, 0 before the open
    bool opened = false;
    Answer registered = Answer::Unknown;  // client: the connect; listener: the connect handler
    Answer send = Answer::Unknown;        // first send of a listener's connections or of a UDP socket
    // A listener's send answer came while per-program control was on; one
    // that came while it was off is asked for again once it is on.
    bool sendUnderControl = false;
    Answer receive = Answer::Unknown;  // UDP datagram handler
    // UDP: it received before it sent, so its program chose its port (the
    // transport picks a port only for a send); asked about receiving
    // whatever the number.
    bool server = false;
    std::uint64_t generation = 0;
    // A further subflow of an MPTCP socket: a record of its own (its connect
    // is its own question), not indexed by the inode it shares.
    bool subflow = false;
    // Under the monitor's lock: the queue reader or the reconcile is acting on
    // the socket. The fields above but the ones set at its making are the
    // acting thread's alone.
    bool held = false;
};

// A flow's life as its TCP packets tell it; each step says whether it is the
// one that changes what the transport must be told. Its fields but the ones
// set at its making are those of the thread acting on its socket.
struct Flow {
    std::shared_ptr<Socket> socket;
    std::uint32_t connection = 0;  // TCP: transport handle of its connection
    bool connecting = false;
    bool finLocal = false, finRemote = false;
    bool closed = false;
    bool inbound = false;  // a connection a peer made to a listener
    std::uint64_t generation = 0;
    // The fast path's generation it was last offered to (0: never), and
    // what its packets that skipped the queue came to.
    std::uint32_t offeredGeneration = 0;
    SkippedTraffic skipped;

    // A reset ends the flow; true when it ended a connect still pending.
    bool Reset();
    // An incoming SYN-ACK; true when it completes a pending connect.
    bool SynAck();
    // A FIN one way; true when it is the one that closes the flow.
    bool Fin(bool outgoing);
};

struct FlowKey {
    std::uint8_t protocol;
    Address localAddr, remoteAddr;
    std::uint16_t localPort, remotePort;
    bool operator==(const FlowKey&) const = default;

    // TCP flows go by the 4-tuple; UDP ones by the local end only, so that
    // one socket sending to many peers is one entry.
    static FlowKey Tcp(const ParsedPacket& p);
    static FlowKey LocalEnd(const ParsedPacket& p);
};
struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const noexcept;
};

// What the kernel's socket tables held at one reconcile.
struct LiveSockets {
    std::unordered_set<std::uint32_t> inodes;
    std::unordered_set<FlowKey, FlowKeyHash> connected;  // TCP 4-tuples neither listening nor closed
};

class FlowTable {
public:
    // `maxFlows` bounds the flows and, separately, the sockets.
    explicit FlowTable(std::size_t maxFlows) : maxFlows_(maxFlows) {}

    std::shared_ptr<Flow> Find(const FlowKey& key) const;
    // The flow of `key`, else a new one of the socket `entry` (one of
    // `kind`); null when either table is full, which is said once per filling.
    std::shared_ptr<Flow> FindOrOpen(const FlowKey& key, const SocketEntry& entry, SocketKind kind);
    // A connection a peer made to `listener`; null when such connections
    // already take half of the table or it is full.
    std::shared_ptr<Flow> OpenInbound(const FlowKey& key, std::shared_ptr<Socket> listener);
    // The flow of an MPTCP socket's further subflow, on a socket record of
    // its own; nullptr past the bounds.
    std::shared_ptr<Flow> OpenSubflow(const FlowKey& key, const SocketEntry& entry);

    bool HasSocket(std::uint32_t inode) const { return sockets_.count(inode) > 0; }
    std::size_t FlowCount() const { return flows_.size(); }
    // The socket's record, a new one when it is not known as `kind`; null when the table is full.
    std::shared_ptr<Socket> SocketFor(const SocketEntry& entry, SocketKind kind);
    std::shared_ptr<Socket> NewSocket(const SocketEntry& entry, SocketKind kind);
    // The TCP connections a reconcile may look up one by one: every TCP flow,
    // when there are at most `limit` and each connection socket has one to
    // be found by; else nullopt.
    std::optional<std::vector<FlowKey>> ConnectionKeys(std::size_t limit) const;
    // Open connections offered to the fast path, whose packets may skip the
    // queue, of sockets `busy` says no one acts on.
    std::vector<std::pair<FlowKey, std::shared_ptr<Flow>>> Offered(
        const std::function<bool(const Socket&)>& busy) const;
    // The known listener that takes the connection `p` asks for.
    std::shared_ptr<Socket> ListenerFor(const ParsedPacket& p) const;
    // Every flow, for a pass over all of them.
    std::vector<std::pair<FlowKey, std::shared_ptr<Flow>>> AllFlows() const { return {flows_.begin(), flows_.end()}; }

    // Local ports of incoming packets a look-up lately found no socket for.
    bool NoSocketLately(const ParsedPacket& p) const;
    void NoteNoSocket(const ParsedPacket& p);

    // Starts a reconcile: records made from now on are not swept by it.
    std::uint64_t NextGeneration() { return ++generation_; }
    struct Removed {
        std::vector<std::pair<FlowKey, std::shared_ptr<Flow>>> flows;
        std::vector<std::shared_ptr<Socket>> sockets;
    };
    // Removes the flow of `key`.
    Removed Remove(const FlowKey& key);
    // Removes the records of sockets and flows gone from `live` since
    // `generation` began, leaving those of sockets `busy` says are in use.
    Removed Sweep(std::uint64_t generation, const LiveSockets& live, const std::function<bool(const Socket&)>& busy);
    Removed Clear();

private:
    using Flows = std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash>;

    std::shared_ptr<Flow> Insert(const FlowKey& key, std::shared_ptr<Socket> socket, bool inbound);
    // A socket record of `entry`, indexed nowhere yet.
    std::shared_ptr<Socket> MakeSocket(const SocketEntry& entry, SocketKind kind) const;
    void ReportFull(const char* table);
    bool SocketGone(const Flow& f) const;
    void AfterSweep();

    std::size_t maxFlows_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Socket>> sockets_;  // by inode
    Flows flows_;
    std::unordered_map<std::uint16_t, std::shared_ptr<Socket>> listeners_;  // by TCP port
    std::size_t inboundFlows_ = 0;
    std::unordered_map<FlowKey, std::chrono::steady_clock::time_point, FlowKeyHash> noSocket_;
    bool fullReported_ = false;
    std::uint64_t generation_ = 1;
};

}  // namespace socketmon
