#include "platform/socketmon/PacketHeaders.h"

#include <netinet/in.h>
#include <algorithm>
#include <cstring>

#include "platform/ndis/Ipv6.h"

namespace socketmon {

namespace {

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The transport header's length; 0 when it is cut off or not TCP or UDP.
std::size_t TransportHeader(std::uint8_t protocol, const std::uint8_t* l4, std::size_t avail, ParsedPacket& p) {
    if (protocol == IPPROTO_TCP) {
        if (avail < 20) return 0;
        const std::size_t header = (l4[12] >> 4) * 4u;
        if (header < 20) return 0;
        p.flags = l4[13];
        return header;
    }
    if (protocol == IPPROTO_UDP) return avail < 8 ? 0 : 8;
    return 0;
}

void SourceAndDestination(const std::uint8_t* ip, Address& src, Address& dst) {
    if ((ip[0] >> 4) == 6) {
        std::memcpy(src.data(), ip + 8, 16);
        std::memcpy(dst.data(), ip + 24, 16);
        return;
    }
    std::uint32_t s4, d4;
    std::memcpy(&s4, ip + 12, 4);
    std::memcpy(&d4, ip + 16, 4);
    src = MappedAddress(s4);
    dst = MappedAddress(d4);
}

}  // namespace

bool ParsePacket(const ndis::QueuedPacket& q, ParsedPacket& p) {
    std::size_t ihl = 0;
    std::uint8_t protocol = 0;
    if (!ndis::FindTransport(q.ip, q.size, ihl, protocol)) return false;
    const std::uint8_t* l4 = q.ip + ihl;
    const std::size_t header = TransportHeader(protocol, l4, q.size - ihl, p);
    if (header == 0) return false;
    Address src{}, dst{};
    SourceAndDestination(q.ip, src, dst);
    const std::uint16_t sport = Be16(l4), dport = Be16(l4 + 2);
    p.outgoing = q.outgoing;
    p.protocol = protocol;
    p.local = q.outgoing ? src : dst;
    p.remote = q.outgoing ? dst : src;
    p.localAddr = Ipv4Of(p.local);
    p.remoteAddr = Ipv4Of(p.remote);
    p.localPort = q.outgoing ? sport : dport;
    p.remotePort = q.outgoing ? dport : sport;
    const std::size_t length = std::max(q.length, q.size);
    p.payload = length > ihl + header ? static_cast<std::uint32_t>(length - ihl - header) : 0;
    p.length = static_cast<std::uint32_t>(length);
    p.headers = static_cast<std::uint16_t>(ihl + header);
    p.generation = q.generation;
    return true;
}

}  // namespace socketmon
