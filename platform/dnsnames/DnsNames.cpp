/*
 * Remembers which name a local program asked for behind each address it was given. A query leaves
 * a pending entry under a key of its flow and question; a matching answer takes that entry away,
 * follows its aliases and files the addresses under the question's name. Names live in shards with
 * a lock each, pending queries under one mutex of their own, and no path holds two of these locks
 * at once. Expired entries stay until a later write removes them, so readers compare the time
 * themselves.
 */
#include "platform/dnsnames/DnsNames.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace dnsnames {
namespace {

// ShardOf picks a shard with the top four hash bits, so this must stay 16 unless its shift changes
// too.
constexpr std::size_t kShards = 16;
constexpr std::uint16_t kClassIn = 1;

// Mapped IPv4 addresses share their first eight bytes and differ late in the rest; the shift and
// last multiplication spread that difference into the high bits that ShardOf uses. The value
// depends on the machine's byte order, so it is of use in memory only.
std::uint64_t HashOf(const Address& a) {
    std::uint64_t hi, lo;
    std::memcpy(&hi, a.data(), 8);
    std::memcpy(&lo, a.data() + 8, 8);
    std::uint64_t h = (hi * 0x9E3779B97F4A7C15ull) ^ (lo * 0xC2B2AE3D27D4EB4Full);
    h ^= h >> 29;
    return h * 0xBF58476D1CE4E5B9ull;
}

struct AddressHash {
    std::size_t operator()(const Address& a) const { return static_cast<std::size_t>(HashOf(a)); }
};

// Folds ASCII letters alone, independent of the locale, as DNS compares names.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return s;
}

// Appends the value's raw bytes, so T must be a plain type without padding, or equal values could
// give different keys.
template <typename T>
void Append(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Everything an answer must repeat of its query. The name is kept as sent:
// servers copy the question byte for byte, and a spoofer must match its case.
std::string PendingKey(const DnsFlow& flow, const DnsMessage& m) {
    // The fields before the name have fixed widths, 43 bytes together, and the name comes last, so
    // different queries cannot run together into the same key.
    std::string key;
    key.reserve(48 + m.qname.size());
    Append(key, flow.protocol);
    Append(key, flow.local);
    Append(key, flow.localPort);
    Append(key, flow.server);
    Append(key, flow.serverPort);
    Append(key, m.id);
    Append(key, m.qtype);
    Append(key, m.qclass);
    key += m.qname;
    return key;
}

// Applied to queries and answers alike; opcode 0 is a standard query.
bool AsksForAddress(const DnsMessage& m) {
    return m.opcode == 0 && m.qclass == kClassIn && (m.qtype == kTypeA || m.qtype == kTypeAaaa);
}

// Resolvers give up on longer alias chains; a longer one here is damage or a
// server making work for us.
constexpr std::size_t kMostAliases = 16;

// The names the question leads to through the answer's aliases (lower case),
// each with the smallest TTL on its way from the question.
std::unordered_map<std::string, std::uint32_t> AliasChain(const DnsMessage& m) {
    // The pointers lead into m.answers, which stays unchanged while this map lives.
    std::unordered_multimap<std::string, const DnsRecord*> aliases;
    for (const DnsRecord& r : m.answers)
        if (r.type == kTypeCname) aliases.emplace(Lower(r.owner), &r);
    // The question starts at the largest TTL, so the first alias sets the real one: aliases of 300
    // and then 60 seconds give their last target 60.
    std::unordered_map<std::string, std::uint32_t> reached{{Lower(m.qname), std::numeric_limits<std::uint32_t>::max()}};
    std::vector<std::string> next{Lower(m.qname)};
    // The question counts among the reached names, so the walk stops at 17: itself and 16 aliases.
    while (!next.empty() && reached.size() <= kMostAliases) {
        const std::string from = std::move(next.back());
        next.pop_back();
        const std::uint32_t ttl = reached.at(from);
        auto [first, last] = aliases.equal_range(from);
        for (auto it = first; it != last && reached.size() <= kMostAliases; ++it) {
            std::string target = Lower(it->second->target);
            // A name already reached is not queued again, so a loop such as a to b to a ends.
            if (reached.emplace(target, std::min(ttl, it->second->ttl)).second) next.push_back(std::move(target));
        }
    }
    return reached;
}

}  // namespace

