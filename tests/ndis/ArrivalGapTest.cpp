// When the queue reader keeps polling after a packet instead of sleeping.
#include <gtest/gtest.h>

#include "platform/ndis/NetfilterAdapter.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ArrivalGap, OnlyAPacketCloseBehindAnotherKeepsTheReaderPolling) {
    // Arrival times from the clock's very start and from far along it: the
    // first packet has nothing before it, whatever the clock reads.
    for (const Clock::time_point start : {Clock::time_point{}, Clock::now(), Clock::time_point::max() - 1h}) {
        ndis::ArrivalGap gap(50us);
        EXPECT_FALSE(gap.Busy(start));
        EXPECT_TRUE(gap.Busy(start + 49us));
        EXPECT_FALSE(gap.Busy(start + 149us));  // measured from the packet just before
        EXPECT_TRUE(gap.Busy(start + 150us));
    }
}

TEST(ArrivalGap, WithoutABusyTimeNoPacketIsBusy) {
    ndis::ArrivalGap gap(0us);
    const auto t = Clock::now();
    EXPECT_FALSE(gap.Busy(t));
    EXPECT_FALSE(gap.Busy(t));
}

}  // namespace
