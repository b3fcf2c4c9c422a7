// The transport ends of a queued packet, as seen from the local socket.
#pragma once

#include <cstdint>

#include "platform/ndis/NetfilterAdapter.h"
#include "platform/socketmon/SockDiag.h"

namespace socketmon {

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

struct ParsedPacket {
    bool outgoing = false;
    std::uint8_t protocol = 0;
    std::uint8_t flags = 0;                       // TCP flags
    std::uint32_t localAddr = 0, remoteAddr = 0;  // IPv4, network order; 0 for IPv6
    Address local{}, remote{};                    // full addresses (IPv4 mapped)
    std::uint16_t localPort = 0, remotePort = 0;
    std::uint32_t ifindex = 0;     // the interface it came in on or goes out of
    std::uint32_t payload = 0;     // transport payload bytes
    std::uint32_t length = 0;      // IP bytes, as conntrack counts them
    std::uint16_t headers = 0;     // IP and transport header bytes
    // A TCP SYN: the IP and TCP header bytes of the connection's later
    // segments, with the 12 bytes of timestamps when it offers them.
    std::uint16_t segmentHeaders = 0;
    std::uint32_t generation = 0;  // the fast path's when it was queued
};

enum class ParseResult : std::uint8_t {
    // TCP, UDP, UDP-Lite, SCTP or DCCP with its ports; an ICMP echo request
    // sent or reply received, its identifier as the local port.
    Parsed,
    // A protocol without ports (ICMP, IPsec, tunnels), or a fragment after
    // the first: the IP rules judge it alone.
    NoPorts,
    // The headers were not copied whole or make no sense: what the packet is
    // cannot be told. Each cause is one of the following.
    BadIpHeader,
    ExtensionHeaders,  // IPv6 extension headers run past the copied bytes (or are too many)
    BadTransportHeader,
};
constexpr int kUnreadableCauses = 3;
// The index of an unreadable result (0 .. kUnreadableCauses - 1), and its words.
int UnreadableCause(ParseResult r);
const char* UnreadableText(ParseResult r);

ParseResult ParsePacket(const ndis::QueuedPacket& q, ParsedPacket& p);

}  // namespace socketmon
