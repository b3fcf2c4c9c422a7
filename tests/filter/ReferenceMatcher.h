// A literal reading of how the packet filter reads a frame and judges it,
// with plain scans over the table. The filter's indexed group searches and
// its handling of cut and hostile frames are checked against it.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "FrameBuilder.h"
#include "driver/PacketFilter.h"

namespace filtertest {

// Which transport fields the frame being judged actually holds.
struct HeldFields {
    bool remotePort = true;
    bool localPort = true;
    bool tcpFlags = true;
    bool icmpType = true;
    bool icmpCode = true;
};

// The frame as the matcher sees it, in record layout. A field the frame does
// not hold keeps what an earlier frame left there, so one reader follows one
// filter through a whole sequence of frames.
class ReferenceReader {
public:
    // False for a frame the matcher never judges (it passes unlogged): one
    // shorter than its Ethernet header, one with a length instead of an ether
    // type, an IPv4 frame too short for both addresses, and a broadcast (local
    // address 255.255.255.255, or received with the Ethernet broadcast
    // destination).
    bool Read(const Bytes& frame, std::uint8_t direction) {
        if (frame.size() < 14) return false;
        packet_.EtherType.setHost(std::uint16_t(frame[12] << 8 | frame[13]));
        packet_.Direction = direction;
        if (packet_.EtherType.host() <= 1500) return false;
        held_ = HeldFields{};
        if (packet_.EtherType.host() != 0x0800) return true;  // nothing is read past the ether type
        held_ = HeldFields{false, false, false, false, false};
        ReadIPv4(Bytes(frame.begin() + 14, frame.end()), direction == waldr::kDirSend);
        if (frame.size() < 14 + 20) return false;
        const bool linkBroadcast = std::all_of(frame.begin(), frame.begin() + 6, [](std::uint8_t b) { return b == 0xFF; });
        return packet_.LocalAddr.raw() != 0xFFFFFFFFu && !(direction == waldr::kDirReceive && linkBroadcast);
    }
    const waldr::FilterRecord& Packet() const { return packet_; }
    const HeldFields& Held() const { return held_; }

private:
    void ReadIPv4(const Bytes& ip, bool sent) {
        auto holds = [&](std::size_t at) { return at < ip.size(); };
        waldr::NetU32& source = sent ? packet_.LocalAddr : packet_.RemoteAddr;
        waldr::NetU32& destination = sent ? packet_.RemoteAddr : packet_.LocalAddr;
        if (!holds(9)) return;
        packet_.IpProtocol = ip[9];
        if (holds(15)) std::memcpy(source.bytes, &ip[12], 4);
        if (holds(19)) std::memcpy(destination.bytes, &ip[16], 4);
        // The transport header starts where the header length says, even inside the IP header.
        const std::size_t t = 4 * std::size_t(ip[0] & 0x0F);
        auto port = [&](std::size_t at) { return std::uint16_t(ip[t + at] << 8 | ip[t + at + 1]); };
        if (packet_.IpProtocol == kIcmp) {
            if ((held_.icmpType = holds(t))) packet_.LocalPortLow.bytes[0] = ip[t];
            if ((held_.icmpCode = holds(t + 1))) packet_.LocalPortLow.bytes[1] = ip[t + 1];
        } else if (packet_.IpProtocol == kTcp || packet_.IpProtocol == kUdp) {
            waldr::LeU16& sourcePort = sent ? packet_.LocalPortLow : packet_.RemotePortLow;
            waldr::LeU16& destinationPort = sent ? packet_.RemotePortLow : packet_.LocalPortLow;
            bool& sourceHeld = sent ? held_.localPort : held_.remotePort;
            bool& destinationHeld = sent ? held_.remotePort : held_.localPort;
            if ((sourceHeld = holds(t + 1))) sourcePort = port(0);
            if ((destinationHeld = holds(t + 3))) destinationPort = port(2);
            if (packet_.IpProtocol == kTcp && (held_.tcpFlags = holds(t + 13)))
                packet_.TcpFlags = ip[t + 13] & 0x3F;  // the two ECN bits are not compared
        }
    }

