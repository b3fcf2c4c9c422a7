// The Linux adapter under the NDIS model: an NFQUEUE fed by an iptables and an
// ip6tables chain of our own. Every queued packet is passed through the
// binding of the model protocol for its interface (InterfaceAdapters): up
// (INPUT) or down (OUTPUT). A frame that reaches the end of its chain is
// accepted, any other is dropped. Of loopback only outgoing SYNs are queued,
// for the socket monitor; they are never judged by the IP rules.
//
// The fast path (NetfilterRules): a TCP connection whose later packets can
// only pass is marked in conntrack (connmark) with the current generation,
// and a rule ahead of the queue lets its packets without SYN, FIN or RST
// pass in the kernel; one marked with the whole-connection bit too passes
// all but a SYN without ACK. Anything that could change a verdict starts a
// new generation, which replaces that rule at once, so every marked
// connection is judged again from its next packet on.
//
// The chain is watched: jumps that are gone or no longer first, and a chain
// that is not what was last written (flushed, restored from an old copy),
// are installed again at once and said on stderr once. A start takes over
// the chain a crashed run left (one transaction, no moment without it).
//
// This class reads the queue and gives the verdicts, holding those the
// observer answers later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/InterfaceAdapters.h"
#include "platform/ndis/ModelProtocol.h"
#include "platform/ndis/Ndis.h"
#include "platform/ndis/NetfilterOptions.h"
#include "platform/ndis/NetfilterRules.h"
#include "platform/ndis/SkipSpan.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfgenmsg;
struct nfq_data;

namespace ndis {

enum class Decision {
    Accept,
    Drop,
    Hold,    // verdicted later with NetfilterAdapter::Verdict
    Reject,  // TCP: answered with a reset; others dropped
    // Accept; and the TCP connection's later packets, its end (FIN, RST)
    // too, need nothing from the observer, which learns of the end from the
    // kernel's sockets: they may skip the queue as far as the packet filter
    // would pass them all.
    AcceptFlow,
};

struct QueuedPacket {
    std::uint32_t id;
    bool outgoing;  // OUTPUT (sent by a local program) rather than INPUT
    std::uint32_t ifindex;
    const std::uint8_t* ip;  // the IPv4 or IPv6 packet's first bytes, up to the copy range
    std::size_t size;        // bytes at ip
    std::size_t length;      // the whole packet (its IP total length when that is larger)
    bool filterAccepted;     // whether the frame reached the end of its NDIS chain
    // The fast path's generation when the packet came (0: the fast path is off).
    std::uint32_t generation = 0;
};

// Asked about an accepted TCP packet that may carry its flow's fast-path
// mark: whether every later packet of the flow that `span` lets skip is
// sure to pass.
using SkipJudge = std::function<bool(const QueuedPacket&, SkipSpan span)>;

// Sees each packet before its verdict; its answer is the verdict.
using PacketObserver = std::function<Decision(const QueuedPacket&)>;

// Tells the reader whether a packet came close enough behind the one before
// to be worth polling for the next; the first packet has none before it.
class ArrivalGap {
public:
    explicit ArrivalGap(std::chrono::microseconds busy) : busy_(busy) {}
    bool Busy(std::chrono::steady_clock::time_point now);

private:
    std::chrono::microseconds busy_;
    std::optional<std::chrono::steady_clock::time_point> previous_;
};

class NetfilterAdapter {
public:
    NetfilterAdapter(Ndis& ndis, ModelProtocol& protocol, NetfilterOptions options = {});
    ~NetfilterAdapter();
    NetfilterAdapter(const NetfilterAdapter&) = delete;
    NetfilterAdapter& operator=(const NetfilterAdapter&) = delete;

    // Binds the queue, removes rules a crashed run left behind and installs
    // the chain. Throws std::runtime_error (nothing left installed) on failure.
    void Start(std::uint16_t queueNumber);
    // Handles packets until Stop is called from another thread.
    void Run();
    // Removes the rules, accepts held packets and closes the queue; waits for
    // Run to return. Safe to call twice.
    void Stop();

    // Set before Start.
    void SetObserver(PacketObserver observer);
    // Called after new adapters were bound (at Start for every interface but
    // loopback, later for each interface that appears): bindings made after
    // the driver hooked NDIS send unjudged until it hooks them too.
    void SetBindingsChanged(std::function<void()> changed);
    // Verdicts a held packet; any thread. False when it is not held.
    bool Verdict(std::uint32_t id, Decision decision);

    // Set before Start; without it nothing skips the queue.
    void SetSkipJudge(SkipJudge judge);
    // Set before Start: whether any packet needs the daemon (a filter or
    // questions to ask); without, nothing is queued at all. Asked under the
    // chain lock, so the chain always follows the latest answer.
    void SetQueueing(std::function<bool()> queueing);
    // Marks made so far go stale: every connection is judged again from its
    // next packet. Returns once the kernel rules are replaced; throws
    // std::runtime_error when they could not be. While marks cannot be
    // cleared (ctnetlink failed) nothing skips the queue; the next
    // generation tries again.
    void NewGeneration();
    std::uint32_t Generation() const { return rules_.Generation(); }
    // Installs again whatever of the chain and its jumps is gone or changed;
    // any thread (the watch, a reload signal). False when that failed.
    bool CheckChains();
    // Verdicts the kernel did not take (the packet then waits in the queue
    // until the daemon stops).
    std::uint64_t VerdictFailures() const { return verdictFailures_.load(); }
    // Adapters made for interfaces so far; read it while Run is not running.
    std::size_t AdapterCount() const { return adapters_.Count(); }

private:
    enum class ReceiveResult { Packet, Empty, Other, Failed };
    // A packet as libnetfilter_queue's callback hands it over; it is judged
    // once the callback has returned (no thread starts, no exception passes,
    // inside C code).
    struct Arrived {
        std::uint32_t id, hook, ifindex, mark;
        const std::uint8_t* payload;
        int length;
    };

    ReceiveResult ReceiveOne(int flags);
    bool BusyPoll();
    void ProcessReady();
    void WakeReceiver();
    static int OnPacket(nfq_q_handle* queue, nfgenmsg* message, nfq_data* data, void* self);
    void HandlePacket(const Arrived& arrived);
    Decision Observe(const QueuedPacket& packet);
    void SetVerdict(std::uint32_t id, Decision decision, std::uint32_t mark, std::uint32_t skipMark = 0);
    // The span the packet may mark its connection for, if any.
    std::optional<SkipSpan> SpanFor(const QueuedPacket& packet, std::uint32_t mark) const;
    void Close();

    NetfilterOptions options_;
    PacketObserver observer_;
    SkipJudge skipJudge_;
    NetfilterRules rules_{options_};
    InterfaceAdapters adapters_;

    std::atomic<std::uint64_t> verdictFailures_{0};
    std::atomic<bool> observerFailed_{false};

    nfq_handle* handle_ = nullptr;
    nfq_q_handle* queue_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::mutex runMutex_;                          // held by Run while it works the socket
    std::mutex verdictMutex_;                      // queue handle and held set, across threads
    std::map<std::uint32_t, std::uint32_t> held_;  // id → the mark it came with
    bool observing_ = false;                       // the observer is deciding on `observed_`
    std::uint32_t observed_ = 0;
    std::optional<Decision> early_;  // its verdict, given before the observer returned
    std::vector<Arrived> arrived_;   // handed over by the callback of one receive
    std::vector<char> buffer_;
};

}  // namespace ndis
