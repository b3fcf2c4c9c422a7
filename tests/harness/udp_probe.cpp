// Sends datagrams to ADDR:PORT from a connected UDP socket (so an ICMP port-unreachable
// shows as "refused") and optionally waits for one reply per datagram. With --count and
// --quiet it doubles as a bounded flood; --sockets N spreads it over N sockets in turn.
// --spread N sends N datagrams from one unconnected socket to every port of ADDR in
// turn (PORT ignored), then of the address given with --also.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ProbeCommon.h"

using namespace pavise::probe;

namespace {
const char* kUsage =
    "udp_probe ADDR PORT [--bind PORT] [--size N] [--count N] [--recv] [--timeout MS] [--quiet] [--sockets N]\n"
    "          [--spread N [--also ADDR2]]";

// Datagram i goes to port 1 + i % 65535 of the address whose turn it is.
int Spread(sockaddr_in first, const char* also, unsigned long count, std::size_t size) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure(errno);
    sockaddr_in second = also ? Address(also, 1, kUsage) : first;
    std::vector<char> out(size, 's');
    unsigned long sent = 0, dropped = 0;
    for (unsigned long i = 0; i < count; ++i) {
        sockaddr_in to = (i / 65535) % 2 == 0 ? first : second;
        to.sin_port = htons(static_cast<std::uint16_t>(1 + i % 65535));
        if (sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
            ++sent;
        else if (errno == EPERM || errno == ECONNREFUSED)
            ++dropped;
        else
            return Failure(errno);
    }
    Say("total sent=%lu dropped=%lu", sent, dropped);
    close(fd);
    return kOk;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage(kUsage);
    sockaddr_in to = Address(argv[1], Port(argv[2], kUsage), kUsage);
    unsigned long size = 32, count = 1, timeoutMs = 2000, sockets = 1;
    bool receive = false, quiet = false;
    int bindPort = -1;
    unsigned long spread = 0;
    const char* also = nullptr;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--bind" && more)
            bindPort = Port(argv[++i], kUsage);
        else if (a == "--size" && more)
            size = Number(argv[++i], 65507, kUsage);
        else if (a == "--count" && more)
            count = Number(argv[++i], 1000000, kUsage);
        else if (a == "--recv")
            receive = true;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--timeout" && more)
            timeoutMs = Number(argv[++i], 3600000, kUsage);
        else if (a == "--sockets" && more)
            sockets = Number(argv[++i], 1000, kUsage);
        else if (a == "--spread" && more)
            spread = Number(argv[++i], 1000000, kUsage);
        else if (a == "--also" && more)
            also = argv[++i];
        else
            Usage(kUsage);
    }
    if ((bindPort >= 0 || receive) && sockets > 1) Usage(kUsage);
    if (spread > 0) return Spread(to, also, spread, size);
    std::vector<int> fds;
    for (unsigned long k = 0; k < std::max(sockets, 1UL); ++k) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Failure(errno);
        if (bindPort >= 0 && !BindLocalPort(fd, static_cast<std::uint16_t>(bindPort))) return Failure(errno);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Failure(errno);
        fds.push_back(fd);
    }
    std::vector<char> out(size, 'u'), in(65536);
    unsigned long sent = 0, refused = 0;
    for (unsigned long i = 0; i < count; ++i) {
        const int fd = fds[i % fds.size()];
        if (send(fd, out.data(), out.size(), 0) < 0) {
            // An earlier datagram's port-unreachable, or a datagram a local firewall
            // dropped (EPERM), surfaces here; a flood keeps going.
            if ((errno != ECONNREFUSED && errno != EPERM) || receive) return Failure(errno);
            ++refused;
            continue;
        }
        ++sent;
        if (!quiet) Say("sent %zu from %s", out.size(), LocalOf(fd).c_str());
        if (!receive) continue;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeoutMs)) == 0) return Failure(ETIMEDOUT);
        ssize_t n = recv(fd, in.data(), in.size(), 0);
        if (n < 0) return Failure(errno);
        if (!quiet) Say("reply %zd from %s", n, Format(to).c_str());
    }
    Say("total sent=%lu refused=%lu", sent, refused);
    for (int fd : fds) close(fd);
    return kOk;
}
