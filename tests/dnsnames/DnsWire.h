// DNS messages built by hand, so tests can say exactly which bytes a peer sends.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dnsnames/DnsNames.h"

namespace dnswire {

using Bytes = std::vector<std::uint8_t>;

// Builds DNS messages as byte vectors, with numbers high byte first. The Put helpers append to a
// buffer, and Message calls them in wire order for header, question and answers; Query and Answer
// only fix the flags, and OverTcp adds the length prefix. Sizes and names are not checked, so
// tests can also produce messages a parser must refuse. V4, V6 and Flow supply the matching
// addresses and endpoints.
inline void Put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, static_cast<std::uint16_t>(v >> 16));
    Put16(b, static_cast<std::uint16_t>(v));
}
inline void PutName(Bytes& b, const std::string& dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<std::uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

// The length field is not kept here: Message takes it from the size of data, so the two agree even
// when a test shortens the data.
struct Record {
    std::string owner;
    std::uint16_t type;
    std::uint32_t ttl;
    Bytes data;  // rdata as sent
};

inline Record A(const std::string& owner, std::uint32_t ttl, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                std::uint8_t d) {
    return {owner, dnsnames::kTypeA, ttl, {a, b, c, d}};
}
inline Record Aaaa(const std::string& owner, std::uint32_t ttl, const dnsnames::Address& address) {
    return {owner, dnsnames::kTypeAaaa, ttl, Bytes(address.begin(), address.end())};
}
inline Record Cname(const std::string& owner, std::uint32_t ttl, const std::string& target) {
    Record r{owner, dnsnames::kTypeCname, ttl, {}};
    // The target is written out in full, so cutting r.data cuts into its labels.
    PutName(r.data, target);
    return r;
}

// flags: 0x0100 (RD) for a query, 0x8180 (QR RD RA) for an answer.
inline Bytes Message(std::uint16_t id, std::uint16_t flags, const std::string& qname, std::uint16_t qtype,
                     const std::vector<Record>& answers = {}) {
    Bytes b;
    Put16(b, id);
    Put16(b, flags);
    Put16(b, 1);
    // The count follows the list; the two zeros after it are the authority and additional counts.
    Put16(b, static_cast<std::uint16_t>(answers.size()));
    Put16(b, 0);
    Put16(b, 0);
    PutName(b, qname);
    Put16(b, qtype);
    // Class 1 is the Internet class, here and in each record.
    Put16(b, 1);
    for (const Record& r : answers) {
        PutName(b, r.owner);
        Put16(b, r.type);
        Put16(b, 1);
        Put32(b, r.ttl);
        Put16(b, static_cast<std::uint16_t>(r.data.size()));
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}
inline Bytes Query(std::uint16_t id, const std::string& qname, std::uint16_t qtype = dnsnames::kTypeA) {
    return Message(id, 0x0100, qname, qtype);
}
inline Bytes Answer(std::uint16_t id, const std::string& qname, std::uint16_t qtype, const std::vector<Record>& answers) {
    return Message(id, 0x8180, qname, qtype, answers);
}
inline Bytes OverTcp(const Bytes& message) {
    Bytes b;
    // The prefix counts the message without its own two bytes.
    Put16(b, static_cast<std::uint16_t>(message.size()));
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

inline dnsnames::Address V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    // An IPv4 address is held in its 16-byte mapped form, ::ffff:a.b.c.d.
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}
// Sets only the first and last groups: V6(0x2001, 0xdb8) is 2001::db8.
inline dnsnames::Address V6(std::uint16_t first, std::uint16_t last) {
    dnsnames::Address a{};
    a[0] = static_cast<std::uint8_t>(first >> 8);
    a[1] = static_cast<std::uint8_t>(first);
    a[14] = static_cast<std::uint8_t>(last >> 8);
    a[15] = static_cast<std::uint8_t>(last);
    return a;
}

// A program at 10.0.0.2:40000 asking the resolver at 10.0.0.1:53.
inline dnsnames::DnsFlow Flow(std::uint8_t protocol = IPPROTO_UDP, std::uint16_t localPort = 40000) {
    // The program's end comes first and the server's second, for queries and answers alike.
    return {protocol, V4(10, 0, 0, 2), localPort, V4(10, 0, 0, 1), 53};
}

}  // namespace dnswire
