#include "platform/socketmon/SkippedTraffic.h"

#include <gtest/gtest.h>

namespace socketmon {
namespace {

constexpr std::uint16_t kSynHeaders = 60, kHeaders = 52;  // IPv4 + TCP with options, with timestamps

// A connection opened here: SYN and handshake ACK out, SYN-ACK in, through the queue.
SkippedTraffic OpenedHere() {
    SkippedTraffic t;
    t.Queued(true, kSynHeaders, kSynHeaders, true);
    t.Queued(false, kSynHeaders, kSynHeaders, true);
    t.Queued(true, kHeaders, kHeaders, false);
    return t;
}

TEST(SkippedTraffic, UnseenPayloadIsConntracksCountLessTheQueuesAndTheHeaders) {
    SkippedTraffic t = OpenedHere();
    // Then three 1000-byte segments out and their two acknowledgements in, unseen.
    ndis::ConntrackCounts counts{kSynHeaders + kHeaders + 3 * (1000 + kHeaders), 5, kSynHeaders + 2 * kHeaders, 3};
    const auto unseen = t.Unseen(counts, false);
    EXPECT_EQ(unseen.sent, 3000u);
    // The way in saw only a SYN: its packets are taken to carry the other way's headers.
    EXPECT_EQ(unseen.received, 0u);
    // Told once; the next count tells only what came since.
    counts.replyBytes += 500 + kHeaders;
    counts.replyPackets += 1;
    const auto next = t.Unseen(counts, false);
    EXPECT_EQ(next.sent, 0u);
    EXPECT_EQ(next.received, 500u);
}

TEST(SkippedTraffic, APeersConnectionCountsItsOriginalDirectionAsReceived) {
    SkippedTraffic t;
    t.Queued(false, kSynHeaders, kSynHeaders, true);
    t.Queued(true, kSynHeaders, kSynHeaders, true);
    t.Queued(false, kHeaders, kHeaders, false);
    const ndis::ConntrackCounts counts{kSynHeaders + kHeaders + 2000 + kHeaders, 3, kSynHeaders, 1};
    const auto unseen = t.Unseen(counts, true);
    EXPECT_EQ(unseen.received, 2000u);
    EXPECT_EQ(unseen.sent, 0u);
}

// Packets still in the queue when conntrack was read are counted there first:
// the figure falls back later, and nothing is ever taken back or told twice.
TEST(SkippedTraffic, AFigureThatFallsBackIsNotToldAgain) {
    SkippedTraffic t = OpenedHere();
    ndis::ConntrackCounts counts{kSynHeaders + kHeaders + 1000 + kHeaders, 3, kSynHeaders, 1};
    EXPECT_EQ(t.Unseen(counts, false).sent, 1000u);
    t.Queued(true, 1000 + kHeaders, kHeaders, false);  // the queue reaches the same packet late
    EXPECT_EQ(t.Unseen(counts, false).sent, 0u);
    counts.originalBytes += 1000 + kHeaders;
    counts.originalPackets += 1;
    EXPECT_EQ(t.Unseen(counts, false).sent, 0u);  // 1000 seen, 1000 told: nothing new
    counts.originalBytes += 1000 + kHeaders;
    counts.originalPackets += 1;
    EXPECT_EQ(t.Unseen(counts, false).sent, 1000u);
}

// A connection marked at its SYN-ACK: the queue saw the handshake's SYNs
// alone, and the later segments carry the headers their options agreed to.
TEST(SkippedTraffic, AfterTheHandshakeAloneTheAgreedHeadersAreTakenOff) {
    for (const std::uint16_t agreed : {std::uint16_t(52), std::uint16_t(40), std::uint16_t(72)}) {
        SCOPED_TRACE(agreed);
        SkippedTraffic t;
        t.Queued(true, kSynHeaders, kSynHeaders, true, agreed);
        t.Queued(false, kSynHeaders, kSynHeaders, true, agreed);
        // The handshake's ACK, 1000 bytes out and their echo back, both FINs and their ACKs.
        const ndis::ConntrackCounts counts{kSynHeaders + 4u * agreed + 1000, 5, kSynHeaders + 3u * agreed + 1000, 4};
        const auto unseen = t.Unseen(counts, false);
        EXPECT_EQ(unseen.sent, 1000u);
        EXPECT_EQ(unseen.received, 1000u);
    }
}

TEST(SkippedTraffic, CountsBelowWhatTheQueueSawGiveNothing) {
    SkippedTraffic t = OpenedHere();
    EXPECT_EQ(t.Unseen({}, false).sent, 0u);
    EXPECT_EQ(t.Unseen({}, false).received, 0u);
}

}  // namespace
}  // namespace socketmon
