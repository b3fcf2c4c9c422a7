// The payload of a TCP connection whose packets skip the queue. Conntrack
// counts every packet of the connection (bytes at the IP layer); the queue
// saw only some of them. The difference, less each unseen packet's headers
// (those of the connection's packets the queue saw last), is the payload
// that went by unseen.
#pragma once

#include <cstdint>

#include "platform/ndis/Conntrack.h"

namespace socketmon {

class SkippedTraffic {
public:
    struct Payload {
        std::uint32_t sent = 0, received = 0;
    };

    // A packet of the connection that came through the queue.
    void Queued(bool outgoing, std::uint32_t length, std::uint16_t headers);
    // What went by unseen since the last call, from conntrack's counts of the
    // whole connection; `inbound`: the peer opened it, so its original
    // direction is the received one.
    Payload Unseen(const ndis::ConntrackCounts& counts, bool inbound);

private:
    struct Direction {
        std::uint64_t bytes = 0, packets = 0;  // seen by the queue
        std::uint64_t reported = 0;            // unseen payload told so far
        std::uint16_t headers = 40;
        std::uint32_t Unseen(std::uint64_t countedBytes, std::uint64_t countedPackets);
    };
    Direction sent_, received_;
};

}  // namespace socketmon
