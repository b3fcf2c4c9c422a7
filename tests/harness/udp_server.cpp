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
volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Usage(kUsage);
    std::uint16_t port = Port(argv[1], kUsage);
    const char* bindAddr = "0.0.0.0";
    bool echo = true, quiet = false;
    unsigned long limit = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--bind" && more)
            bindAddr = argv[++i];
        else if (a == "--no-echo")
            echo = false;
        else if (a == "--quiet")
            quiet = true;
        else if (a == "--count" && more)
            limit = Number(argv[++i], 1UL << 31, kUsage);
        else
            Usage(kUsage);
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    sockaddr_in local = Address(bindAddr, port, kUsage);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Failure(errno);
    Say("bound %s", LocalOf(fd).c_str());
    std::vector<char> buf(65536);
    unsigned long seen = 0;
    while (!stopping && (limit == 0 || seen < limit)) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure(errno);
        }
        ++seen;
        if (!quiet) Say("datagram %zd from %s", n, Format(peer).c_str());
        if (echo) sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
    Say("total datagrams=%lu", seen);
    return kOk;
}
