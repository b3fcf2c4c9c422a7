// Drives the model transport "MSTCP" from what local TCP and UDP sockets
// really do, so that a driver hooked into its dispatch table sees every
// program's address opens, connects, listens, sends and receives, and can
// refuse them.
//
// Packets come from the queue reader (Observe); a packet whose socket needs a
// call that may ask user mode is held and handed to a worker thread, which
// parks in the call while other flows keep flowing. Later packets of a socket
// whose answer is pending wait behind it and get their verdicts in order once
// it comes. A reconcile thread registers listening TCP sockets and UDP server
// sockets that have sent nothing yet, and closes the records of sockets that
// have gone away.
//
// Byte counts are transport payload bytes: for TCP the IP total length less
// the IP and TCP header lengths (retransmissions count again), for UDP the IP
// total length less the IP header and the 8-byte UDP header.
//
// Loopback packets never reach the queue, so connections between local
// programs over 127.0.0.0/8 are not asked; listeners and UDP servers bound to
// loopback are still registered by the reconcile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ndis/NetfilterAdapter.h"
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
    std::filesystem::path procRoot = "/proc";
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

    struct Parsed;
    struct Socket;
    struct Flow;

private:
    struct FlowKey {
        std::uint8_t protocol;
        Address localAddr, remoteAddr;
        std::uint16_t localPort, remotePort;
        bool operator==(const FlowKey&) const = default;
    };
    struct FlowKeyHash {
        std::size_t operator()(const FlowKey& k) const noexcept;
    };
    struct Task {
        std::shared_ptr<Socket> socket;
        bool hasPacket;
        std::uint32_t id;
        std::shared_ptr<Parsed> packet;
    };

    Decision Handle(const Parsed& p, std::uint32_t id, const Socket* owned);
    Decision HandleTcp(const Parsed& p, std::uint32_t id, const Socket* owned);
    Decision HandleUdp(const Parsed& p, std::uint32_t id, const Socket* owned);
    Decision TcpOnFlow(const Parsed& p, std::uint32_t id, const Socket* owned, std::unique_lock<std::mutex>& lock,
                       Flow& flow);
    Decision IncomingSyn(const Parsed& p, std::uint32_t id, const Socket* owned, std::unique_lock<std::mutex>& lock);
    // Holds the packet behind `socket`: queued on it when it is pending, else
    // handed to a worker that becomes its owner once this thread has let go
    // of the monitor's lock (EnqueueHeld), so that the worker does not wake
    // only to wait for it.
    Decision HoldBehind(const std::shared_ptr<Socket>& socket, const Parsed& p, std::uint32_t id);
    static void EnqueueHeld();
    std::shared_ptr<Socket> NewSocket(const SocketEntry& entry, int kind);
    // Null when the socket table is full.
    std::shared_ptr<Socket> SocketFor(const SocketEntry& entry, int kind);
    // Says once per filling that a table is full; under mu_.
    void ReportFull(const char* table);
    static bool ListensFor(const Socket& listener, const Parsed& p);
    // Under mu_: local ports of incoming packets a look-up lately found no socket for.
    bool NoSocketLately(const Parsed& p);
    void NoteNoSocket(const Parsed& p);
    void ShrinkTables();

    // Calls that may ask; run by the socket's owner (a worker).
    void OpenAddress(Socket& s);
    bool Connect(Socket& s, Flow& flow, std::uint32_t remoteAddr, std::uint16_t remotePort);
    bool Listen(Socket& s);
    bool ReceiveDatagrams(Socket& s);
    void CloseFlowRecords(std::uint32_t pid, std::uint32_t connection, bool disconnect, bool local);
    void CloseSocketRecords(Socket& s);

    void Enqueue(Task task);
    void WorkerLoop();
    void RunTask(Task& task);
    void ReconcileLoop();
    std::uint16_t RequestedPort(std::uint16_t port) const;

    VerdictFn verdict_;
    SocketMonitorOptions options_;
    SockDiag packetDiag_;     // exact look-ups of the queue reader
    SockDiag reconcileDiag_;  // dumps, without delaying the look-ups
    SocketOwners owners_;
    tdi::TdiDispatchTable* table_ = nullptr;
    std::uint16_t ephemeralFirst_ = 32768, ephemeralLast_ = 60999;

    std::mutex mu_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Socket>> sockets_;  // by inode
    std::unordered_map<FlowKey, std::shared_ptr<Flow>, FlowKeyHash> flows_;
    std::unordered_map<std::uint16_t, std::shared_ptr<Socket>> listeners_;  // by TCP port
    std::size_t inboundFlows_ = 0;
    std::unordered_map<FlowKey, std::chrono::steady_clock::time_point, FlowKeyHash> noSocket_;
    bool fullReported_ = false;
    std::uint64_t generation_ = 1;

    std::mutex taskMu_;
    std::condition_variable taskCv_;
    std::deque<Task> tasks_;
    std::vector<std::thread> workers_;
    unsigned idle_ = 0;
    bool stopping_ = false;
    std::thread reconciler_;
    std::condition_variable stopCv_;
    // Tasks this thread made under the lock, not yet handed to the workers.
    static thread_local std::vector<std::pair<SocketMonitor*, Task>> t_held;
};

}  // namespace socketmon
