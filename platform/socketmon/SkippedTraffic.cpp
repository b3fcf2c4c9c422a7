#include "platform/socketmon/SkippedTraffic.h"

#include <algorithm>
#include <limits>

namespace socketmon {

void SkippedTraffic::Queued(bool outgoing, std::uint32_t length, std::uint16_t headers) {
    Direction& d = outgoing ? sent_ : received_;
    d.bytes += length;
    ++d.packets;
    d.headers = headers;
}

// Packets still in the queue when conntrack was read are counted there and
// not yet here: the figure may run ahead and fall back, so it only ever
// grows what was reported.
std::uint32_t SkippedTraffic::Direction::Unseen(std::uint64_t countedBytes, std::uint64_t countedPackets) {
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
                          inbound ? counts.replyPackets : counts.originalPackets);
    p.received = received_.Unseen(inbound ? counts.originalBytes : counts.replyBytes,
                                  inbound ? counts.originalPackets : counts.replyPackets);
    return p;
}

}  // namespace socketmon
