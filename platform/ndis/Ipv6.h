// IPv6 packets under a filter table made for IPv4. The IP rules are IPv4
// records; an IPv6 packet is judged as the IPv4 packet that stands for it:
//
//   - addresses 0.0.0.0 on both ends: a rule that names no address (mask 0)
//     applies, a rule that names an IPv4 address or network (the local net
//     included) never does;
//   - the upper-layer protocol after the extension headers, with its ports and
//     TCP flags as they are; the direction as the packet's;
//   - ICMPv6 as ICMP: echo request/reply as types 8/0, destination unreachable
//     as 3 (packet too big as 3 code 4), time exceeded as 11, parameter
//     problem as 12; other types keep their number, so only rules for any
//     ICMP type match them. Neighbour discovery, router solicitations and
//     advertisements and multicast listener messages never reach the queue:
//     the link must keep working whatever the level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ndis {

constexpr std::size_t kIpv6HeaderSize = 40;

struct Ipv6Transport {
    std::uint8_t protocol = 0;   // upper-layer protocol (6, 17, 58, ...)
    std::size_t offset = 0;      // where its header starts in the packet
    bool laterFragment = false;  // a fragment other than the first: no upper-layer header
};

// Walks the extension headers of the IPv6 packet `ip` (`size` bytes copied).
// False when the packet is not IPv6 or ends before its upper-layer header.
bool FindIpv6Transport(const std::uint8_t* ip, std::size_t size, Ipv6Transport& out);

// Where the transport header of an IPv4 or IPv6 packet (`size` bytes copied)
// starts, and its protocol; false for packets without one (later fragments,
// truncated headers).
bool FindTransport(const std::uint8_t* ip, std::size_t size, std::size_t& offset, std::uint8_t& protocol);

// Writes the IPv4 packet that stands for `ip` in the filter table into `out`
// (`room` of at least 20 bytes); returns its size, 0 when `ip` is not IPv6. A
// packet whose upper-layer header is missing maps to a bare header of
// protocol 59 (no next header), which only address rules judge.
std::size_t MapIpv6ForMatching(const std::uint8_t* ip, std::size_t size, std::uint8_t* out, std::size_t room);

// The IPv6 packet (at least its 40-byte header) whose stand-in frame the
// current thread passes down its NDIS chain, until destroyed: whatever judges
// the frame may read the packet's own addresses there.
class ScopedIpv6Packet {
public:
    explicit ScopedIpv6Packet(const std::uint8_t* ip);
    ~ScopedIpv6Packet();
    ScopedIpv6Packet(const ScopedIpv6Packet&) = delete;
    ScopedIpv6Packet& operator=(const ScopedIpv6Packet&) = delete;

private:
    const std::uint8_t* previous_;
};
// Null while no IPv6 packet is being passed on this thread.
const std::uint8_t* CurrentIpv6Packet();

}  // namespace ndis
