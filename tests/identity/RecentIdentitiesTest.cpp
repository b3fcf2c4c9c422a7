#include "platform/identity/RecentIdentities.h"

#include <gtest/gtest.h>

#include <map>

namespace identity {
namespace {

using Clock = RecentIdentities::Clock;

Caller CallerOf(std::uint32_t pid, std::uint64_t inode, std::uint32_t uid = 1000) {
    return Caller{.pid = pid, .uid = uid, .startTime = 5000 + pid, .device = 0x801, .inode = inode};
}

// /proc as it stands: what runs under each pid now.
struct FakeProc {
    std::map<std::uint32_t, ProcessIdentity> running;
    int reads = 0;
    std::optional<ProcessIdentity> operator()(std::uint32_t pid) {
        ++reads;
        const auto it = running.find(pid);
        return it == running.end() ? std::nullopt : std::optional(it->second);
    }
    void Run(const Caller& c, const std::string& path) {
        running[c.pid] = ProcessIdentity{c.pid, c.uid, c.startTime, c.device, c.inode, path};
    }
};

struct Fixture {
    Clock::time_point now{};
    RecentIdentities recent{std::chrono::milliseconds(1000), [this] { return now; }};
    FakeProc proc;
    std::optional<ProcessIdentity> Establish(const Caller& c) {
        return recent.Establish(c, [this](std::uint32_t pid) { return proc(pid); });
    }
};

TEST(RecentIdentities, AnIdentityIsReadOnceForItsHoldAndThenAgain) {
    Fixture f;
    const Caller browser = CallerOf(100, 7);
    f.proc.Run(browser, "/usr/bin/browser");
    ASSERT_EQ(f.Establish(browser)->path, "/usr/bin/browser");
    EXPECT_EQ(f.Establish(browser)->path, "/usr/bin/browser");
    EXPECT_EQ(f.proc.reads, 1);
    EXPECT_EQ(f.recent.Find(browser)->path, "/usr/bin/browser");
    f.now += std::chrono::milliseconds(1000);
    EXPECT_EQ(f.recent.Find(browser), std::nullopt);
    f.proc.Run(browser, "/usr/bin/browser-renamed");
    EXPECT_EQ(f.Establish(browser)->path, "/usr/bin/browser-renamed");
    EXPECT_EQ(f.proc.reads, 2);
}

// What the kernel recorded at the act decides whose identity it is: a
// process that exec'd, changed its uid or is another one given the pid acts
// under another record and is read anew, and an identity that no longer is
// the caller's is neither given nor kept.
TEST(RecentIdentities, AnotherRecordIsAnotherProgram) {
    Fixture f;
    const Caller browser = CallerOf(100, 7);
    f.proc.Run(browser, "/usr/bin/browser");
    ASSERT_TRUE(f.Establish(browser));
    Caller reused = CallerOf(100, 7);
    reused.startTime += 1;
    const struct {
        const char* what;
        Caller caller;
        bool stillTheCaller;  // what runs under the pid now is what acted
    } others[] = {{"exec'd", CallerOf(100, 8), false},
                  {"the pid given to another process", reused, false},
                  {"another uid", CallerOf(100, 7, 0), true}};
    for (const auto& o : others) {
        SCOPED_TRACE(o.what);
        EXPECT_EQ(f.recent.Find(o.caller), std::nullopt);
        const int reads = f.proc.reads;
        EXPECT_EQ(f.Establish(o.caller).has_value(), o.stillTheCaller);
        EXPECT_EQ(f.proc.reads, reads + 1) << "not read anew";
        EXPECT_EQ(f.recent.Find(o.caller).has_value(), o.stillTheCaller);
    }
    f.proc.Run(CallerOf(100, 8), "/usr/bin/mail");
    EXPECT_EQ(f.Establish(CallerOf(100, 8))->path, "/usr/bin/mail");
    EXPECT_EQ(f.recent.Find(browser)->path, "/usr/bin/browser") << "the act before the exec stays the browser's";
    f.proc.running.clear();
    EXPECT_EQ(f.Establish(CallerOf(200, 9)), std::nullopt) << "gone";
}

TEST(RecentIdentities, StaysWithinItsBound) {
    Fixture f;
    for (std::uint32_t pid = 1; pid <= RecentIdentities::kMaxEntries + 10; ++pid) {
        const Caller c = CallerOf(pid, pid);
        f.proc.Run(c, "/usr/bin/worker");
        ASSERT_TRUE(f.Establish(c));
        ASSERT_LE(f.recent.Size(), RecentIdentities::kMaxEntries);
    }
}

}  // namespace
}  // namespace identity
