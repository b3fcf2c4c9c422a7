// Runs work items on a bounded set of threads, one key's items one at a time
// and in the order they were posted, different keys' items side by side.
//
// Threads start on demand: a key that becomes ready starts a new thread when
// none is idle and fewer than the bound run; otherwise it waits for the next
// free one. Items may block for long (a thread parked in a question is
// simply busy), so the bound is the number of items that may block at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace socketmon {

template <class Key, class Item, class Hash = std::hash<Key>>
class SerialWorkerPool {
public:
    using RunFn = std::function<void(Item&)>;

    SerialWorkerPool(unsigned maxThreads, RunFn run) : maxThreads_(maxThreads ? maxThreads : 1), run_(std::move(run)) {}
    ~SerialWorkerPool() { Stop(); }
    SerialWorkerPool(const SerialWorkerPool&) = delete;
    SerialWorkerPool& operator=(const SerialWorkerPool&) = delete;

    // Queues `item` behind the key's earlier items. False once Stop has
    // begun; `item` is then left with the caller.
    bool Post(const Key& key, Item&& item) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return false;
            Line& line = lines_[key];
            line.items.push_back(std::move(item));
            if (line.running || line.items.size() > 1) return true;  // already on its way
            ready_.push_back(key);
            if (idle_ == 0 && threads_.size() < maxThreads_)
                threads_.emplace_back([this] { WorkerLoop(); });
            else
                wake = true;
        }
        // Outside the lock, which the woken thread would otherwise wait for first.
        if (wake) cv_.notify_one();
        return true;
    }

    // Items of the key posted and not yet finished, the running one included.
    std::size_t Pending(const Key& key) const {
        std::lock_guard lock(mu_);
        const auto it = lines_.find(key);
        return it == lines_.end() ? 0 : it->second.items.size() + (it->second.running ? 1 : 0);
    }

    // Refuses further items, lets the running ones finish, joins every
    // thread and hands back the items that never started, in posting order
    // per key.
    std::vector<Item> Stop() {
        std::vector<Item> left;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (const Key& key : ready_) TakeItems(lines_[key], left);
            ready_.clear();
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        // Keys that were running when Stop began are idle now.
        for (auto& [key, line] : lines_) TakeItems(line, left);
        lines_.clear();
        idle_ = 0;
        return left;
    }

private:
    struct Line {
        std::deque<Item> items;  // not started yet
        bool running = false;
    };

    static void TakeItems(Line& line, std::vector<Item>& out) {
        for (Item& i : line.items) out.push_back(std::move(i));
        line.items.clear();
    }

    void WorkerLoop() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            --idle_;
            if (stopping_) return;
            RunNext(lock);
        }
    }

    // Runs the first item of the first ready key; the key goes to the back
    // of the ready keys when more of its items wait, so that a busy key
    // cannot keep a thread from the others.
    void RunNext(std::unique_lock<std::mutex>& lock) {
        const Key key = ready_.front();
        ready_.pop_front();
        Line& line = lines_.find(key)->second;  // stays put: only this thread erases it
        Item item = std::move(line.items.front());
        line.items.pop_front();
        line.running = true;
        lock.unlock();
        try {
            run_(item);
        } catch (const std::exception& e) {
            // The item is lost, never the thread and the key's later items.
            std::fprintf(stderr, "waldr: a queued task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "waldr: a queued task failed\n");
        }
        lock.lock();
        line.running = false;
        if (line.items.empty())
            lines_.erase(key);
        else if (!stopping_)
            ready_.push_back(key);
    }

    const unsigned maxThreads_;
    const RunFn run_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<Key, Line, Hash> lines_;  // keys with items posted and not finished
    std::deque<Key> ready_;                      // keys with an item to start and no thread on them
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace socketmon
