// Binds PORT, echoes every datagram back (unless --no-echo) and reports it. Ends after
// --count N datagrams or on SIGTERM/SIGINT.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ProbeCommon.h"

using namespace pavise::probe;

namespace {
const char* kUsage = "udp_server PORT [--bind ADDR] [--no-echo] [--count N] [--quiet]";
}  // namespace

int main(int argc, char** argv) {
    const ServerOptions options = ServerArgs(argc, argv, kUsage, "--no-echo", "--count");
    // The switch here is --no-echo, so its presence turns echoing off.
    const bool echo = !options.switched, quiet = options.quiet;
    const unsigned long limit = options.limit;
    StopOnSignals();

    sockaddr_in local = Address(options.bindAddr, options.port, kUsage);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Failure(errno);
    Say("bound %s", LocalOf(fd).c_str());
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
    std::vector<char> buf(65536);
    unsigned long seen = 0;
    while (!stopping && (limit == 0 || seen < limit)) {
        sockaddr_in peer{};
        // Reset for every datagram, because recvfrom overwrites it with the size of the sender's
        // address.
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure(errno);
        }
        // An empty datagram (n is 0) counts and is echoed as well, since UDP has no end of stream.
        ++seen;
        if (!quiet) Say("datagram %zd from %s", n, Format(peer).c_str());
        // The result is ignored, so a reply that cannot be sent does not end the server.
        if (echo) sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
    Say("total datagrams=%lu", seen);
    return kOk;
}
