/*
 * Caches established identities under the caller's full record, guarded by one mutex. Establish
 * tries Find first, calls the supplied function on a miss and stores a result that still matches
 * the caller. Age is judged on reading, so stale entries may remain until the table fills.
 */
#include "platform/identity/RecentIdentities.h"

namespace identity {

std::size_t RecentIdentities::KeyHash::operator()(const Key& k) const noexcept {
    std::uint64_t h = k.startTime * 0x9E3779B97F4A7C15ull;
    for (const std::uint64_t v : {std::uint64_t(k.pid) << 32 | k.uid, k.device, k.inode})
        h = (h ^ v) * 0x100000001B3ull;
    return static_cast<std::size_t>(h ^ h >> 29);
}

std::optional<ProcessIdentity> RecentIdentities::Find(const Caller& caller) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(KeyOf(caller));
    if (it == entries_.end() || now_() - it->second.at >= hold_) return std::nullopt;
    return it->second.identity;
}

std::optional<ProcessIdentity> RecentIdentities::Establish(
    const Caller& caller, const std::function<std::optional<ProcessIdentity>(std::uint32_t)>& establish) {
    if (auto known = Find(caller)) return known;
    // Runs without the lock, so slow reads do not block others; two threads may both establish the
    // same caller, and the later store wins.
    auto now = establish(caller.pid);
    // A failure or mismatch is not stored, so the next call tries again.
    if (!now || !IsCaller(*now, caller)) return std::nullopt;
    std::lock_guard lock(mu_);
    // Past the bound the expired go; should none have, every entry does.
    if (entries_.size() >= kMaxEntries) {
        const auto cutoff = now_() - hold_;
        std::erase_if(entries_, [&](const auto& e) { return e.second.at < cutoff; });
        if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    entries_[KeyOf(caller)] = Entry{*now, now_()};
    return now;
}

std::size_t RecentIdentities::Size() const {
    std::lock_guard lock(mu_);
    // Counts expired entries too.
    return entries_.size();
}

}  // namespace identity
