// Host names learnt from the DNS answers local programs receive: for an
// address, the name a program asked for just before it connects there.
//
// The socket monitor feeds it from the queue and only with packets the rules
// accepted, so a name is never taken from a packet the rules dropped:
//   - NoteQuery   with each accepted outgoing UDP or TCP payload to port 53,
//   - NoteAnswer  with each accepted incoming UDP or TCP payload from port 53,
//   - NameOf      on the connect path and wherever an address is shown.
// An answer is believed only when it answers a query the machine sent: same
// transport, same local and server address and port, same id, same question;
// each query is answered once. Whoever cannot see the queries cannot plant names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/dnsnames/DnsMessage.h"

namespace dnsnames {

// The two ends of a DNS exchange as seen from the local socket; ports in host
// order; protocol IPPROTO_UDP or IPPROTO_TCP (TCP payloads carry the length).
struct DnsFlow {
    std::uint8_t protocol = 0;
    Address local{};
    std::uint16_t localPort = 0;
    Address server{};
    std::uint16_t serverPort = 0;
};

struct DnsNamesLimits {
    std::size_t names = 8192;                    // addresses with a name (see nameCount_)
    std::size_t pendingQueries = 4096;           // queries awaiting their answer
    std::chrono::seconds queryLifetime{30};      // a resolver's retries all fit
    std::chrono::seconds shortestHold{5};        // the program connects after the answer even at TTL 0
    std::chrono::seconds longestHold{24 * 3600}; // no name outlives a day
};

class DnsNames {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit DnsNames(DnsNamesLimits limits = {}, Clock clock = std::chrono::steady_clock::now);
    ~DnsNames();
    DnsNames(const DnsNames&) = delete;
    DnsNames& operator=(const DnsNames&) = delete;

    // Outgoing payload; returns how many queries it noted.
    std::size_t NoteQuery(const DnsFlow& flow, std::span<const std::uint8_t> payload);
    // Incoming payload; returns how many addresses it named.
    std::size_t NoteAnswer(const DnsFlow& flow, std::span<const std::uint8_t> payload);

    // Thread-safe; a shared lock on one of several shards and a hash look-up.
    std::optional<std::string> NameOf(const Address& address) const;

    std::size_t NameCount() const;
    std::size_t PendingCount() const;
    // Rough heap bytes of the names held, for checking the bounds.
    std::size_t ApproxBytes() const;

private:
    struct Pending;
    struct Shard;
    using TimePoint = std::chrono::steady_clock::time_point;

    std::size_t NoteOneQuery(const DnsFlow& flow, std::span<const std::uint8_t> wire);
    std::size_t NoteOneAnswer(const DnsFlow& flow, std::span<const std::uint8_t> wire);
    bool TakePending(const std::string& key);
    void Learn(const Address& address, const std::string& name, std::uint32_t ttl, TimePoint now);
    Shard& ShardOf(const Address& address) const;

    DnsNamesLimits limits_;
    Clock clock_;

    mutable std::mutex pendingMutex_;
    std::list<Pending> pendingOrder_;  // oldest first; one lifetime for all, so also soonest to lapse
    std::unordered_map<std::string, std::list<Pending>::iterator> pending_;

    std::unique_ptr<Shard[]> shards_;
    // Names held in all shards. Writers on several threads may pass the limit
    // by one name each for a moment; a shard with nothing to give up may add
    // its first name to a full table.
    std::atomic<std::size_t> nameCount_{0};
};

}  // namespace dnsnames
