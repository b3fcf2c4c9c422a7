// pavisectl's live views of a running waldr: the log worded as the program
// words it, and `watch` following the log and the connection table.
#include <signal.h>

#include "WaldrNetwork.h"

namespace integration {
namespace {

using Lan = TestNetwork;

// Runs pavisectl against a live daemon and checks its printed text and exit status. Blocked pings
// from the LAN supply the log records, and this constant is the start of the line expected for
// them, both from a single read and from watch. Watch tests wait for its "Ctrl-C stops" line
// before causing events, so that it is already following when they happen.
const std::string kPingBlocked = std::string(Lan::kLanAddress) + " 尝试用Ping 来探测本机，";

TEST_F(WaldrNetwork, ReadLogTextWordsBlockedPingsAndEmptiesTheRing) {
    LoadLevel("high");
    EXPECT_FALSE(Ping(net_->Lan(), Lan::kWorkstationAddress));
    const auto text = Ctl({"read-log", "--text"});
    ASSERT_TRUE(text.Ok()) << text.err;
    EXPECT_NE(text.out.find(kPingBlocked), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("该操作被拒绝。"), std::string::npos) << text.out;
    // The first read drained the ring, so the second prints nothing at all, not even a heading.
    EXPECT_EQ(Ctl({"read-log", "--text"}).out, "");
}

TEST_F(WaldrNetwork, WatchFollowsLogAndConnectionsUntilCtrlC) {
    LoadLevel("high");
    auto& watch = net_->Spawn("", {Program("pavisectl"), "watch", "--device", socket_, "--interval", "100"});
    ASSERT_TRUE(watch.WaitForOutput("Ctrl-C stops")) << watch.Output();

    EXPECT_FALSE(Ping(net_->Lan(), Lan::kWorkstationAddress));
    EXPECT_TRUE(watch.WaitForOutput(kPingBlocked)) << watch.Output();
    Listen(9090);
    // A socket that only listens counts as a table entry; no peer has to connect to port 9090.
    EXPECT_TRUE(watch.WaitForOutput("local_port=9090", Millis(8000))) << watch.Output();

    watch.Signal(SIGINT);
    const auto status = watch.Wait(Millis(3000));
    ASSERT_TRUE(status.has_value()) << "watch still runs after Ctrl-C";
    // Ctrl-C is a normal end with status 0, unlike the 1 given when the daemon goes away.
    EXPECT_EQ(*status, 0) << watch.Output();
}

TEST_F(WaldrNetwork, WatchReportsTheDaemonGoingAway) {
    auto& watch = net_->Spawn("", {Program("pavisectl"), "watch", "--device", socket_, "--interval", "100"});
    ASSERT_TRUE(watch.WaitForOutput("Ctrl-C stops")) << watch.Output();
    // Stopped only once watch is up, so the failure comes from a device lost midway and not from
    // one that could not be opened.
    daemon_->Stop();
    const auto status = watch.Wait(Millis(3000));
    ASSERT_TRUE(status.has_value()) << watch.Output();
    EXPECT_EQ(*status, 1) << watch.Output();
    EXPECT_NE(watch.Output().find("pavisectl watch: "), std::string::npos) << watch.Output();
}

}  // namespace
}  // namespace integration
