#include "platform/ndis/NetfilterRules.h"

#include <cstdio>
#include <stdexcept>

#include "platform/ndis/Conntrack.h"

namespace ndis {

namespace {

// The generation carried in the mark bits: 1 up to the largest the mask holds, then 1 again.
std::uint32_t NextGeneration(std::uint32_t generation, std::uint32_t mask) {
    const std::uint32_t largest = mask >> __builtin_ctz(mask);
    return generation >= largest ? 1 : generation + 1;
}

}  // namespace

NetfilterRules::NetfilterRules(const NetfilterOptions& options) : options_(options), fastPath_(options.fastPath) {}

NetfilterRules::~NetfilterRules() { StopWatch(); }

bool NetfilterRules::ValidMarks() const {
    const std::uint32_t fast = options_.generationMask | options_.skippedMark | options_.wholeMark;
    return options_.rejectMark != 0 && options_.broadcastMark != 0 && __builtin_popcount(options_.broadcastMark) == 1 &&
           __builtin_popcount(options_.generationMask) >= 2 && __builtin_popcount(options_.skippedMark) == 1 &&
           __builtin_popcount(options_.wholeMark) == 1 && !(options_.generationMask & options_.skippedMark) &&
           !((options_.generationMask | options_.skippedMark) & options_.wholeMark) && !(fast & options_.rejectMark) &&
           !((fast | options_.rejectMark) & options_.broadcastMark);
}

void NetfilterRules::SetQueueing(std::function<bool()> queueing) { queueingJudge_ = std::move(queueing); }

void NetfilterRules::Install(std::uint16_t queueNumber) {
    chain_.SetQueueNumber(queueNumber);
    if (fastPath_ && !Conntrack::EnableAccounting()) {
        std::fprintf(stderr, "waldr: the fast path is off: conntrack accounting cannot be switched on\n");
        fastPath_ = false;
    }
    {
        std::lock_guard chain(chainMutex_);
        queueing_ = !queueingJudge_ || queueingJudge_();
        if (fastPath_ && ClearStaleMarks(1)) generation_ = 1;
        chain_.Install(generation_.load(), queueing_);
        chainsUp_ = true;
    }
    watchStopping_ = false;
    if (options_.chainCheck.count() > 0) watch_ = std::thread([this] { Watch(); });
}

void NetfilterRules::Leave() {
    StopWatch();
    std::lock_guard chain(chainMutex_);
    chainsUp_ = false;
}

void NetfilterRules::Remove() {
    StopWatch();
    {
        std::lock_guard chain(chainMutex_);
        chainsUp_ = false;
        chain_.Uninstall();
    }
    NetfilterChain::Remove(options_);
}

bool NetfilterRules::Check() {
    std::lock_guard chain(chainMutex_);
    return !chainsUp_ || chain_.Repair(generation_.load(), queueing_);
}

void NetfilterRules::Watch() {
    std::unique_lock lock(watchMutex_);
    while (!watchWake_.wait_for(lock, options_.chainCheck, [this] { return watchStopping_; })) {
        lock.unlock();
        Check();
        lock.lock();
    }
}

void NetfilterRules::StopWatch() {
    {
        std::lock_guard lock(watchMutex_);
        watchStopping_ = true;
    }
    watchWake_.notify_all();
    if (watch_.joinable()) watch_.join();
}

// Under chainMutex_. Marks of an earlier run (the skipped bit) once, then
// those of the generation number's last use, are cleared before the number
// goes in, so that they cannot come back to life. False when ctnetlink
// failed: no generation is used until a clear succeeds.
bool NetfilterRules::ClearStaleMarks(std::uint32_t generation) {
    const std::uint32_t m = options_.generationMask;
    try {
        Conntrack conntrack;
        if (!earlierRunsCleared_) {
            conntrack.ClearMarks(options_.skippedMark, options_.skippedMark,
                                 m | options_.skippedMark | options_.wholeMark);
            earlierRunsCleared_ = true;
        }
        conntrack.ClearMarks(generation << __builtin_ctz(m), m, m | options_.wholeMark);
    } catch (const std::exception& e) {
        if (!clearFailing_)
            std::fprintf(stderr, "waldr: the fast path is off until marks can be cleared: %s\n", e.what());
        clearFailing_ = true;
        return false;
    }
    if (clearFailing_) std::fprintf(stderr, "waldr: the fast path is on again\n");
    clearFailing_ = false;
    return true;
}

// Packets marked for the old generation meanwhile come back unmatched and
// are judged again.
void NetfilterRules::NewGeneration() {
    std::lock_guard chain(chainMutex_);
    if (!chainsUp_) return;
    queueing_ = !queueingJudge_ || queueingJudge_();
    std::uint32_t next = 0;
    if (fastPath_) {
        next = NextGeneration(generation_.load(), options_.generationMask);
        if (!ClearStaleMarks(next)) next = 0;
    }
    try {
        chain_.Rewrite(next, queueing_);
    } catch (...) {
        // The old generation's rule must not stay: the watch writes the chain anew.
        generation_.store(next, std::memory_order_release);
        throw;
    }
    generation_.store(next, std::memory_order_release);
}

std::uint32_t NetfilterRules::SkipMark(std::uint32_t mark, std::uint32_t generation, SkipSpan span) const {
    return (mark & ~(options_.generationMask | options_.wholeMark)) |
           generation << __builtin_ctz(options_.generationMask) |
           (span == SkipSpan::Connection ? options_.wholeMark : 0);
}

}  // namespace ndis
