// DNS messages read through libresolv: the question and the address and alias
// records of the answer section, nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dnsnames {

// IPv6, or IPv4 mapped into IPv6 (::ffff:a.b.c.d), in network order.
using Address = std::array<std::uint8_t, 16>;

constexpr std::uint16_t kTypeA = 1, kTypeCname = 5, kTypeAaaa = 28;

// One A, AAAA or CNAME record of class IN. Names are in presentation form
// without the final dot; libresolv escapes every unprintable byte as \DDD.
struct DnsRecord {
    std::string owner;
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    std::string target;  // CNAME
    Address address{};   // A (mapped) and AAAA
};

struct DnsMessage {
    std::uint16_t id = 0;
    bool response = false;
    std::uint8_t opcode = 0;
    std::uint8_t rcode = 0;
    std::string qname;
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
    std::vector<DnsRecord> answers;  // only A, AAAA and CNAME of class IN
};

// Nothing unless the message is well formed throughout (libresolv walks every
// record of every section and refuses trailing bytes) and carries exactly one
// question; address records of the wrong length refuse the whole message.
std::optional<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> wire);

// The whole messages at the start of one TCP segment, each behind its two-byte
// length. A message the segment cuts off, and all after it, are left out: the
// stream is not reassembled across segments.
std::vector<std::span<const std::uint8_t>> TcpMessages(std::span<const std::uint8_t> segment);

}  // namespace dnsnames
