// Builds Ethernet frames carrying IPv4 packets, filter records and the
// authorised ports, for the filter tests and the matcher benchmark.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/PacketFilter.h"
#include "driver/shared/DriverRecords.h"

namespace filtertest {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t Addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;  // network order image
}

constexpr std::uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

// A frame seen from the local host: `remote`/`local` addresses and ports are
// placed as source or destination according to the direction.
struct Frame {
    std::uint16_t etherType = 0x0800;
    std::uint8_t protocol = kTcp;
    std::string remote = "192.168.0.5";
    std::string local = "192.168.0.2";
    std::uint16_t remotePort = 40000;
    std::uint16_t localPort = 80;
    std::uint8_t flags = waldr::kTcpAck;
    std::uint8_t icmpType = 8;
    std::uint8_t icmpCode = 0;
    std::uint8_t direction = waldr::kDirReceive;
    // Length of the IP header in 32-bit words, 5 being 20 bytes. Build needs at least 5, because
    // it writes the addresses up to byte 19, and at most 15, because the value shares a byte with
    // the version.
    std::uint8_t headerWords = 5;
    bool linkBroadcast = false;  // Ethernet destination ff:ff:ff:ff:ff:ff

    // The setters change this frame and return it for chaining. The port is the local one in
    // either direction: Tcp(80).Sent() puts 80 in the source field, Tcp(80) alone in the
    // destination field.
    Frame& Tcp(std::uint16_t localP, std::uint8_t f = waldr::kTcpAck) {
        protocol = kTcp;
        localPort = localP;
        flags = f;
        return *this;
    }
    Frame& Udp(std::uint16_t localP) {
        protocol = kUdp;
        localPort = localP;
        return *this;
    }
    Frame& Icmp(std::uint8_t type, std::uint8_t code) {
        protocol = kIcmp;
        icmpType = type;
        icmpCode = code;
        return *this;
    }
    // From and To are named for a received frame. They set the remote and local address, so after
    // Sent() the From address becomes the destination.
    Frame& From(const std::string& r) {
        remote = r;
        return *this;
    }
    Frame& To(const std::string& l) {
        local = l;
        return *this;
    }
    Frame& RemotePort(std::uint16_t p) {
        remotePort = p;
        return *this;
    }
    Frame& Sent() {
        direction = waldr::kDirSend;
        return *this;
    }
    Frame& LinkBroadcast() {
        linkBroadcast = true;
        return *this;
    }

    // Lays out a 14-byte Ethernet header, the IP header and a transport header without payload; a
    // default TCP frame has 14 + 20 + 20 = 54 bytes. Checksums stay zero. Another ether type
    // changes only its two bytes, and an IPv4 packet still follows.
    Bytes Build() const {
        Bytes f(14, 0);
        // Filler addresses 02 to 07 and 08 to 0D; the first byte of each is even, so neither is a
        // multicast or broadcast address.
        for (int i = 0; i < 12; ++i) f[i] = std::uint8_t(0x02 + i);
        if (linkBroadcast) std::fill(f.begin(), f.begin() + 6, 0xFF);
        f[12] = std::uint8_t(etherType >> 8);
        f[13] = std::uint8_t(etherType);
        const bool sent = direction == waldr::kDirSend;
        Bytes ip(std::size_t(headerWords) * 4, 0);
        ip[0] = std::uint8_t(0x40 | headerWords);
        ip[8] = 64;
        ip[9] = protocol;
        const std::uint32_t src = Addr((sent ? local : remote).c_str());
        const std::uint32_t dst = Addr((sent ? remote : local).c_str());
        std::memcpy(&ip[12], &src, 4);
        std::memcpy(&ip[16], &dst, 4);
        Bytes transport;
        if (protocol == kTcp || protocol == kUdp) {
            transport.assign(protocol == kTcp ? 20 : 8, 0);
            // Ports swap with the direction just as the addresses above do, so both always
            // describe the same endpoint.
            const std::uint16_t sp = sent ? localPort : remotePort;
            const std::uint16_t dp = sent ? remotePort : localPort;
            transport[0] = std::uint8_t(sp >> 8);
            transport[1] = std::uint8_t(sp);
            transport[2] = std::uint8_t(dp >> 8);
            transport[3] = std::uint8_t(dp);
            if (protocol == kTcp) {
                // Data offset of five words, meaning a 20-byte TCP header without options.
                transport[12] = 0x50;
                transport[13] = flags;
            }
        } else if (protocol == kIcmp) {
            transport = {icmpType, icmpCode, 0, 0, 0, 1, 0, 1};
        } else {
            transport.assign(8, 0);
        }
        // The IP total length leaves out the Ethernet header: 40 for a default TCP frame, stored
        // as 00 28.
        const std::size_t total = ip.size() + transport.size();
        ip[2] = std::uint8_t(total >> 8);
        ip[3] = std::uint8_t(total);
        f.insert(f.end(), ip.begin(), ip.end());
        f.insert(f.end(), transport.begin(), transport.end());
        return f;
    }
};

