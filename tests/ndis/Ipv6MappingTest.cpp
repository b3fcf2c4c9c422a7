// IPv6 packets judged by an IPv4 filter table through their mapping: what a
// rule of the table makes of real IPv6 headers, and hostile headers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/PacketFilter.h"
#include "driver/shared/DriverRecords.h"
#include "platform/ndis/Ipv6.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv6 packet from fd00::2 to fd00::1 with `extensions` (already chained)
// before an upper-layer header of `protocol`.
Bytes Ipv6Packet(std::uint8_t firstNext, const Bytes& extensions, const Bytes& upper) {
    Bytes p(40, 0);
    p[0] = 0x60;
    const std::size_t payload = extensions.size() + upper.size();
    p[4] = std::uint8_t(payload >> 8);
    p[5] = std::uint8_t(payload);
    p[6] = firstNext;
    p[7] = 64;
    p[8] = 0xFD, p[23] = 2;
    p[24] = 0xFD, p[39] = 1;
    p.insert(p.end(), extensions.begin(), extensions.end());
    p.insert(p.end(), upper.begin(), upper.end());
    return p;
}

Bytes Tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
    Bytes t(20, 0);
    t[0] = std::uint8_t(sport >> 8), t[1] = std::uint8_t(sport);
    t[2] = std::uint8_t(dport >> 8), t[3] = std::uint8_t(dport);
    t[12] = 5 << 4;
    t[13] = flags;
    return t;
}

Bytes Icmp6(std::uint8_t type, std::uint8_t code) { return {type, code, 0, 0, 0, 0, 0, 0}; }

// A frame for the matcher: the Ethernet header and the mapped packet.
Bytes Frame(const Bytes& ipv6) {
    Bytes f(14 + 20 + 60, 0);
    f[12] = 0x08;
    const std::size_t n = ndis::MapIpv6ForMatching(ipv6.data(), ipv6.size(), f.data() + 14, f.size() - 14);
    f.resize(n ? 14 + n : 0);
    return f;
}

waldr::FilterRecord Rule(std::uint8_t protocol, std::uint8_t action) {
    waldr::FilterRecord r{};
    r.EtherType.setHost(waldr::kEtherTypeIPv4);
    r.IpProtocol = protocol;
    r.Direction = waldr::kDirBoth;
    r.Action = action;
    return r;
}

std::uint8_t Judge(const std::vector<waldr::FilterRecord>& table, const Bytes& ipv6, std::uint8_t direction) {
    waldr::PacketFilter filter;
    filter.Load(reinterpret_cast<const std::uint8_t*>(table.data()), table.size() * sizeof(waldr::FilterRecord));
    filter.SetEnabled(true);
    const Bytes frame = Frame(ipv6);
    return filter.Match(frame.data(), frame.size(), direction);
}

TEST(Ipv6Mapping, RulesNamingNoAddressApplyByProtocolPortsFlagsAndDirection) {
    waldr::FilterRecord ssh = Rule(6, waldr::kActionBlock);
    ssh.LocalPortLow = 22;
    ssh.TcpFlags = waldr::kTcpSyn;
    ssh.Direction = waldr::kDirReceive;
    const Bytes synTo22 = Ipv6Packet(6, {}, Tcp(40000, 22, waldr::kTcpSyn));
    EXPECT_EQ(Judge({ssh}, synTo22, waldr::kDirReceive), waldr::kActionBlock);
    EXPECT_EQ(Judge({ssh}, synTo22, waldr::kDirSend), waldr::kActionPass) << "the direction counts";
    EXPECT_EQ(Judge({ssh}, Ipv6Packet(6, {}, Tcp(40000, 23, waldr::kTcpSyn)), waldr::kDirReceive), waldr::kActionPass);

    // A rule naming an IPv4 network never matches an IPv6 peer.
    waldr::FilterRecord lan = ssh;
    lan.Action = waldr::kActionPass;
    lan.RemoteAddr.setHost(0xC0A83200);
    lan.RemoteMask.setHost(0xFFFFFF00);
    EXPECT_EQ(Judge({lan, ssh}, synTo22, waldr::kDirReceive), waldr::kActionBlock);

    // Extension headers are walked to the TCP header.
    const Bytes hopByHop = {6, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Judge({ssh}, Ipv6Packet(0, hopByHop, Tcp(40000, 22, waldr::kTcpSyn)), waldr::kDirReceive),
              waldr::kActionBlock);
}

TEST(Ipv6Mapping, Icmpv6IsJudgedByTheIcmpRules) {
    struct Case {
        std::uint8_t type6, code6;
        std::uint8_t ruleType, ruleCode;
        bool matches;
    } cases[] = {
        {128, 0, 8, 255, true},                          // echo request as ICMP echo request
        {129, 0, 0, 255, true},                          // echo reply
        {128, 0, 0, 255, false},  {1, 4, 3, 255, true},  // destination unreachable
        {2, 0, 3, 4, true},                              // packet too big as "fragmentation needed"
        {3, 0, 11, 255, true},                           // time exceeded
        {200, 0, 255, 255, true},                        // any other type: only rules for any ICMP
        {200, 0, 8, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type6));
        waldr::FilterRecord r = Rule(1, waldr::kActionBlock);
        r.SetIcmp(c.ruleType, c.ruleCode);
        const std::uint8_t verdict = Judge({r}, Ipv6Packet(58, {}, Icmp6(c.type6, c.code6)), waldr::kDirReceive);
        EXPECT_EQ(verdict, c.matches ? waldr::kActionBlock : waldr::kActionPass);
    }
}

TEST(Ipv6Mapping, HostileHeadersMapToAPacketWithoutPorts) {
    const Bytes tcp = Tcp(1, 22, waldr::kTcpSyn);
    struct Case {
        const char* what;
        Bytes packet;
    } cases[] = {
        {"truncated extension header", Ipv6Packet(0, {6, 0, 0}, {})},
        {"extension length past the end", Ipv6Packet(60, {6, 200, 0, 0, 0, 0, 0, 0}, tcp)},
        {"later fragment", Ipv6Packet(44, {6, 0, 0x05, 0x00, 0, 0, 0, 1}, tcp)},
        {"endless chain", Ipv6Packet(0, Bytes(8 * 40, 0), tcp)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint8_t out[80];
        const std::size_t n = ndis::MapIpv6ForMatching(c.packet.data(), c.packet.size(), out, sizeof out);
        ASSERT_EQ(n, 20u);
        EXPECT_EQ(out[9], 59) << "no next header";
    }
    std::uint8_t out[80];
    const std::uint8_t ipv4[20] = {0x45};
    EXPECT_EQ(ndis::MapIpv6ForMatching(ipv4, sizeof ipv4, out, sizeof out), 0u);
    EXPECT_EQ(ndis::MapIpv6ForMatching(nullptr, 0, out, sizeof out), 0u);
}

}  // namespace
