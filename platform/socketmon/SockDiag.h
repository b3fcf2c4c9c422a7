// Queries the kernel's table of local TCP, UDP and UDP-Lite sockets over NETLINK_SOCK_DIAG.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

struct mnl_socket;

namespace socketmon {

// An IPv6 address in network order; an IPv4 address as ::ffff:a.b.c.d.
using Address = std::array<std::uint8_t, 16>;
Address MappedAddress(std::uint32_t ipv4NetworkOrder);
bool IsMapped(const Address& a);
// The IPv4 address of a mapped address (network order); 0 for any other.
std::uint32_t Ipv4Of(const Address& a);

// One socket as the kernel reports it. Addresses are in network order, ports
// in host order, as seen from the socket (local = its own end).
struct SocketEntry {
    std::uint8_t protocol = 0;    // 6 TCP, 17 UDP, 136 UDP-Lite
    std::uint8_t state = 0;       // kernel TCP state (TCP_LISTEN, TCP_SYN_SENT, ...; UDP: TCP_CLOSE/ESTABLISHED)
    bool ipv6 = false;            // an AF_INET6 socket (which may also carry IPv4)
    std::uint32_t localAddr = 0;  // IPv4 (or mapped) address; 0 for any other
    std::uint16_t localPort = 0;
    std::uint32_t remoteAddr = 0;
    std::uint16_t remotePort = 0;
    Address local{}, remote{};  // the full addresses
    std::uint32_t inode = 0;
    std::uint32_t uid = 0;
    std::uint64_t cookie = 0;  // the socket's cookie (SO_COOKIE), which the socket hooks key by
    // A further subflow an MPTCP socket opens (MP_JOIN), to an address and
    // port of its own; sock_diag lists it under the MPTCP socket's inode.
    // Told by exact TCP look-ups that ask for it only.
    bool mptcpJoin = false;
};

class SockDiag {
public:
    // Throws std::system_error when the netlink socket cannot be opened.
    SockDiag();
    ~SockDiag();
    SockDiag(const SockDiag&) = delete;
    SockDiag& operator=(const SockDiag&) = delete;

    // Every IPv4 and IPv6 socket of `protocol` whose state bit (1 << state) is in `stateMask`.
    std::vector<SocketEntry> Dump(std::uint8_t protocol, std::uint32_t stateMask = ~0u);
    // The socket a packet of this 4-tuple belongs to (exact look-up, no dump).
    std::optional<SocketEntry> Lookup(std::uint8_t protocol, std::uint32_t localAddr, std::uint16_t localPort,
                                      std::uint32_t remoteAddr, std::uint16_t remotePort);
    // The same for full addresses: an IPv4 packet's socket may also be an
    // IPv6 socket open to IPv4 (bound to ::). A packet's interface finds
    // sockets bound to that device too (0: only those bound to none).
    // `subflowInfo`: tell an MPTCP socket's joined subflow (the kernel then
    // adds the TCP info it comes with: only where a connect is judged).
    std::optional<SocketEntry> Lookup(std::uint8_t protocol, const Address& local, std::uint16_t localPort,
                                      const Address& remote, std::uint16_t remotePort, std::uint32_t ifindex = 0,
                                      bool subflowInfo = false);

    // Ends the TCP socket `entry` names (its 4-tuple and cookie) as the kernel
    // aborts a connection: a reset to the peer, ECONNABORTED to the program.
    // False with errno when the kernel refused (gone meanwhile: ENOENT).
    bool Destroy(const SocketEntry& entry);

private:
    // nullopt when the kernel does not know a request of `type` other than SOCK_DIAG_BY_FAMILY.
    std::optional<std::vector<SocketEntry>> Query(std::uint16_t type, const void* request, std::size_t size,
                                                  std::uint8_t protocol, bool dump);
    std::optional<SocketEntry> LookupIn(int family, std::uint8_t protocol, const Address& local,
                                        std::uint16_t localPort, const Address& remote, std::uint16_t remotePort,
                                        std::uint32_t ifindex, bool subflowInfo);

    std::mutex mutex_;  // one request in flight on the socket at a time
    mnl_socket* nl_ = nullptr;
    unsigned portId_ = 0;
    unsigned sequence_ = 0;
    std::atomic<bool> olderForm_{true};  // the kernel answers TCPDIAG_GETSOCK
};

}  // namespace socketmon
