// Real loopback sockets of this process for the socket-monitor tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>

namespace sockettest {

inline std::uint32_t LoopbackAddr() { return htonl(INADDR_LOOPBACK); }

// A descriptor closed when it goes out of scope, or earlier by Close.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Whether this kernel makes sockets of `protocol` (UDP-Lite, SCTP and DCCP
// are modules a kernel may be built without).
inline bool KernelHas(int family, int type, int protocol) {
    const int fd = ::socket(family, type, protocol);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

inline sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = LoopbackAddr();
    return a;
}

inline bool Bind(int fd, std::uint16_t port) {
    auto a = Loopback(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline std::uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline std::uint32_t Inode(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return static_cast<std::uint32_t>(st.st_ino);
}

// A listener and a client connected to it over loopback.
struct TcpPair {
    Fd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    Fd client{::socket(AF_INET, SOCK_STREAM, 0)};
    std::uint16_t serverPort = 0, clientPort = 0;
    TcpPair() {
        EXPECT_TRUE(Bind(listener.fd, 0));
        EXPECT_EQ(::listen(listener.fd, 4), 0);
        serverPort = LocalPort(listener.fd);
        auto s = Loopback(serverPort);
        EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
        clientPort = LocalPort(client.fd);
    }
};

}  // namespace sockettest
