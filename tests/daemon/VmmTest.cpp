// The virtual-machine-manager services: events shared with programs, the
// one-token semaphore, the heap and trace output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/vxd/Vmm.h"

namespace {

using namespace std::chrono_literals;

// True once `count` threads are inside WaitWin32Event on `h`, so that a set
// from here on must release each of them; false if they never get there.
bool WaitersInside(vxd::EventHandle h, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polling the waiter count is needed because a started thread is not yet a waiting one; a set
    // followed at once by a reset could pass before it got there.
    while (vxd::EventWaiters(h) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Closes an event when the test leaves it, failed or not: that ends every
// wait still going, so the waiters' futures never block the test's end.
struct ClosedAtEnd {
    vxd::EventHandle h;
    ~ClosedAtEnd() { vxd::CloseVxDHandle(h); }
};

TEST(VmmEvent, ASetReleasesEveryWaiterEvenWhenResetAtOnce) {
    const vxd::EventHandle h = vxd::CreateEvent();
    ASSERT_NE(h, 0u);
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [h] { return vxd::WaitWin32Event(h, vxd::kInfinite); }));
    // Declared after `waiters` so that it is destroyed first. A future from std::async blocks in
    // its destructor until its thread ends, so when an assertion leaves the test early, the close
    // has to end the waits before those destructors run.
    const ClosedAtEnd closed{h};
    ASSERT_TRUE(WaitersInside(h, 3));
    ASSERT_TRUE(vxd::SetWin32Event(h));
    // The reset may come before any waiter has woken. A wait that only looked at the event's state
    // again on waking would find it clear and sleep on, so each waiter has to learn of the set by
    // other means.
    ASSERT_TRUE(vxd::ResetWin32Event(h));
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    EXPECT_FALSE(vxd::IsEventSet(h));
}

TEST(VmmEvent, WaitsWithATimeLimitAndSeesTheProgramsSet) {
    const int programSide = ::eventfd(0, EFD_CLOEXEC);
    // The duplicate refers to the same counter as `programSide`, so the handle can own and close
    // its copy while the test goes on acting as the program.
    const vxd::EventHandle h = vxd::AdoptEventFd(::dup(programSide));
    ASSERT_NE(h, 0u);
    EXPECT_FALSE(vxd::WaitWin32Event(h, 30));
    auto waiter = std::async(std::launch::async, [h] { return vxd::WaitWin32Event(h, 5000); });
    const std::uint64_t one = 1;
    // An eventfd takes writes of eight bytes. No check for a waiter inside is needed here: the
    // event stays set, so the wait succeeds whether it began before or after the write.
    ASSERT_EQ(::write(programSide, &one, sizeof one), ssize_t(sizeof one));
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(vxd::IsEventSet(h)) << "manual reset: stays set";
    vxd::ResetWin32Event(h);
    std::uint64_t count = 0;
    // A read of a zero counter fails at once only in non-blocking mode. The eventfd was created
    // without it, but duplicates share that mode, so this line relies on adoption having switched
    // it on.
    EXPECT_LT(::read(programSide, &count, sizeof count), 0) << "the program sees the reset";
    vxd::CloseVxDHandle(h);
    ::close(programSide);
}

TEST(VmmEvent, ClosingEndsAWaitAndInvalidatesTheHandle) {
    const vxd::EventHandle h = vxd::CreateEvent();
    auto waiter = std::async(std::launch::async, [h] { return vxd::WaitWin32Event(h, vxd::kInfinite); });
    const ClosedAtEnd closed{h};
    ASSERT_TRUE(WaitersInside(h, 1));
    // `closed` closes the same handle again at the end of the test, so closing a stale handle has
    // to be harmless.
    vxd::CloseVxDHandle(h);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(vxd::SetWin32Event(h));
    // Handle 0 is what a failed create or adopt returns, and waiting on it must fail too.
    EXPECT_FALSE(vxd::WaitWin32Event(0, 0));
}

TEST(VmmEvent, OnlyEventfdsAreAdopted) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(vxd::AdoptEventFd(fds[0]), 0u);
    // F_GETFD fails on a descriptor that is not open. Nothing is opened in between that could
    // reuse the number, and only the write end is left for the test to close.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "a refused descriptor is closed";
    ::close(fds[1]);
    EXPECT_EQ(vxd::AdoptEventFd(-1), 0u);
}

TEST(VmmSemaphore, OneTokenLetsOneHolderIn) {
    vxd::Semaphore lock(1);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                vxd::SemaphoreHold hold(lock);
                // `++inside` yields the number of holders including this one, so an overlap of two
                // would record 2.
                most = std::max(most.load(), ++inside);
                // This has to happen before `hold` is released at the end of the pass; otherwise
                // the next holder could count this thread as still inside.
                --inside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST(VmmHeap, ZeroInitialisedBlocks) {
    auto* block = static_cast<unsigned char*>(vxd::HeapAllocate(4096, vxd::HEAPZEROINIT));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::count(block, block + 4096, 0), 4096);
    vxd::HeapFree(block);
}

TEST(VmmProcess, HandlesAreSaltedPidsAndFollowTheCaller) {
    EXPECT_FALSE(vxd::IsWin32Caller());
    EXPECT_EQ(vxd::GetCurrentProcessHandle(), 0u);
    {
        vxd::ScopedCaller caller(1234);
        EXPECT_TRUE(vxd::IsWin32Caller());
        // The handle must differ from the plain pid, yet convert back to it, so code that mixes
        // the two up does not work by accident.
        EXPECT_NE(vxd::GetCurrentProcessHandle(), 1234u);
        EXPECT_EQ(vxd::PidFromProcessHandle(vxd::GetCurrentProcessHandle()), 1234u);
    }
    EXPECT_EQ(vxd::GetCurrentProcessHandle(), 0u);
}

TEST(VmmTrace, PrefixesFileAndLine) {
    testing::internal::CaptureStderr();
    VXD_TRACE("Packet size too large.\n");
    // Must stay directly below the trace call, as the expected line number is this one minus one.
    const int line = __LINE__ - 1;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "In VmmTest.cpp:" + std::to_string(line) + ". Packet size too large.\n");
}

}  // namespace
