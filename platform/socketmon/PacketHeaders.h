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
    std::uint32_t payload = 0;     // transport payload bytes
    std::uint32_t length = 0;      // IP bytes, as conntrack counts them
    std::uint16_t headers = 0;     // IP and transport header bytes
    std::uint32_t generation = 0;  // the fast path's when it was queued
};

// False for anything but the first fragment of a TCP or UDP packet over IPv4
// or IPv6 whose headers were copied whole.
bool ParsePacket(const ndis::QueuedPacket& q, ParsedPacket& p);

}  // namespace socketmon
