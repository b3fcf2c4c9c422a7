// The fast path's marks in a conntrack table far larger than one netlink
// receive buffer holds (a dump of it takes many reads), inside a namespace
// of a test network: every stale mark goes, every other one stays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "TestNetwork.h"
#include "platform/ndis/Conntrack.h"

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
}

using namespace pavise::harness;

namespace {

constexpr unsigned kEntries = 20000;
// Bits 24 to 30 of a mark hold the generation and bit 31 the skipped flag, so the two can be
// tested and cleared apart.
constexpr std::uint32_t kGenerations = 0x7F000000, kSkipped = 0x80000000;
constexpr std::uint32_t kStale = 5u << 24, kCurrent = 6u << 24;

// Established TCP entries 10.1.x.y:1000 → 10.2.0.1:80, marked alternately
// with the stale and the current generation (and the skipped bit).
bool Fill(nfct_handle* h) {
    for (unsigned i = 0; i < kEntries; ++i) {
        nf_conntrack* ct = nfct_new();
        if (!ct) return false;
        nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
        nfct_set_attr_u32(ct, ATTR_IPV4_SRC, htonl(0x0A010000 | i));
        nfct_set_attr_u32(ct, ATTR_IPV4_DST, htonl(0x0A020001));
        nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_TCP);
        nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(1000));
        nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(80));
        // Derives the reply tuple from the original one, so the addresses and ports have to be set
        // before it.
        nfct_setobjopt(ct, NFCT_SOPT_SETUP_REPLY);
        nfct_set_attr_u8(ct, ATTR_TCP_STATE, TCP_CONNTRACK_ESTABLISHED);
        // 600 seconds outlast the 120 the child is given, so no entry expires before it is
        // counted.
        nfct_set_attr_u32(ct, ATTR_TIMEOUT, 600);
        nfct_set_attr_u32(ct, ATTR_MARK, (i % 2 ? kCurrent : kStale) | kSkipped);
        const int rc = nfct_query(h, NFCT_Q_CREATE, ct);
        nfct_destroy(ct);
        if (rc != 0) return false;
    }
    return true;
}

struct Marks {
    unsigned stale = 0, current = 0, skipped = 0;
};

std::optional<Marks> CountMarks(nfct_handle* h) {
    Marks m;
    // Captures nothing, so that it converts to the C callback the library takes; the counts travel
    // through the data pointer.
    auto visit = [](enum nf_conntrack_msg_type, nf_conntrack* ct, void* data) -> int {
        auto& marks = *static_cast<Marks*>(data);
        const std::uint32_t mark = nfct_get_attr_u32(ct, ATTR_MARK);
        marks.stale += (mark & kGenerations) == kStale;
        marks.current += (mark & kGenerations) == kCurrent;
        marks.skipped += (mark & kSkipped) != 0;
        return NFCT_CB_CONTINUE;
    };
    nfct_callback_register(h, NFCT_T_ALL, visit, &m);
    std::uint32_t family = AF_INET;
    const int rc = nfct_query(h, NFCT_Q_DUMP, &family);
    // The handle must not keep a pointer to m, which ends with this function.
    nfct_callback_unregister(h);
    if (rc != 0) return std::nullopt;
    return m;
}

TEST(Conntrack, ClearsEveryStaleMarkOfALargeTable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TestNetwork net;
    const ExecResult r = RunInNamespace(
        net.Workstation(),
        [] {
            // Codes 10 to 13 tell which step failed, 1 that the counts were wrong.
            nfct_handle* h = nfct_open(CONNTRACK, 0);
            if (!h) return 10;
            nfnl_rcvbufsiz(nfct_nfnlh(h), 8u << 20);
            if (!Fill(h)) return 11;
            try {
                ndis::Conntrack().ClearMarks(kStale, kGenerations, kGenerations);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 12;
            }
            // Of 20000 entries the 10000 stale ones must end with generation 0 and the 10000
            // current ones unchanged. Skipped must still be 20000, which shows that 0x85000000
            // became 0x80000000 and not 0.
            const auto m = CountMarks(h);
            nfct_close(h);
            if (!m) return 13;
            std::printf("stale=%u current=%u skipped=%u\n", m->stale, m->current, m->skipped);
            return m->stale == 0 && m->current == kEntries / 2 && m->skipped == kEntries ? 0 : 1;
        },
        Millis(120000));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
