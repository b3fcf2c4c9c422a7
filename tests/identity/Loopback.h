// Loopback sockets of either family for the identity tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>

namespace identitytest {

// The storage has room for either family; length says how much of it is in use and is passed along
// with get() to the socket calls.
struct Endpoint {
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Takes the port in host order. Any family other than AF_INET is treated as IPv6.
inline Endpoint LoopbackEndpoint(int family, std::uint16_t port) {
    Endpoint e;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&e.storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        e.length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        e.length = sizeof *a;
    }
    return e;
}

// The loopback address's bytes in network order.
inline std::span<const std::uint8_t> LoopbackAddress(int family) {
    static const std::uint8_t v4[4] = {127, 0, 0, 1};
    return family == AF_INET ? std::span<const std::uint8_t>(v4)
                             : std::span<const std::uint8_t>(in6addr_loopback.s6_addr);
}

inline std::uint16_t PortOf(int fd) {
    Endpoint e;
    // getsockname reads the length as the room available and writes back the size used, so it
    // starts at the full storage.
    e.length = sizeof e.storage;
    ::getsockname(fd, e.get(), &e.length);
    return ntohs(e.storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&e.storage)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&e.storage)->sin6_port);
}

// A socket of `type` bound to a free loopback port; -1 when the family has no loopback here.
inline int BoundSocket(int family, int type) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which PortOf can then read back.
    Endpoint any = LoopbackEndpoint(family, 0);
    if (fd < 0 || ::bind(fd, any.get(), any.length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // A listening stream socket completes connections in its backlog, so a test can connect before
    // anything calls accept.
    if (type == SOCK_STREAM) ::listen(fd, 16);
    return fd;
}

// The cookie is the kernel's own number for the socket and, unlike a descriptor, is not handed to
// a later one. It stays 0 if the query fails.
inline std::uint64_t CookieOf(int fd) {
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length);
    return cookie;
}

}  // namespace identitytest
