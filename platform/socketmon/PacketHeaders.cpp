/*
 * Reads the raw IP bytes of a queued packet and describes them from the local socket's side.
 * ParsePacket first has FindTransport locate the transport header, then has TransportHeader check
 * that its fixed part was copied, and only after that reads ports and addresses, so the order of
 * these steps keeps every read within the copied bytes. The output packet is written only when the
 * result is Parsed; flags and segmentHeaders are set for TCP alone, so the caller should pass a
 * fresh one.
 */
#include "platform/socketmon/PacketHeaders.h"

#include <netinet/in.h>
#include <algorithm>
#include <cstring>

#include "platform/ndis/Ipv6.h"

namespace socketmon {

namespace {

// Gives host order: the bytes 0x01 0xBB become 443.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

bool HasPorts(std::uint8_t protocol) {
    return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE ||
           protocol == IPPROTO_SCTP || protocol == IPPROTO_DCCP;
}

constexpr std::uint8_t kEchoRequest = 8, kEchoReply = 0, kEchoRequest6 = 128, kEchoReply6 = 129;

// What an ICMP echo socket sends (a request) and receives (a reply): its
// identifier is the socket's "port". The kernel's own replies to a peer's
// requests, and every other message, are the IP rules' alone.
bool EchoOfASocket(std::uint8_t protocol, std::uint8_t type, bool outgoing) {
    if (protocol == IPPROTO_ICMP) return type == (outgoing ? kEchoRequest : kEchoReply);
    if (protocol == IPPROTO_ICMPV6) return type == (outgoing ? kEchoRequest6 : kEchoReply6);
    return false;
}

// The transport header's length; 0 when it is cut off or malformed.
std::size_t TransportHeader(std::uint8_t protocol, const std::uint8_t* l4, std::size_t avail, ParsedPacket& p) {
    switch (protocol) {
        case IPPROTO_TCP: {
            // Only the fixed 20 bytes must be there; options may be cut off, which is why
            // OffersTimestamps stops at the bytes copied.
            if (avail < 20) return 0;
            // The upper four bits count 32-bit words: 0x80 means 8 words, a header of 32 bytes.
            const std::size_t header = (l4[12] >> 4) * 4u;
            if (header < 20) return 0;
            p.flags = l4[13];
            return header;
        }
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_ICMP:
        case IPPROTO_ICMPV6: return avail < 8 ? 0 : 8;
        default: return avail < 12 ? 0 : 12;  // SCTP's common header, DCCP's generic one
    }
}

// Whether a TCP header's options (those copied) include timestamps.
bool OffersTimestamps(const std::uint8_t* l4, std::size_t header, std::size_t avail) {
    constexpr std::uint8_t kEnd = 0, kNop = 1, kTimestamps = 8;
    const std::size_t end = std::min(header, avail);
    // Options 02 04 05 B4 01 01 08 0A, for example: the first moves from 20 to 24, two NOPs lead
    // to 26, and kind 8 is found there.
    for (std::size_t at = 20; at < end;) {
        const std::uint8_t kind = l4[at];
        if (kind == kEnd) return false;
        if (kind == kNop) {
            ++at;
            continue;
        }
        // A length counts its own kind and length bytes, so less than 2 is malformed, and a 0
        // would keep the loop in place for good.
        if (at + 1 >= end || l4[at + 1] < 2) return false;
        if (kind == kTimestamps) return true;
        at += l4[at + 1];
    }
    return false;
}

// Where the transport header starts and its protocol; NoPorts for later
// fragments, whose ports are in the first.
ParseResult FindTransport(const std::uint8_t* ip, std::size_t size, std::size_t& offset, std::uint8_t& protocol) {
    if (ip == nullptr || size < 20) return ParseResult::BadIpHeader;
    if ((ip[0] >> 4) == 6) {
        if (size < ndis::kIpv6HeaderSize) return ParseResult::BadIpHeader;
        ndis::Ipv6Transport t;
        if (!ndis::FindIpv6Transport(ip, size, t)) return ParseResult::ExtensionHeaders;
        if (t.laterFragment) return ParseResult::NoPorts;
        offset = t.offset;
        protocol = t.protocol;
        return ParseResult::Parsed;
    }
    if ((ip[0] >> 4) != 4) return ParseResult::BadIpHeader;
    offset = (ip[0] & 0x0F) * 4u;
    if (offset < 20 || size < offset) return ParseResult::BadIpHeader;
    // The low 13 bits are the fragment offset. The mask drops the flags above them, so a first
    // fragment (offset 0, more to follow) is still parsed for its ports.
    if ((((ip[6] << 8) | ip[7]) & 0x1FFF) != 0) return ParseResult::NoPorts;
    protocol = ip[9];
    return ParseResult::Parsed;
}

// Relies on FindTransport having accepted the header. IPv4 addresses are stored mapped, so both
// families compare and hash in one form.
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

// Depends on the unreadable results being last and in order in the enum: BadIpHeader gives 0,
// ExtensionHeaders 1, BadTransportHeader 2. Parsed and NoPorts would give negative indexes.
int UnreadableCause(ParseResult r) { return static_cast<int>(r) - static_cast<int>(ParseResult::BadIpHeader); }

const char* UnreadableText(ParseResult r) {
    switch (r) {
        case ParseResult::BadIpHeader: return "its IP header cannot be read";
        case ParseResult::ExtensionHeaders: return "its IPv6 extension headers run past the bytes copied";
        default: return "its transport header cannot be read";
    }
}

ParseResult ParsePacket(const ndis::QueuedPacket& q, ParsedPacket& p) {
    std::size_t ihl = 0;
    std::uint8_t protocol = 0;
    const ParseResult found = FindTransport(q.ip, q.size, ihl, protocol);
    if (found != ParseResult::Parsed) return found;
    const std::uint8_t* l4 = q.ip + ihl;
    // The size is checked before the type byte is read; an ICMP packet with nothing after its IP
    // header therefore ends as NoPorts.
    const bool echo = (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) && q.size > ihl &&
                      EchoOfASocket(protocol, l4[0], q.outgoing);
    if (!HasPorts(protocol) && !echo) return ParseResult::NoPorts;
    const std::size_t header = TransportHeader(protocol, l4, q.size - ihl, p);
    if (header == 0) return ParseResult::BadTransportHeader;
    Address src{}, dst{};
    SourceAndDestination(q.ip, src, dst);
    // An echo's identifier stands as the local port both ways; the peer has none.
    const std::uint16_t id = echo ? Be16(l4 + 4) : 0;
    // With identifier 0x1234, a request going out has it as source port and a reply coming in as
    // destination port; both end up with localPort 0x1234 and remotePort 0.
    const std::uint16_t sport = echo ? (q.outgoing ? id : 0) : Be16(l4),
                        dport = echo ? (q.outgoing ? 0 : id) : Be16(l4 + 2);
    p.outgoing = q.outgoing;
    p.ifindex = q.ifindex;
    p.protocol = protocol;
    p.local = q.outgoing ? src : dst;
    p.remote = q.outgoing ? dst : src;
    p.localAddr = Ipv4Of(p.local);
    p.remoteAddr = Ipv4Of(p.remote);
    p.localPort = q.outgoing ? sport : dport;
    p.remotePort = q.outgoing ? dport : sport;
    const std::size_t length = std::max(q.length, q.size);
    // The comparison keeps the unsigned subtraction from wrapping. A length of 1500 with 20 IP and
    // 32 TCP header bytes leaves 1448.
    p.payload = length > ihl + header ? static_cast<std::uint32_t>(length - ihl - header) : 0;
    p.length = static_cast<std::uint32_t>(length);
    p.headers = static_cast<std::uint16_t>(ihl + header);
    constexpr std::size_t kTimestampsOption = 12;  // with its two NOPs, as every stack pads it
    // The SYN's own header length will not do, as it includes options that later segments lack.
    // Over a 20-byte IPv4 header this gives 52 with timestamps and 40 without.
    if (protocol == IPPROTO_TCP && (p.flags & kSyn))
        p.segmentHeaders =
            static_cast<std::uint16_t>(ihl + 20 + (OffersTimestamps(l4, header, q.size - ihl) ? kTimestampsOption : 0));
    p.generation = q.generation;
    return ParseResult::Parsed;
}

}  // namespace socketmon
