// Decides which connections may skip the queue (the netfilter adapter's fast
// path): those whose every later packet the packet filter passes without a
// log record, under the state it holds now. A verdict that read the
// authorised-port state goes stale when a port it read changes its answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "driver/Driver.h"
#include "platform/ndis/NetfilterAdapter.h"

namespace waldr {

class FlowSkipping {
public:
    explicit FlowSkipping(Driver& driver) : driver_(driver) {}

    // The adapter's skip judge.
    bool MaySkip(const ndis::QueuedPacket& packet, ndis::SkipSpan span);
    // Called once a port's authorised-port answer has changed. True when a
    // connection that skips relied on it: a new generation is due.
    bool AuthorisedPortChanged(std::uint8_t protocol, std::uint16_t port);
    // A new generation began: no connection skips on anything read before.
    void Forget();

private:
    Driver& driver_;
    std::atomic<std::uint64_t> changes_{0};
    std::mutex mu_;
    std::set<std::pair<std::uint8_t, std::uint16_t>> relied_;
};

}  // namespace waldr