    waldr::FilterRecord packet_{};
    HeldFields held_;
};

// The verdict for a packet the reader made of a judged frame; the log records
// the filter writes on the way are appended to `logs`. A rule whose outcome
// depends on a field the frame does not hold ends the match with pass.
inline std::uint8_t ReferenceMatch(const std::vector<waldr::FilterRecord>& t, const waldr::FilterRecord& p,
                                   const HeldFields& held, const waldr::AuthorisedPortSource& ports,
                                   std::vector<waldr::FilterRecord>& logs) {
    enum class Test { No, Yes, Unknown };
    auto applies = [&](const waldr::FilterRecord& r) { return r.Direction == p.Direction || r.Direction == 2; };
    auto addr = [&](const waldr::FilterRecord& r) {
        return (p.RemoteAddr.raw() & r.RemoteMask.raw()) == (r.RemoteAddr.raw() & r.RemoteMask.raw()) &&
               (p.LocalAddr.raw() & r.LocalMask.raw()) == (r.LocalAddr.raw() & r.LocalMask.raw());
    };
    auto known = [](bool isHeld, bool match) { return !isHeld ? Test::Unknown : match ? Test::Yes : Test::No; };
    auto port = [&](std::uint16_t lo, std::uint16_t hi, std::uint16_t v, bool isHeld) {
        if (lo == 0xFFFF && hi == 0xFFFF) return known(isHeld, ports.IsAuthorisedPort(p.IpProtocol, v));
        if (lo == 0) return Test::Yes;
        return known(isHeld, hi == 0 ? v == lo : lo <= v && v <= hi);
    };
    auto log = [&](const waldr::FilterRecord& r) {
        waldr::FilterRecord l = p;
        l.Action = r.Action;
        l.AlertType = r.AlertType;
        std::memset(reinterpret_cast<std::uint8_t*>(&l) + 22, 0, 12);
        logs.push_back(l);
    };
    std::size_t i = 0;
    while (i < t.size() && !(t[i].EtherType == p.EtherType)) ++i;
    if (i == t.size()) return 1;
    std::uint8_t result = 1;
    std::size_t start = 0;
    while (i < t.size() && t[i].IpProtocol != 0) ++i;
    if (i < t.size()) {
        start = i;
        for (; i < t.size(); ++i) {
            const waldr::FilterRecord& r = t[i];
            if (!applies(r)) continue;
            if (!(r.EtherType == p.EtherType) || r.IpProtocol != 0) break;
            if (!addr(r)) continue;
            result = r.Action;
            if (result != 2) {
                if (r.AlertType) log(r);
                return result;
            }
        }
        if (result != 2) return result;
    }
    i = start;
    while (i < t.size() && t[i].IpProtocol != p.IpProtocol) ++i;
    if (i == t.size()) return result;
    result = 1;
    for (; i < t.size(); ++i) {
        const waldr::FilterRecord& r = t[i];
        if (!applies(r)) continue;
        if (!(r.EtherType == p.EtherType) || r.IpProtocol != p.IpProtocol) return result;
        if (!addr(r)) continue;
        std::vector<Test> tests;
        if (p.IpProtocol == 1) {
            if (r.IcmpType() != 255) tests.push_back(known(held.icmpType, r.IcmpType() == p.IcmpType()));
            if (r.IcmpCode() != 255) tests.push_back(known(held.icmpCode, r.IcmpCode() == p.IcmpCode()));
        }
        if (p.IpProtocol == 6 || p.IpProtocol == 17) {
            tests.push_back(port(r.RemotePortLow, r.RemotePortHigh, p.RemotePortLow, held.remotePort));
            tests.push_back(port(r.LocalPortLow, r.LocalPortHigh, p.LocalPortLow, held.localPort));
        }
        // SYN, ACK, FIN and RST exactly; PSH and URG when the rule names them.
        if (p.IpProtocol == 6 && r.TcpFlags) {
            const bool kind = (r.TcpFlags & 0x17) == (p.TcpFlags & 0x17);
            const bool hints = (p.TcpFlags & r.TcpFlags & 0x28) == (r.TcpFlags & 0x28);
            tests.push_back(known(held.tcpFlags, kind && hints));
        }
        auto any = [&](Test v) { return std::find(tests.begin(), tests.end(), v) != tests.end(); };
        if (any(Test::No)) continue;
        if (any(Test::Unknown)) return 1;
        if (r.AlertType) log(r);
        result = r.Action;
        if (result != 2) return result;
    }
    return result;
}

}  // namespace filtertest
