// Sends one TCP segment with chosen flags to [ADDR]:PORT over IPv6 from a raw
// socket, as a hostile peer crafts it, and reports what comes back.
//
//   tcp_flags_probe ADDR6 PORT FLAGS [--ecn]   FLAGS: the six flag bits, e.g. 0x0A
//
// Exit 0: SYN+ACK (a connection was opened for it), 1: reset, 2: no answer in 1.5 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tcp_flags_probe ADDR6 PORT FLAGS [--ecn]\n");
        return 64;
    }
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, argv[1], &to.sin6_addr) != 1) return 64;
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    const auto flags = static_cast<std::uint8_t>(std::strtoul(argv[3], nullptr, 0));
    const bool ecn = argc > 4 && std::string(argv[4]) == "--ecn";
    const int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
    if (fd < 0) return 3;
    const int checksumAt = 16;  // the kernel fills in the TCP checksum
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &checksumAt, sizeof checksumAt) != 0) return 3;
    const std::uint16_t source = static_cast<std::uint16_t>(40000 + getpid() % 20000);
    std::uint8_t segment[20] = {};
    segment[0] = source >> 8;
    segment[1] = source & 0xFF;
    segment[2] = port >> 8;
    segment[3] = port & 0xFF;
    segment[7] = 1;  // sequence number 1
    segment[12] = 5 << 4;
    segment[13] = static_cast<std::uint8_t>((flags & 0x3F) | (ecn ? 0xC0 : 0));
    segment[14] = 0x20;  // window 8192
    if (sendto(fd, segment, sizeof segment, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof segment)
        return 3;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        std::uint8_t in[1500];
        const ssize_t n = recv(fd, in, sizeof in, 0);  // the TCP header first: IPv6 raw sockets drop the IP header
        if (n < 20 || (in[0] << 8 | in[1]) != port || (in[2] << 8 | in[3]) != source) continue;
        const bool synAck = (in[13] & 0x12) == 0x12;
        std::printf("%s\n", synAck ? "SA" : (in[13] & 0x04) ? "R" : "other");
        return synAck ? 0 : (in[13] & 0x04) ? 1 : 2;
    }
    std::printf("none\n");
    return 2;
}
