/*
 * Asks the kernel over sock_diag netlink which sockets exist, looks one up by its two ends, or
 * destroys one. Dump and Lookup build a request for Query, which sends it and has OnMessage turn
 * each reply into a SocketEntry; Destroy runs its own exchange because it awaits only an
 * acknowledgement. They share one netlink socket and one sequence counter, and mutex_ is held from
 * sending to the last reply so that threads cannot take each other's answers. Entries hold IPv4
 * addresses in mapped form and ports in host order, converted on the way in and out.
 */
#include "platform/socketmon/SockDiag.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/mptcp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/ByteOrder.h"

#include "platform/identity/SocketCallers.h"

namespace socketmon {
namespace {

// The protocol travels along because inet_diag_msg does not carry one.
struct DumpContext {
    std::uint8_t protocol;
    std::vector<SocketEntry>* out;
};

// For IPv4 only the first word holds the address.
Address FromDiag(const __be32 words[4], bool ipv6) {
    if (!ipv6) return MappedAddress(words[0]);
    Address a;
    std::memcpy(a.data(), words, a.size());
    return a;
}

// For IPv4 only the first word is written, so the caller must have zeroed the rest. An address
// that is not mapped would go out as 0 under AF_INET, hence Lookup's check before it tries that
// family.
void ToDiag(const Address& a, int family, __be32 words[4]) {
    if (family == AF_INET)
        words[0] = Ipv4Of(a);
    else
        std::memcpy(words, a.data(), a.size());
}

// INET_DIAG_ULP_INFO of an MPTCP subflow: whether it joined an MPTCP
// connection (the first subflow is MP_CAPABLE instead).
struct UlpInfo {
    // The name and the join flag come in separate attributes. Both are gathered here and judged
    // together once parsing ends, so their order does not matter.
    bool mptcp = false, join = false;
};

// Either join flag, local or remote, marks a further subflow. Attributes of another type or an
// unexpected size are passed over, and MNL_CB_OK lets the parse go on.
int OnSubflowInfo(const nlattr* attr, void* data) {
    if (mnl_attr_get_type(attr) == MPTCP_SUBFLOW_ATTR_FLAGS && mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
        static_cast<UlpInfo*>(data)->join =
            (mnl_attr_get_u32(attr) & (MPTCP_SUBFLOW_FLAG_JOIN_LOC | MPTCP_SUBFLOW_FLAG_JOIN_REM)) != 0;
    return MNL_CB_OK;
}

int OnUlpInfo(const nlattr* attr, void* data) {
    auto* info = static_cast<UlpInfo*>(data);
    if (mnl_attr_get_type(attr) == INET_ULP_INFO_NAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
        info->mptcp = std::strcmp(mnl_attr_get_str(attr), "mptcp") == 0;
    if (mnl_attr_get_type(attr) == INET_ULP_INFO_MPTCP && mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0)
        mnl_attr_parse_nested(attr, OnSubflowInfo, info);
    return MNL_CB_OK;
}

int OnDiagAttribute(const nlattr* attr, void* data) {
    if (mnl_attr_get_type(attr) == INET_DIAG_ULP_INFO && mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0) {
        UlpInfo info;
        mnl_attr_parse_nested(attr, OnUlpInfo, &info);
        // Set only after the nested parse has finished, when both the ULP's name and the join flag
        // are known.
        static_cast<SocketEntry*>(data)->mptcpJoin = info.mptcp && info.join;
    }
    return MNL_CB_OK;
}

int OnMessage(const nlmsghdr* nlh, void* data) {
    auto* ctx = static_cast<DumpContext*>(data);
    // A message too short for the fixed part is skipped before any of its fields are read.
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(inet_diag_msg))) return MNL_CB_OK;
    const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
    if (msg->idiag_family != AF_INET && msg->idiag_family != AF_INET6) return MNL_CB_OK;
    SocketEntry e;
    e.protocol = ctx->protocol;
    e.state = msg->idiag_state;
    e.ipv6 = msg->idiag_family == AF_INET6;
    e.local = FromDiag(msg->id.idiag_src, e.ipv6);
    e.remote = FromDiag(msg->id.idiag_dst, e.ipv6);
    e.localAddr = Ipv4Of(e.local);
    e.localPort = ntohs(msg->id.idiag_sport);
    e.remoteAddr = Ipv4Of(e.remote);
    e.remotePort = ntohs(msg->id.idiag_dport);
    e.inode = msg->idiag_inode;
    e.uid = msg->idiag_uid;
    e.cookie = identity::DiagCookie(msg->id.idiag_cookie[0], msg->id.idiag_cookie[1]);
    // The attributes follow the fixed part; OnDiagAttribute fills in mptcpJoin before the entry is
    // copied out.
    mnl_attr_parse(nlh, sizeof(inet_diag_msg), OnDiagAttribute, &e);
    ctx->out->push_back(e);
    return MNL_CB_OK;
}

}  // namespace

Address MappedAddress(std::uint32_t ipv4NetworkOrder) { return byteorder::MappedIpv4(ipv4NetworkOrder); }

bool IsMapped(const Address& a) {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.data(), prefix, sizeof prefix) == 0;
}