// Holds its own copy of the key so that the oldest entry, found through the list, can be removed
// from the map as well.
struct DnsNames::Pending {
    std::string key;
    TimePoint expires;
};

// Each address in names has exactly one node in order, and its entry points at that node; change
// both together, under the mutex held exclusively.
struct DnsNames::Shard {
    struct Entry {
        std::string name;
        TimePoint expires;
        std::list<Address>::iterator order;
    };
    mutable std::shared_mutex mutex;
    std::unordered_map<Address, Entry, AddressHash> names;
    std::list<Address> order;  // least recently named first
    std::size_t heapNameBytes = 0;

    // Strings of up to 15 characters fit inside the libstdc++ string object and cost no heap; a
    // capacity of 30 counts as 31 with the terminating NUL.
    static std::size_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

    void Erase(std::unordered_map<Address, Entry, AddressHash>::iterator it) {
        // The map entry goes last, since both lines before it read from it.
        heapNameBytes -= HeapBytes(it->second.name);
        order.erase(it->second.order);
        names.erase(it);
    }
};

DnsNames::DnsNames(DnsNamesLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)), shards_(std::make_unique<Shard[]>(kShards)) {}

// Defined here because Shard and Pending are incomplete types in the header.
DnsNames::~DnsNames() = default;

// The top four bits of the hash give 0 to 15, always a valid index.
DnsNames::Shard& DnsNames::ShardOf(const Address& address) const { return shards_[HashOf(address) >> 60]; }

std::size_t DnsNames::NoteQuery(const DnsFlow& flow, std::span<const std::uint8_t> payload) {
    if (flow.protocol == IPPROTO_UDP) return NoteOneQuery(flow, payload);
    if (flow.protocol != IPPROTO_TCP) return 0;
    std::size_t noted = 0;
    for (auto wire : TcpMessages(payload)) noted += NoteOneQuery(flow, wire);
    return noted;
}

std::size_t DnsNames::NoteAnswer(const DnsFlow& flow, std::span<const std::uint8_t> payload) {
    if (flow.protocol == IPPROTO_UDP) return NoteOneAnswer(flow, payload);
    if (flow.protocol != IPPROTO_TCP) return 0;
    std::size_t named = 0;
    for (auto wire : TcpMessages(payload)) named += NoteOneAnswer(flow, wire);
    return named;
}

std::size_t DnsNames::NoteOneQuery(const DnsFlow& flow, std::span<const std::uint8_t> wire) {
    auto m = ParseDnsMessage(wire);
    if (!m || m->response || !AsksForAddress(*m)) return 0;
    std::string key = PendingKey(flow, *m);
    const TimePoint now = clock_();
    std::lock_guard lock(pendingMutex_);
    // A resolver's retry repeats the query: it starts the wait afresh.
    if (auto it = pending_.find(key); it != pending_.end()) {
        // The list node goes first, while the map entry that points to it still exists.
        pendingOrder_.erase(it->second);
        pending_.erase(it);
    }
    // Lapsed queries go first, then the oldest live ones until one place is free. With a limit of
    // 0 this empties the list and the check below refuses the query.
    while (!pendingOrder_.empty() &&
           (pendingOrder_.front().expires <= now || pending_.size() >= limits_.pendingQueries)) {
        pending_.erase(pendingOrder_.front().key);
        pendingOrder_.pop_front();
    }
    if (limits_.pendingQueries == 0) return 0;
    // The list takes a copy of the key; the map may then move the original.
    pendingOrder_.push_back({key, now + limits_.queryLifetime});
    pending_.emplace(std::move(key), std::prev(pendingOrder_.end()));
    return 1;
}