// A filter record as the compiler lays it out; every field not set is zero.
struct Rule {
    // Unlike Frame, each setter returns a changed copy and leaves its own object alone, so a call
    // whose result is dropped has no effect.
    waldr::FilterRecord r{};

    Rule() {
        r.EtherType.setHost(0x0800);
        r.Action = waldr::kActionBlock;
    }
    Rule Ether(std::uint16_t t) const {
        Rule c = *this;
        c.r.EtherType.setHost(t);
        return c;
    }
    Rule Protocol(std::uint8_t p) const {
        Rule c = *this;
        c.r.IpProtocol = p;
        return c;
    }
    Rule Remote(const char* addr, const char* mask) const {
        Rule c = *this;
        c.r.RemoteAddr.setRaw(Addr(addr));
        c.r.RemoteMask.setRaw(Addr(mask));
        return c;
    }
    Rule Local(const char* addr, const char* mask) const {
        Rule c = *this;
        c.r.LocalAddr.setRaw(Addr(addr));
        c.r.LocalMask.setRaw(Addr(mask));
        return c;
    }
    // Both ends are stored as given, with no check of their order, so a test can write forms such
    // as LocalPorts(139, 0).
    Rule LocalPorts(std::uint16_t lo, std::uint16_t hi) const {
        Rule c = *this;
        c.r.LocalPortLow = lo;
        c.r.LocalPortHigh = hi;
        return c;
    }
    Rule RemotePorts(std::uint16_t lo, std::uint16_t hi) const {
        Rule c = *this;
        c.r.RemotePortLow = lo;
        c.r.RemotePortHigh = hi;
        return c;
    }
    Rule IcmpTypeCode(std::uint8_t t, std::uint8_t code) const {
        Rule c = *this;
        c.r.SetIcmp(t, code);
        return c;
    }
    Rule Flags(std::uint8_t f) const {
        Rule c = *this;
        c.r.TcpFlags = f;
        return c;
    }
    Rule Dir(std::uint8_t d) const {
        Rule c = *this;
        c.r.Direction = d;
        return c;
    }
    Rule Action(std::uint8_t a) const {
        Rule c = *this;
        c.r.Action = a;
        return c;
    }
    Rule Alert(std::uint8_t a) const {
        Rule c = *this;
        c.r.AlertType = a;
        return c;
    }
    // Implicit, so that a chain of setters can stand directly in a list of filter records.
    operator waldr::FilterRecord() const { return r; }
};

class FakePorts : public waldr::AuthorisedPortSource {
public:
    // Ports with an address object in state 2; the value says whether it was denied.
    std::map<std::pair<std::uint8_t, std::uint16_t>, bool> denied;

    // A port counts as authorised only if it has an entry and that entry is false. With
    // denied[{kTcp, 5201}] = false TCP port 5201 is authorised; a true entry or a missing one
    // gives false.
    bool IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const override {
        auto it = denied.find({protocol, port});
        return it != denied.end() && !it->second;
    }
};

// Packs the records back to back in the form Load takes. This relies on a record occupying exactly
// kFilterRecordSize bytes in memory. An empty table gives no bytes and skips the copy, since the
// pointers may then be null.
inline Bytes TableBytes(const std::vector<waldr::FilterRecord>& records) {
    Bytes out(records.size() * waldr::kFilterRecordSize);
    if (!records.empty()) std::memcpy(out.data(), records.data(), out.size());
    return out;
}

}  // namespace filtertest
