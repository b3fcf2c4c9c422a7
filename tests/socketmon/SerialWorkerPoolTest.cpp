// The per-key serial worker pool on its own, with items that record what
// ran and block where a case needs them to.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/socketmon/SerialWorkerPool.h"

namespace {

using namespace std::chrono_literals;
using Pool = socketmon::SerialWorkerPool<int, std::string>;

// A flag to wait for, with a bound so that a fault fails the case instead of hanging it.
class Gate {
public:
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(SerialWorkerPool, RunsEachKeysItemsInOrderOneAtATime) {
    constexpr int kKeys = 4, kItems = 200;
    std::mutex mu;
    std::map<int, std::vector<std::string>> ran;
    std::atomic<int> running[kKeys] = {};
    std::atomic<bool> overlapped{false};
    std::atomic<int> done{0};
    Gate allDone;
    Pool pool(3, [&](std::string& item) {
        const int key = item[0] - 'a';
        if (running[key]++ != 0) overlapped = true;
        std::this_thread::yield();
        {
            std::lock_guard lock(mu);
            ran[key].push_back(item);
        }
        --running[key];
        if (++done == kKeys * kItems) allDone.Open();
    });
    for (int i = 0; i < kItems; ++i)
        for (int key = 0; key < kKeys; ++key)
            ASSERT_TRUE(pool.Post(key, std::string(1, char('a' + key)) + std::to_string(i)));
    ASSERT_TRUE(allDone.Wait());
    EXPECT_TRUE(pool.Stop().empty());
    EXPECT_FALSE(overlapped);
    for (int key = 0; key < kKeys; ++key) {
        ASSERT_EQ(ran[key].size(), std::size_t(kItems));
        for (int i = 0; i < kItems; ++i) EXPECT_EQ(ran[key][i], std::string(1, char('a' + key)) + std::to_string(i));
    }
}

// Each of two keys' items waits for the other's to start: they finish only
// when the pool runs them side by side.
TEST(SerialWorkerPool, RunsDifferentKeysSideBySide) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::atomic<int> met{0};
    Gate bothDone;
    Pool pool(2, [&](std::string&) {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        if (cv.wait_for(lock, 10s, [&] { return started == 2; })) ++met;
        if (met == 2) bothDone.Open();
    });
    ASSERT_TRUE(pool.Post(1, "one"));
    ASSERT_TRUE(pool.Post(2, "two"));
    ASSERT_TRUE(bothDone.Wait());
    EXPECT_EQ(met, 2);
}

// With its one thread held by a key's first item, Stop refuses new items,
// waits for that item and hands back everything that never started.
TEST(SerialWorkerPool, StopFinishesTheRunningItemAndHandsBackTheRest) {
    Gate started, release;
    std::vector<std::string> ran;
    Pool pool(1, [&](std::string& item) {
        ran.push_back(item);
        started.Open();
        release.Wait();
    });
    ASSERT_TRUE(pool.Post(1, "a1"));
    ASSERT_TRUE(started.Wait());
    ASSERT_TRUE(pool.Post(1, "a2"));
    ASSERT_TRUE(pool.Post(2, "b1"));
    ASSERT_TRUE(pool.Post(1, "a3"));
    EXPECT_EQ(pool.Pending(1), 3u);
    EXPECT_EQ(pool.Pending(2), 1u);
    EXPECT_EQ(pool.Pending(3), 0u);

    std::vector<std::string> left;
    std::thread stopper([&] { left = pool.Stop(); });
    // Items posted until Stop has begun are handed back with the rest.
    std::size_t probes = 0;
    for (std::string probe = "probe"; pool.Post(3, std::move(probe)); probe = "probe") ++probes;
    std::string refused = "refused";
    EXPECT_FALSE(pool.Post(1, std::move(refused)));
    EXPECT_EQ(refused, "refused") << "a refused item stays with the caller";
    release.Open();
    stopper.join();

    EXPECT_EQ(ran, std::vector<std::string>{"a1"});
    std::vector<std::string> keyOne, others;
    for (const auto& item : left) (item[0] == 'a' ? keyOne : others).push_back(item);
    EXPECT_EQ(keyOne, (std::vector<std::string>{"a2", "a3"}));
    ASSERT_EQ(others.size(), probes + 1);
    EXPECT_EQ(others[0], "b1");
    EXPECT_EQ(pool.Pending(1), 0u);
}

// An item that throws is lost alone: its thread and its key's later items go on.
TEST(SerialWorkerPool, AnItemThatThrowsEndsNeitherItsThreadNorItsKey) {
    std::mutex mu;
    std::vector<std::string> ran;
    Gate done;
    Pool pool(1, [&](std::string& item) {
        if (item == "throws") throw std::runtime_error("bad item");
        std::lock_guard lock(mu);
        ran.push_back(item);
        if (ran.size() == 2) done.Open();
    });
    for (const char* item : {"throws", "after"}) ASSERT_TRUE(pool.Post(1, item));
    ASSERT_TRUE(pool.Post(2, "other"));
    ASSERT_TRUE(done.Wait());
    pool.Stop();
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"after", "other"}));
}

}  // namespace
