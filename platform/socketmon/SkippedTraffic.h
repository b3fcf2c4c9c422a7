// The payload of a TCP connection whose packets skip the queue. Conntrack
// counts every packet of the connection (bytes at the IP layer); the queue
// saw only some of them. The difference, less each unseen packet's headers,
// is the payload that went by unseen. Those headers are taken from the last
// packet the queue saw that way without SYN (a SYN carries options the
// others do not), else from the other way: both ends use the options agreed;
// and when the queue saw the handshake alone, from the options its last SYN
// agreed to (timestamps or none).
#pragma once

#include <cstdint>

#include "platform/ndis/Conntrack.h"

namespace socketmon {

class SkippedTraffic {
public:
    struct Payload {
        std::uint32_t sent = 0, received = 0;
    };

    // A packet of the connection that came through the queue; for a SYN,
    // `segmentHeaders` are those its options give the later segments (0: not known).
    void Queued(bool outgoing, std::uint32_t length, std::uint16_t headers, bool syn,
                std::uint16_t segmentHeaders = 0);
    // What went by unseen since the last call, from conntrack's counts of the
    // whole connection; `inbound`: the peer opened it, so its original
    // direction is the received one.
    Payload Unseen(const ndis::ConntrackCounts& counts, bool inbound);

private:
    struct Direction {
        std::uint64_t bytes = 0, packets = 0;  // seen by the queue
        std::uint64_t reported = 0;            // unseen payload told so far
        std::uint16_t headers = 0;             // 0: no packet without SYN seen
        std::uint32_t Unseen(std::uint64_t countedBytes, std::uint64_t countedPackets, std::uint16_t headers);
    };
    std::uint16_t HeadersOf(const Direction& d, const Direction& other) const;
    Direction sent_, received_;
    std::uint16_t agreedHeaders_ = 0;
};

}  // namespace socketmon
