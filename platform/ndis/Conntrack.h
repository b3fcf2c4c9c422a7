// Conntrack over ctnetlink (libnetfilter_conntrack): the fast path's marks
// and the byte counts of the connections whose packets skip the queue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct nfct_handle;

namespace ndis {

// A connection as conntrack keys it: its original direction's tuple.
// Addresses in network order, IPv4 ones as ::ffff:a.b.c.d.
struct ConntrackTuple {
    std::uint8_t protocol = 0;
    std::array<std::uint8_t, 16> source{}, destination{};
    std::uint16_t sourcePort = 0, destinationPort = 0;  // host order
};

struct ConntrackCounts {
    std::uint64_t originalBytes = 0, originalPackets = 0;
    std::uint64_t replyBytes = 0, replyPackets = 0;
};

class Conntrack {
public:
    // Throws std::runtime_error when ctnetlink cannot be opened.
    Conntrack();
    ~Conntrack();
    Conntrack(const Conntrack&) = delete;
    Conntrack& operator=(const Conntrack&) = delete;

    // Counts bytes and packets of the connections made from now on (per
    // network namespace). False when the kernel does not let it.
    static bool EnableAccounting();

    // Clears the `clear` bits of every connection whose mark has `value` in
    // its `mask` bits. Throws std::runtime_error when the dump or an update
    // failed (a connection that ended meanwhile is no failure).
    void ClearMarks(std::uint32_t value, std::uint32_t mask, std::uint32_t clear);
    // The counts of one connection; nothing when conntrack has none.
    std::optional<ConntrackCounts> CountsOf(const ConntrackTuple& tuple);

private:
    nfct_handle* handle_ = nullptr;
};

}  // namespace ndis
