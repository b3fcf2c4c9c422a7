#include "platform/socketmon/SkippedTraffic.h"

#include <algorithm>
#include <limits>

namespace socketmon {

namespace {

// IPv4 and TCP headers without options.
constexpr std::uint16_t kBareHeaders = 40;

}  // namespace

void SkippedTraffic::Queued(bool outgoing, std::uint32_t length, std::uint16_t headers, bool syn,
                            std::uint16_t segmentHeaders) {
    Direction& d = outgoing ? sent_ : received_;
    d.bytes += length;
    ++d.packets;
    if (!syn) d.headers = headers;
    // The answering SYN-ACK carries the options both ends agreed to.
    if (syn && segmentHeaders != 0) agreedHeaders_ = segmentHeaders;
}

std::uint16_t SkippedTraffic::HeadersOf(const Direction& d, const Direction& other) const {
    if (d.headers != 0) return d.headers;
    if (other.headers != 0) return other.headers;
    return agreedHeaders_ != 0 ? agreedHeaders_ : kBareHeaders;
}

// Packets still in the queue when conntrack was read are counted there and
// not yet here: the figure may run ahead and fall back, so it only ever
// grows what was reported.
std::uint32_t SkippedTraffic::Direction::Unseen(std::uint64_t countedBytes, std::uint64_t countedPackets,
                                                std::uint16_t headers) {
    const std::uint64_t bytes = countedBytes > this->bytes ? countedBytes - this->bytes : 0;
    const std::uint64_t packets = countedPackets > this->packets ? countedPackets - this->packets : 0;
    const std::uint64_t payload = bytes > packets * headers ? bytes - packets * headers : 0;
    if (payload <= reported) return 0;
    const std::uint64_t fresh = std::min<std::uint64_t>(payload - reported, std::numeric_limits<std::uint32_t>::max());
    reported += fresh;
    return static_cast<std::uint32_t>(fresh);
}

SkippedTraffic::Payload SkippedTraffic::Unseen(const ndis::ConntrackCounts& counts, bool inbound) {
    Payload p;
    p.sent = sent_.Unseen(inbound ? counts.replyBytes : counts.originalBytes,
                          inbound ? counts.replyPackets : counts.originalPackets, HeadersOf(sent_, received_));
    p.received = received_.Unseen(inbound ? counts.originalBytes : counts.replyBytes,
                                  inbound ? counts.originalPackets : counts.replyPackets, HeadersOf(received_, sent_));
    return p;
}

}  // namespace socketmon
