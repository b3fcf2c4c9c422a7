/*
 * Talks to the kernel's connection table over a ctnetlink handle, to clear mark bits on many
 * connections and to read the byte and packet counts of one. TupleOf turns a kernel entry into a
 * ConntrackTuple, and CtFor builds a request object from one. Both operations go through Query,
 * which registers a visitor on the handle for the length of one query. Clearing takes two passes:
 * a filtered dump that collects prepared updates, then the updates themselves. The queries of an
 * object share its one handle, so they have to run one after another.
 */
#include "platform/ndis/Conntrack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
}

namespace ndis {

namespace {

constexpr unsigned kReceiveBuffer = 4u << 20;
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

struct CtDeleter {
    void operator()(nf_conntrack* ct) const { nfct_destroy(ct); }
};
using CtPtr = std::unique_ptr<nf_conntrack, CtDeleter>;

CtPtr NewCt() {
    CtPtr ct(nfct_new());
    if (!ct) throw std::bad_alloc();
    return ct;
}

void ReadAddress(const nf_conntrack* ct, bool ipv4, nf_conntrack_attr v4, nf_conntrack_attr v6,
                 std::array<std::uint8_t, 16>& out) {
    if (ipv4) {
        std::memcpy(out.data(), kMappedPrefix, 12);
        // The attribute is in network order already, so its bytes are copied as they lie in
        // memory, without a swap.
        const std::uint32_t a = nfct_get_attr_u32(ct, v4);
        std::memcpy(out.data() + 12, &a, 4);
    } else {
        std::memcpy(out.data(), nfct_get_attr(ct, v6), 16);
    }
}

ConntrackTuple TupleOf(const nf_conntrack* ct) {
    ConntrackTuple t;
    const bool ipv4 = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO) == AF_INET;
    t.protocol = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
    ReadAddress(ct, ipv4, ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV6_SRC, t.source);
    ReadAddress(ct, ipv4, ATTR_ORIG_IPV4_DST, ATTR_ORIG_IPV6_DST, t.destination);
    t.sourcePort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
    t.destinationPort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    return t;
}

// An entry that carries no counters yields zeros: the library returns 0 for a 64-bit attribute
// that is not set.
ConntrackCounts CountsIn(const nf_conntrack* ct) {
    return {nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_BYTES), nfct_get_attr_u64(ct, ATTR_ORIG_COUNTER_PACKETS),
            nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_BYTES), nfct_get_attr_u64(ct, ATTR_REPL_COUNTER_PACKETS)};
}

// The reverse of TupleOf. The source alone decides the family, so both addresses must be of the
// same one. Only the original tuple is set; the caller adds what it wants changed.
CtPtr CtFor(const ConntrackTuple& t) {
    CtPtr ct = NewCt();
    const bool ipv4 = std::memcmp(t.source.data(), kMappedPrefix, 12) == 0;
    nfct_set_attr_u8(ct.get(), ATTR_ORIG_L3PROTO, ipv4 ? AF_INET : AF_INET6);
    if (ipv4) {
        std::uint32_t source, destination;
        std::memcpy(&source, t.source.data() + 12, 4);
        std::memcpy(&destination, t.destination.data() + 12, 4);
        nfct_set_attr_u32(ct.get(), ATTR_ORIG_IPV4_SRC, source);
        nfct_set_attr_u32(ct.get(), ATTR_ORIG_IPV4_DST, destination);
    } else {
        nfct_set_attr(ct.get(), ATTR_ORIG_IPV6_SRC, t.source.data());
        nfct_set_attr(ct.get(), ATTR_ORIG_IPV6_DST, t.destination.data());
    }
    nfct_set_attr_u8(ct.get(), ATTR_ORIG_L4PROTO, t.protocol);
    nfct_set_attr_u16(ct.get(), ATTR_ORIG_PORT_SRC, htons(t.sourcePort));
    nfct_set_attr_u16(ct.get(), ATTR_ORIG_PORT_DST, htons(t.destinationPort));
    return ct;
}

