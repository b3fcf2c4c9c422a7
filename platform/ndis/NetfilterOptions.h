// What the netfilter adapter and its chain are given: the chain's name and
// programs, the queue's sizes, the mark bits, what a crash lets pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ndis {

struct NetfilterOptions {
    std::string chain = "WALDR";
    std::string iptables = "iptables";
    std::string ip6tables = "ip6tables";
    // Bytes of each packet copied to us and framed for the NDIS chain. The
    // matcher reads only the IP and transport headers (at most 60 + 60 bytes,
    // behind IPv6 extension headers up to a segment-routing header of 16
    // segments; a packet whose transport header lies further in is dropped);
    // copying whole 64 KiB segments would cost most of the throughput.
    std::uint32_t copyRange = 512;
    // Room for every packet held behind an unanswered question (a bounded
    // number per socket, SocketMonitor) with most of the queue left for the
    // traffic being judged meanwhile; what does not fit is dropped.
    std::uint32_t queueMaxLength = 16384;
    std::uint32_t receiveBuffer = 8u << 20;
    // Once packets come closer together than this, the reader keeps polling
    // the queue until none has come for this long before it sleeps: waking a
    // sleeping thread costs more than the packets of a busy flow are apart.
    // 0 always sleeps at once.
    std::chrono::microseconds busyPoll{50};
    // Mark bit that sends a re-queued packet to the reject rule.
    std::uint32_t rejectMark = 0x00570000;
    // Marked connections skip the queue (the fast path, NetfilterAdapter.h).
    bool fastPath = true;
    // Bits of the packet mark and the connmark that carry the generation,
    // and the connmark bit that stays on every connection once marked, by
    // which the next start finds and clears what an earlier run marked.
    // Apart from the reject mark.
    std::uint32_t generationMask = 0x7F000000;
    std::uint32_t skippedMark = 0x80000000;
    // Connmark bit of a connection whose end may skip the queue too.
    std::uint32_t wholeMark = 0x00800000;
    std::string iptablesRestore = "iptables-restore";
    std::string ip6tablesRestore = "ip6tables-restore";
    // What the chain does while no daemon reads the queue (a crash, before
    // the next start takes it over): open lets the queued packets pass
    // (--queue-bypass), closed drops them. A clean stop removes the chain either way.
    bool failOpen = true;
    // Packet mark bit the chain sets on packets the kernel routes as
    // broadcasts, apart from every other mark; cleared again at the verdict.
    std::uint32_t broadcastMark = 0x00080000;
    // How often the chain and its jumps are checked; 0 never.
    std::chrono::milliseconds chainCheck{1000};
};

}  // namespace ndis
