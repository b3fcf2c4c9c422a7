// Identities the daemon established lately, by the socket hooks' record of
// the caller. The record names the process (pid and start time), its real
// uid and the executable it ran when it acted (device and inode), as the
// kernel saw them: an identity established for the same record moments ago
// is that program's, and a connect of a busy program need not read /proc
// again. A process that exec'd, changed its uid or is another one given the
// pid acts under another record and is established anew. Entries are kept
// for a short while only, so a path renamed under a running program is read
// again soon.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/identity/Establish.h"
#include "platform/identity/ProcessIdentity.h"
#include "platform/identity/SocketCallers.h"

namespace identity {

class RecentIdentities {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxEntries = 4096;

    explicit RecentIdentities(std::chrono::milliseconds hold = std::chrono::milliseconds(1000),
                              std::function<Clock::time_point()> now = Clock::now)
        : hold_(hold), now_(std::move(now)) {}

    // The identity established for `caller` within the hold; nullopt when none is.
    std::optional<ProcessIdentity> Find(const Caller& caller) const;
    // Establishes the caller's identity (`establish`, /proc by default) and
    // keeps it when it is still the caller; nullopt when it is not (gone, exec'd).
    std::optional<ProcessIdentity> Establish(
        const Caller& caller,
        const std::function<std::optional<ProcessIdentity>(std::uint32_t)>& establish = identity::Establish);
    std::size_t Size() const;

private:
    struct Key {
        std::uint32_t pid, uid;
        std::uint64_t startTime, device, inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Entry {
        ProcessIdentity identity;
        Clock::time_point at;
    };
    static Key KeyOf(const Caller& c) { return {c.pid, c.uid, c.startTime, c.device, c.inode}; }

    const std::chrono::milliseconds hold_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace identity