// Runs one query, handing every conntrack entry it answers with to `visit`.
template <typename Visit>
int Query(nfct_handle* handle, nf_conntrack_query query, const void* data, Visit visit) {
    // Captures nothing, so it converts to the plain function pointer the C library takes; the
    // visitor travels as the user data pointer.
    auto callback = [](enum nf_conntrack_msg_type, nf_conntrack* ct, void* self) -> int {
        (*static_cast<Visit*>(self))(ct);
        // With this result the library frees the entry after the callback, so a visitor must copy
        // what it needs and never keep `ct`.
        return NFCT_CB_CONTINUE;
    };
    nfct_callback_register(handle, NFCT_T_ALL, callback, &visit);
    const int rc = nfct_query(handle, query, data);
    // The handle holds a pointer to `visit`, which dies when this function returns.
    nfct_callback_unregister(handle);
    return rc;
}

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("conntrack: ") + what + ": " + std::strerror(errno));
}

template <typename Visit>
void DumpMarked(nfct_handle* handle, std::uint32_t value, std::uint32_t mask, Visit visit) {
    std::unique_ptr<nfct_filter_dump, decltype(&nfct_filter_dump_destroy)> filter(nfct_filter_dump_create(),
                                                                                  &nfct_filter_dump_destroy);
    if (!filter) throw std::bad_alloc();
    // Matches when (mark & mask) == value: with value 0x10 and mask 0xF0, mark 0x13 matches and
    // 0x23 does not.
    const nfct_filter_dump_mark mark{value, mask};
    nfct_filter_dump_set_attr(filter.get(), NFCT_FILTER_DUMP_MARK, &mark);
    if (Query(handle, NFCT_Q_DUMP_FILTER, filter.get(), visit) == -1) Fail("the dump of marked connections failed");
}

}  // namespace

// Zero subscriptions: the handle joins no event group and receives only the answers to its own
// queries.
Conntrack::Conntrack() : handle_(nfct_open(CONNTRACK, 0)) {
    if (!handle_) Fail("cannot open ctnetlink");
    // A dump is read as the kernel writes it; room for many messages at a
    // time keeps a large table's dump from overrunning the socket.
    nfnl_rcvbufsiz(nfct_nfnlh(handle_), kReceiveBuffer);
}

Conntrack::~Conntrack() { nfct_close(handle_); }

bool Conntrack::EnableAccounting() {
    const int fd = ::open("/proc/sys/net/netfilter/nf_conntrack_acct", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "1\n", 2) == 2;
    ::close(fd);
    return written;
}

void Conntrack::ClearMarks(std::uint32_t value, std::uint32_t mask, std::uint32_t clear) {
    // Updated after the dump: a handle answers one query at a time.
    std::vector<CtPtr> stale;
    DumpMarked(handle_, value, mask, [&](nf_conntrack* ct) {
        CtPtr update = CtFor(TupleOf(ct));
        // Computed from the mark seen in the dump, keeping the other bits: mark 0x13 with clear
        // 0x10 becomes 0x03.
        nfct_set_attr_u32(update.get(), ATTR_MARK, nfct_get_attr_u32(ct, ATTR_MARK) & ~clear);
        stale.push_back(std::move(update));
    });
    // A connection that ended meanwhile has nothing left to clear; any other
    // failure leaves a mark that could come back to life.
    for (const CtPtr& ct : stale)
        if (nfct_query(handle_, NFCT_Q_UPDATE, ct.get()) == -1 && errno != ENOENT) Fail("a mark could not be cleared");
}

std::optional<ConntrackCounts> Conntrack::CountsOf(const ConntrackTuple& tuple) {
    std::optional<ConntrackCounts> counts;
    CtPtr ct = CtFor(tuple);
    // The visitor runs only when an entry comes back, so `counts` stays empty otherwise.
    Query(handle_, NFCT_Q_GET, ct.get(), [&](nf_conntrack* found) { counts = CountsIn(found); });
    return counts;
}

}  // namespace ndis