bool DnsNames::TakePending(const std::string& key) {
    const TimePoint now = clock_();
    std::lock_guard lock(pendingMutex_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return false;
    // The entry is removed even when it has lapsed, so a second answer finds nothing.
    const bool live = it->second->expires > now;
    pendingOrder_.erase(it->second);
    pending_.erase(it);
    return live;
}

std::size_t DnsNames::NoteOneAnswer(const DnsFlow& flow, std::span<const std::uint8_t> wire) {
    auto m = ParseDnsMessage(wire);
    // TakePending stands last because it uses up the query: a damaged or unrelated message must
    // not spend it.
    if (!m || !m->response || !AsksForAddress(*m) || !TakePending(PendingKey(flow, *m))) return 0;
    // Tested after the query was taken, so an error answer also settles it.
    if (m->rcode != 0) return 0;
    const auto chain = AliasChain(*m);
    const std::string shown = Lower(m->qname);
    const TimePoint now = clock_();
    std::size_t named = 0;
    for (const DnsRecord& r : m->answers) {
        if (r.type != m->qtype) continue;
        auto via = chain.find(Lower(r.owner));
        if (via == chain.end()) continue;
        // The address is held no longer than its weakest link suggests: an alias path of 300 and
        // an address TTL of 60 pass on 60.
        Learn(r.address, shown, std::min(via->second, r.ttl), now);
        ++named;
    }
    return named;
}

void DnsNames::Learn(const Address& address, const std::string& name, std::uint32_t ttl, TimePoint now) {
    // With the default limits TTL 0 holds 5 seconds, 60 holds 60, and 604800 is cut to 86400. The
    // shortest hold must not exceed the longest, or clamp is undefined.
    const auto hold = std::clamp<std::chrono::seconds>(std::chrono::seconds(ttl), limits_.shortestHold,
                                                       limits_.longestHold);
    Shard& shard = ShardOf(address);
    std::unique_lock lock(shard.mutex);
    // Renewing adds no entry, so a full table need not give one up for it.
    const bool renewing = shard.names.contains(address);
    // Room is made in the shard being written: its least recently named address
    // goes, near enough the table's oldest, and no lock spans the shards.
    while (!shard.order.empty()) {
        auto oldest = shard.names.find(shard.order.front());
        const bool full = !renewing && nameCount_.load(std::memory_order_relaxed) >= limits_.names;
        // Stops at the address being renewed, whose entry is reused below. The list runs by time
        // of naming, not of expiry, so an expired entry behind a live one waits its turn.
        if (oldest->first == address || (!full && oldest->second.expires > now)) break;
        shard.Erase(oldest);
        nameCount_.fetch_sub(1, std::memory_order_relaxed);
    }
    auto [it, added] = shard.names.try_emplace(address);
    Shard::Entry& entry = it->second;
    if (added) {
        entry.order = shard.order.insert(shard.order.end(), address);
        nameCount_.fetch_add(1, std::memory_order_relaxed);
    } else {
        // The old name's bytes leave the sum before the assignment replaces the string; the new
        // ones are added after it, when the capacity is known.
        shard.heapNameBytes -= Shard::HeapBytes(entry.name);
        // Splicing moves the node without invalidating the iterator kept in the entry.
        shard.order.splice(shard.order.end(), shard.order, entry.order);
    }
    entry.name = name;
    entry.expires = now + hold;
    shard.heapNameBytes += Shard::HeapBytes(entry.name);
}

std::optional<std::string> DnsNames::NameOf(const Address& address) const {
    const Shard& shard = ShardOf(address);
    std::shared_lock lock(shard.mutex);
    auto it = shard.names.find(address);
    if (it == shard.names.end() || it->second.expires <= clock_()) return std::nullopt;
    // Copied while the shared lock is held, since a writer may replace or erase the entry
    // afterwards.
    return it->second.name;
}

// Relaxed order suffices because the count guards no other data; it includes expired names not yet
// removed.
std::size_t DnsNames::NameCount() const { return nameCount_.load(std::memory_order_relaxed); }

std::size_t DnsNames::PendingCount() const {
    std::lock_guard lock(pendingMutex_);
    return pending_.size();
}

std::size_t DnsNames::ApproxBytes() const {
    // A map node and a list node per name, besides each bucket and the name's own heap bytes.
    constexpr std::size_t kPerName =
        sizeof(std::pair<const Address, Shard::Entry>) + 2 * sizeof(void*) + sizeof(Address) + 2 * sizeof(void*);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kShards; ++i) {
        // Shards are locked one after another, so under concurrent writes the sum is no single
        // moment's state.
        std::shared_lock lock(shards_[i].mutex);
        const Shard& s = shards_[i];
        bytes += s.names.size() * kPerName + s.names.bucket_count() * sizeof(void*) + s.heapNameBytes;
    }
    return bytes;
}

}  // namespace dnsnames
