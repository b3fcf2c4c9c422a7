// The chain in iptables and ip6tables that sends packets to the daemon's
// queue: its rules for a fast-path generation, written whole by
// iptables-restore (no packet ever sees it half-written), compared with the
// kernel's listing to find changes made from outside, and removed. Not
// thread-safe: NetfilterRules calls it under its chain lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndis/NetfilterOptions.h"

namespace ndis {

class NetfilterChain {
public:
    // `options` must outlive the chain.
    explicit NetfilterChain(const NetfilterOptions& options);

    static bool ValidName(const std::string& name);
    void SetQueueNumber(std::uint16_t queueNumber) { queueNumber_ = queueNumber; }

    // Both families for `generation` (0: nothing skips the queue), queueing
    // or not. Throws std::runtime_error when the IPv4 chain cannot be
    // written; a kernel without IPv6 leaves IPv6 unjudged (said on stderr).
    void Install(std::uint32_t generation, bool queueing);
    // The installed families again. Throws when one could not be written;
    // Repair then writes them whole.
    void Rewrite(std::uint32_t generation, bool queueing);
    // Writes again any family whose chain or jumps changed since it was
    // written (said once); false when that failed.
    bool Repair(std::uint32_t generation, bool queueing);
    // Nothing is written from now on: the chain is about to be removed.
    void Uninstall();
    // Removes the chain and the jumps to it; quietly does nothing when absent.
    static void Remove(const NetfilterOptions& options);

private:
    // The chain of one address family, and its rules as the kernel listed
    // them right after we last wrote them.
    struct Family {
        std::string program, restore;
        bool ipv6;
        bool installed = false;
        std::vector<std::string> written;
    };

    std::vector<std::string> Rules(bool ipv6, std::uint32_t generation, bool queueing) const;
    void Write(Family& family, std::uint32_t generation, bool queueing);
    bool Intact(const Family& family) const;

    const NetfilterOptions& options_;
    std::uint16_t queueNumber_ = 0;
    Family families_[2];
    bool repairSaid_ = false;
};

}  // namespace ndis
