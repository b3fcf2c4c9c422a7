// What the kernel does before the queue: the chain in iptables and ip6tables
// (NetfilterChain), the fast-path generation written into it and the marks
// that make a connection skip the queue, and the watch that puts the chain
// back when something outside changes it. Every call may come from any
// thread; chain writes, generation changes and checks run one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/ndis/NetfilterChain.h"
#include "platform/ndis/NetfilterOptions.h"
#include "platform/ndis/SkipSpan.h"

namespace ndis {

class NetfilterRules {
public:
    // `options` must outlive the rules.
    explicit NetfilterRules(const NetfilterOptions& options);
    ~NetfilterRules();
    NetfilterRules(const NetfilterRules&) = delete;
    NetfilterRules& operator=(const NetfilterRules&) = delete;

    // Whether the option marks are distinct bits, as the chain's tests need.
    bool ValidMarks() const;
    // Set before Install: whether any packet needs the daemon; without,
    // nothing is queued at all. Asked under the chain lock, so the chain
    // always follows the latest answer.
    void SetQueueing(std::function<bool()> queueing);
    // Installs the chain for the queue, taking over one a crashed run left
    // (one transaction), and starts the watch. The fast path is off when
    // conntrack accounting cannot be switched on. Throws std::runtime_error.
    void Install(std::uint16_t queueNumber);
    // Stops the watch and removes the chain and its jumps; no generation or
    // check writes them again.
    void Remove();
    // Stops the watch and leaves the chain as it stands, for the next daemon
    // to take over; no generation or check writes it again.
    void Leave();

    // See NetfilterAdapter::NewGeneration.
    void NewGeneration();
    std::uint32_t Generation() const { return generation_.load(std::memory_order_acquire); }
    // Installs again whatever of the chain and its jumps is gone or changed.
    bool Check();
    // The mark a packet of `generation`, which came with `mark`, takes back
    // into the chain so that its connection skips the queue for `span`.
    std::uint32_t SkipMark(std::uint32_t mark, std::uint32_t generation, SkipSpan span) const;
    // Whether the packet's mark already carries a generation.
    bool Marked(std::uint32_t mark) const { return (mark & options_.generationMask) != 0; }

private:
    bool ClearStaleMarks(std::uint32_t generation);
    void Watch();
    void StopWatch();

    const NetfilterOptions& options_;
    bool fastPath_;
    std::function<bool()> queueingJudge_;
    std::mutex chainMutex_;  // generation changes, chain writes and checks, one at a time
    std::atomic<std::uint32_t> generation_{0};
    // Under chainMutex_: the chain is ours to write (Install put it in,
    // Remove has not begun); what it queues; the chain itself.
    bool chainsUp_ = false;
    bool queueing_ = true;
    NetfilterChain chain_{options_};
    // Marks of earlier runs and of a generation number's last use are
    // cleared before the number is used; until that has worked, nothing is
    // marked (under chainMutex_).
    bool earlierRunsCleared_ = false;
    bool clearFailing_ = false;

    std::thread watch_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool watchStopping_ = false;  // under watchMutex_
};

}  // namespace ndis
