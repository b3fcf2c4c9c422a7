#include "platform/socketmon/SockDiag.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <system_error>

namespace socketmon {
namespace {

struct DumpContext {
    std::uint8_t protocol;
    std::vector<SocketEntry>* out;
};

int OnMessage(const nlmsghdr* nlh, void* data) {
    auto* ctx = static_cast<DumpContext*>(data);
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(inet_diag_msg))) return MNL_CB_OK;
    const auto* msg = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
    if (msg->idiag_family != AF_INET) return MNL_CB_OK;
    SocketEntry e;
    e.protocol = ctx->protocol;
    e.state = msg->idiag_state;
    e.localAddr = msg->id.idiag_src[0];
    e.localPort = ntohs(msg->id.idiag_sport);
    e.remoteAddr = msg->id.idiag_dst[0];
    e.remotePort = ntohs(msg->id.idiag_dport);
    e.inode = msg->idiag_inode;
    e.uid = msg->idiag_uid;
    ctx->out->push_back(e);
    return MNL_CB_OK;
}

}  // namespace

SockDiag::SockDiag() {
    nl_ = mnl_socket_open(NETLINK_SOCK_DIAG);
    if (!nl_) throw std::system_error(errno, std::generic_category(), "cannot open the socket-diagnostics netlink socket");
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int err = errno;
        mnl_socket_close(nl_);
        throw std::system_error(err, std::generic_category(), "cannot bind the socket-diagnostics netlink socket");
    }
    portId_ = mnl_socket_get_portid(nl_);
}

SockDiag::~SockDiag() { mnl_socket_close(nl_); }

std::vector<SocketEntry> SockDiag::Dump(std::uint8_t protocol, std::uint32_t stateMask) {
    inet_diag_req_v2 req{};
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = protocol;
    req.idiag_states = stateMask;
    return Query(&req, sizeof req, true);
}

std::optional<SocketEntry> SockDiag::Lookup(std::uint8_t protocol, std::uint32_t localAddr, std::uint16_t localPort,
                                            std::uint32_t remoteAddr, std::uint16_t remotePort) {
    inet_diag_req_v2 req{};
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = protocol;
    req.idiag_states = ~0u;
    // The kernel reads a TCP look-up from the socket's side and a UDP look-up
    // from the side of a packet arriving at it.
    const bool fromPacket = protocol == IPPROTO_UDP;
    req.id.idiag_src[0] = fromPacket ? remoteAddr : localAddr;
    req.id.idiag_sport = htons(fromPacket ? remotePort : localPort);
    req.id.idiag_dst[0] = fromPacket ? localAddr : remoteAddr;
    req.id.idiag_dport = htons(fromPacket ? localPort : remotePort);
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto found = Query(&req, sizeof req, false);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::vector<SocketEntry> SockDiag::Query(const void* request, std::size_t size, bool dump) {
    std::vector<SocketEntry> out;
    const auto protocol = static_cast<const inet_diag_req_v2*>(request)->sdiag_protocol;
    std::lock_guard lock(mutex_);
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    nlh->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    nlh->nlmsg_seq = ++sequence_;
    std::memcpy(mnl_nlmsg_put_extra_header(nlh, size), request, size);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
        throw std::system_error(errno, std::generic_category(), "socket-diagnostics request failed");
    DumpContext ctx{protocol, &out};
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "socket-diagnostics reply failed");
        const int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), sequence_, portId_, OnMessage, &ctx);
        if (rc == MNL_CB_STOP) break;
        if (rc == MNL_CB_ERROR) {
            // An exact look-up of a socket that does not exist answers ENOENT.
            if (errno == ENOENT) break;
            throw std::system_error(errno, std::generic_category(), "socket-diagnostics reply failed");
        }
        if (!dump) break;  // a look-up answers with a single message and no done marker
    }
    return out;
}

}  // namespace socketmon