std::uint32_t Ipv4Of(const Address& a) {
    std::uint32_t v = 0;
    if (IsMapped(a)) std::memcpy(&v, a.data() + 12, 4);
    return v;
}

SockDiag::SockDiag() {
    nl_ = mnl_socket_open(NETLINK_SOCK_DIAG);
    if (!nl_)
        throw std::system_error(errno, std::generic_category(), "cannot open the socket-diagnostics netlink socket");
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        // Saved first, since closing may change errno. The socket must be closed here because the
        // destructor does not run when the constructor throws.
        const int err = errno;
        mnl_socket_close(nl_);
        throw std::system_error(err, std::generic_category(), "cannot bind the socket-diagnostics netlink socket");
    }
    // mnl_cb_run checks replies against this port id, which the kernel chose at the bind.
    portId_ = mnl_socket_get_portid(nl_);
}

SockDiag::~SockDiag() { mnl_socket_close(nl_); }

std::vector<SocketEntry> SockDiag::Dump(std::uint8_t protocol, std::uint32_t stateMask) {
    // The kernel walks its whole established-socket hash for every TCP dump,
    // however few sockets there are (≈ 1.5 ms for 256 Ki buckets). The older
    // request form dumps both families in that one walk; a per-family dump
    // would walk it twice.
    if (protocol == IPPROTO_TCP && olderForm_) {
        inet_diag_req req{};
        req.idiag_family = AF_INET;
        // One bit per TCP state, at the state's number: listening sockets (state 10) are 1 << 10,
        // or 0x400.
        req.idiag_states = stateMask;
        // Only nullopt leads to the newer form; an empty list is a full answer and is returned as
        // it is.
        if (auto all = Query(TCPDIAG_GETSOCK, &req, sizeof req, protocol, true)) return std::move(*all);
        olderForm_ = false;  // the kernel does not know it; not asked again
    }
    std::vector<SocketEntry> all;
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 req{};
        req.sdiag_family = static_cast<std::uint8_t>(family);
        req.sdiag_protocol = protocol;
        req.idiag_states = stateMask;
        // Query returns nullopt only for the older request type, so here value_or merely unwraps
        // the list.
        auto some = Query(SOCK_DIAG_BY_FAMILY, &req, sizeof req, protocol, true).value_or(std::vector<SocketEntry>{});
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

std::optional<SocketEntry> SockDiag::Lookup(std::uint8_t protocol, std::uint32_t localAddr, std::uint16_t localPort,
                                            std::uint32_t remoteAddr, std::uint16_t remotePort) {
    return Lookup(protocol, MappedAddress(localAddr), localPort, MappedAddress(remoteAddr), remotePort);
}

std::optional<SocketEntry> SockDiag::Lookup(std::uint8_t protocol, const Address& local, std::uint16_t localPort,
                                            const Address& remote, std::uint16_t remotePort, std::uint32_t ifindex,
                                            bool subflowInfo) {
    // Both ends must be mapped to be put as IPv4. A miss goes on to IPv6, as an IPv6 socket can
    // carry IPv4 traffic under mapped addresses.
    if (IsMapped(local) && IsMapped(remote)) {
        if (auto found = LookupIn(AF_INET, protocol, local, localPort, remote, remotePort, ifindex, subflowInfo))
            return found;
    }
    return LookupIn(AF_INET6, protocol, local, localPort, remote, remotePort, ifindex, subflowInfo);
}

std::optional<SocketEntry> SockDiag::LookupIn(int family, std::uint8_t protocol, const Address& localAddr,
                                              std::uint16_t localPort, const Address& remoteAddr,
                                              std::uint16_t remotePort, std::uint32_t ifindex, bool subflowInfo) {
    inet_diag_req_v2 req{};
    req.sdiag_family = static_cast<std::uint8_t>(family);
    req.sdiag_protocol = protocol;
    // Every state is accepted, so the look-up does not depend on how far a connection has come.
    req.idiag_states = ~0u;
    // The kernel reads a TCP look-up from the socket's side and a UDP (and
    // UDP-Lite) look-up from the side of a packet arriving at it.
    const bool fromPacket = protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE;
    ToDiag(fromPacket ? remoteAddr : localAddr, family, req.id.idiag_src);
    // For local port 5353 and remote port 40000, a UDP request has source 40000 and destination
    // 5353, a TCP one the reverse.
    req.id.idiag_sport = htons(fromPacket ? remotePort : localPort);
    ToDiag(fromPacket ? localAddr : remoteAddr, family, req.id.idiag_dst);
    req.id.idiag_dport = htons(fromPacket ? localPort : remotePort);
    req.id.idiag_if = ifindex;
    // The cookie is not known yet; this value in both words tells the kernel to match by the ends
    // alone.
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // A TCP socket's ULP info (comes with INET_DIAG_INFO) tells an MPTCP subflow.
    if (subflowInfo && protocol == IPPROTO_TCP) req.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    auto found = Query(SOCK_DIAG_BY_FAMILY, &req, sizeof req, protocol, false);
    // Query reports a socket that does not exist as an empty list, not as an error.
    if (!found || found->empty()) return std::nullopt;
    return found->front();
}

// True only when the kernel acknowledged the request; a refusal, a socket already gone and a
// failed exchange all give false. Unlike Query, this does not throw on netlink errors.
bool SockDiag::Destroy(const SocketEntry& entry) {
    inet_diag_req_v2 req{};
    const int family = entry.ipv6 ? AF_INET6 : AF_INET;
    req.sdiag_family = static_cast<std::uint8_t>(family);
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    ToDiag(entry.local, family, req.id.idiag_src);
    req.id.idiag_sport = htons(entry.localPort);
    ToDiag(entry.remote, family, req.id.idiag_dst);
    req.id.idiag_dport = htons(entry.remotePort);
    // The cookie is split low half first: 0x0000000200000001 goes out as 1 and 2. The kernel
    // compares it with the socket's own, so a newer socket on the same ends is not destroyed in
    // its place.
    req.id.idiag_cookie[0] = std::uint32_t(entry.cookie);
    req.id.idiag_cookie[1] = std::uint32_t(entry.cookie >> 32);
    std::lock_guard lock(mutex_);
    alignas(nlmsghdr) char buf[8192];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = SOCK_DESTROY;
    // Without NLM_F_ACK the kernel would stay silent on success and the receive below would block.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = ++sequence_;
    std::memcpy(mnl_nlmsg_put_extra_header(nlh, sizeof req), &req, sizeof req);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return false;
    const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
    if (n < 0) return false;
    // An acknowledgement is an error message with code 0, which libmnl reports as a stop; any
    // other code becomes MNL_CB_ERROR.
    return mnl_cb_run(buf, static_cast<std::size_t>(n), sequence_, portId_, nullptr, nullptr) != MNL_CB_ERROR;
}

// Has three outcomes: a list, empty when nothing matched; nullopt when the kernel lacks the older
// request form; an exception for any other failure.
std::optional<std::vector<SocketEntry>> SockDiag::Query(std::uint16_t type, const void* request, std::size_t size,
                                                        std::uint8_t protocol, bool dump) {
    std::vector<SocketEntry> out;
    std::lock_guard lock(mutex_);
    // libmnl's buffer size is the page size capped at 8 KiB, a run-time value;
    // the cap holds every reply the kernel sends.
    alignas(nlmsghdr) char buf[8192];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    // The replies repeat this number and mnl_cb_run checks it. It stays valid through the loop
    // because the lock is still held.
    nlh->nlmsg_seq = ++sequence_;
    std::memcpy(mnl_nlmsg_put_extra_header(nlh, size), request, size);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
        throw std::system_error(errno, std::generic_category(), "socket-diagnostics request failed");
    DumpContext ctx{protocol, &out};
    // A dump can span many datagrams, each with several messages, so reading goes on until the
    // done marker yields MNL_CB_STOP.
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "socket-diagnostics reply failed");
        const int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), sequence_, portId_, OnMessage, &ctx);
        if (rc == MNL_CB_STOP) break;
        if (rc == MNL_CB_ERROR) {
            // An exact look-up of a socket that does not exist answers ENOENT.
            if (errno == ENOENT) break;
            // A kernel without the older request form.
            if (type != SOCK_DIAG_BY_FAMILY && (errno == EOPNOTSUPP || errno == EINVAL)) return std::nullopt;
            throw std::system_error(errno, std::generic_category(), "socket-diagnostics reply failed");
        }
        if (!dump) break;  // a look-up answers with a single message and no done marker
    }
    return out;
}

}  // namespace socketmon
