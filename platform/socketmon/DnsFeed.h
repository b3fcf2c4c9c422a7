// Hands the DNS traffic the monitor lets pass to the host-name table, and
// only what it lets pass: a query or answer is noted once its verdict is an
// accept. A packet held for a question is copied and waits for its verdict;
// its worker may give that verdict before the reader has filed the copy, so
// whichever of the two comes second feeds it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dnsnames/DnsNames.h"
#include "platform/ndis/NetfilterAdapter.h"
#include "platform/socketmon/PacketHeaders.h"

namespace socketmon {

class DnsFeed {
public:
    // `names` may be null: nothing is fed.
    explicit DnsFeed(dnsnames::DnsNames* names) : names_(names) {}

    // The queue reader's verdict on a parsed packet.
    void Observed(const ndis::QueuedPacket& q, const ParsedPacket& p, ndis::Decision decision);
    // The verdict a worker gave the packet `p`, held before.
    void Decided(const ParsedPacket& p, std::uint32_t id, ndis::Decision decision);

    // Held DNS packets kept at once; beyond it the oldest is forgotten (it
    // gives no name, its verdict is not touched).
    static constexpr std::size_t kMaxHeld = 256;

private:
    struct Held {
        std::uint32_t id = 0;
        bool outgoing = false;
        dnsnames::DnsFlow flow;
        std::vector<std::uint8_t> payload;
    };
    static bool IsDns(const ParsedPacket& p);
    void Feed(bool outgoing, const dnsnames::DnsFlow& flow, std::span<const std::uint8_t> payload);

    dnsnames::DnsNames* names_;
    std::mutex mu_;
    std::deque<Held> held_;
    // Verdicts that came before their packet was filed, by id.
    std::deque<std::pair<std::uint32_t, ndis::Decision>> early_;
};

}  // namespace socketmon
