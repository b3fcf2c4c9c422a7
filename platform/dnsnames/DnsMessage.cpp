/*
 * Turns raw DNS bytes into a DnsMessage and cuts TCP payloads into such messages. ParseDnsMessage
 * lets libresolv check the framing, copies the question and header flags, then passes the answer
 * records to ReadRecord, which keeps address and alias records and skips other kinds. Damage in a
 * kept kind refuses the whole message, so callers never see a partial answer list.
 */
#include "platform/dnsnames/DnsMessage.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>

namespace dnsnames {
namespace {

constexpr std::uint16_t kClassIn = 1;

// The root name reads "." in presentation form; names of hosts never do.
std::optional<std::string> HostName(const char* presentation) {
    std::string name(presentation);
    if (name.empty() || name == ".") return std::nullopt;
    if (name.back() == '.') name.pop_back();
    return name;
}

// The CNAME target must lie inside the record's own data.
std::optional<std::string> AliasTarget(const ns_msg& msg, const ns_rr& rr) {
    char buf[NS_MAXDNAME];
    const int used = ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), buf, sizeof buf);
    // The count is of bytes used at the record itself, where a compression pointer takes two
    // however long the name it leads to, so it compares directly with the data length.
    if (used <= 0 || used > ns_rr_rdlen(rr)) return std::nullopt;
    return HostName(buf);
}

// False when the record is of a kind we read but its data is damaged.
bool ReadRecord(const ns_msg& msg, const ns_rr& rr, std::vector<DnsRecord>& out) {
    const std::uint16_t type = ns_rr_type(rr);
    // Skipping counts as success: an unrelated record must not cost the message its addresses.
    if (ns_rr_class(rr) != kClassIn || (type != kTypeA && type != kTypeAaaa && type != kTypeCname)) return true;
    DnsRecord record;
    auto owner = HostName(ns_rr_name(rr));
    if (!owner) return false;
    record.owner = std::move(*owner);
    record.type = type;
    record.ttl = ns_rr_ttl(rr);
    const std::uint16_t length = ns_rr_rdlen(rr);
    if (type == kTypeA) {
        if (length != 4) return false;
        record.address[10] = record.address[11] = 0xFF;
        std::copy_n(ns_rr_rdata(rr), 4, record.address.begin() + 12);
    } else if (type == kTypeAaaa) {
        if (length != 16) return false;
        std::copy_n(ns_rr_rdata(rr), 16, record.address.begin());
    } else {
        auto target = AliasTarget(msg, rr);
        if (!target) return false;
        record.target = std::move(*target);
    }
    out.push_back(std::move(record));
    return true;
}

}  // namespace

std::optional<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> wire) {
    // Checked before the size is narrowed to int for libresolv.
    if (wire.size() > NS_MAXMSG) return std::nullopt;
    ns_msg msg;
    if (ns_initparse(wire.data(), static_cast<int>(wire.size()), &msg) != 0) return std::nullopt;
    if (ns_msg_count(msg, ns_s_qd) != 1) return std::nullopt;
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_qd, 0, &rr) != 0) return std::nullopt;
    DnsMessage out;
    auto qname = HostName(ns_rr_name(rr));
    if (!qname) return std::nullopt;
    out.qname = std::move(*qname);
    out.qtype = ns_rr_type(rr);
    out.qclass = ns_rr_class(rr);
    out.id = ns_msg_id(msg);
    out.response = ns_msg_getflag(msg, ns_f_qr) != 0;
    out.opcode = static_cast<std::uint8_t>(ns_msg_getflag(msg, ns_f_opcode));
    out.rcode = static_cast<std::uint8_t>(ns_msg_getflag(msg, ns_f_rcode));
    // Records are read in order, so libresolv steps on from the previous one.
    const int answers = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < answers; ++i) {
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || !ReadRecord(msg, rr, out.answers)) return std::nullopt;
    }
    return out;
}

std::vector<std::span<const std::uint8_t>> TcpMessages(std::span<const std::uint8_t> segment) {
    std::vector<std::span<const std::uint8_t>> messages;
    while (segment.size() >= 2) {
        const std::size_t length = (std::size_t{segment[0]} << 8) | segment[1];
        // The loop condition keeps the subtraction from wrapping. With 00 1D in front, length is
        // 29 and the segment needs 31 bytes; a zero length also ends the walk.
        if (length == 0 || length > segment.size() - 2) break;
        messages.push_back(segment.subspan(2, length));
        segment = segment.subspan(2 + length);
    }
    return messages;
}

}  // namespace dnsnames
