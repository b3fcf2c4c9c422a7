// Listens on PORT, accepts any number of connections at once, counts (and optionally
// echoes) what arrives, and reports each connection. Ends after --connections N
// closed connections, or on SIGTERM/SIGINT, printing the totals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ProbeCommon.h"

using namespace pavise::probe;

namespace {

const char* kUsage = "tcp_sink PORT [--bind ADDR] [--echo] [--connections N] [--quiet]";
constexpr size_t kMaxClients = 4096;

// Copying a Client copies only the descriptor number; the main loop closes it once, when the
// connection ends.
struct Client {
    int fd;
    std::string peer;
    unsigned long long bytes = 0;
};

void SendAll(int fd, const char* data, size_t len) {
    // send may take less than it was offered: if 40000 of 65536 bytes go out, the next turn starts
    // at the remaining 25536.
    while (len) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return;  // the peer went away; its reset shows on the next read
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const ServerOptions options = ServerArgs(argc, argv, kUsage, "--echo", "--connections");
    const bool echo = options.switched, quiet = options.quiet;
    const unsigned long limit = options.limit;
    StopOnSignals();

    // --bind :: listens on IPv6 and IPv4 alike.
    const AnyAddress local = Address46(options.bindAddr, options.port, kUsage);
    int lfd = socket(local.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Has to be set before bind; it lets a restarted sink take the port while old connections
    // linger in TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, local.Get(), local.length) != 0 || listen(lfd, 4096) != 0) return Failure(errno);
    Say("listening %s", LocalOf(lfd).c_str());

    std::vector<Client> clients;
    std::vector<char> buf(65536);
    unsigned long long total = 0;
    unsigned long closed = 0;
    while (!stopping && (limit == 0 || closed < limit)) {
        // Slot 0 belongs to the listener, so client i is at pfds[i + 1]. At kMaxClients the
        // listener's slot holds -1, which poll skips, and new connections wait in the backlog.
        std::vector<pollfd> pfds{{clients.size() < kMaxClients ? lfd : -1, POLLIN, 0}};
        for (auto& c : clients) pfds.push_back({c.fd, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), -1) < 0) {
            // A signal interrupts the wait, and going round again tests stopping.
            if (errno == EINTR) continue;
            return Failure(errno);
        }
        const size_t polled = clients.size();  // a client accepted below waits for the next poll
        if (pfds[0].revents & POLLIN) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            // One connection per round is enough, because poll reports the listener again while
            // others are queued.
            int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, FormatAny(peer)});
                if (!quiet) Say("accepted %s", clients.back().peer.c_str());
            }
        }
        // Clients that stay are collected here and swapped in afterwards, so nothing is erased
        // from the list while its indexes are matched with pfds.
        std::vector<Client> open;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if (i >= polled || !(pfds[i + 1].revents & (POLLIN | POLLERR | POLLHUP))) {
                open.push_back(c);
                continue;
            }
            // Does not wait, as poll has flagged this socket. 0 is the peer's end of stream; an
            // error other than EINTR, such as a reset, also ends and counts the connection.
            ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                c.bytes += static_cast<unsigned long long>(n);
                if (echo) SendAll(c.fd, buf.data(), static_cast<size_t>(n));
                open.push_back(c);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                open.push_back(c);
                continue;
            }
            if (!quiet) Say("closed %s bytes=%llu", c.peer.c_str(), c.bytes);
            total += c.bytes;
            ++closed;
            close(c.fd);
        }
        clients.swap(open);
    }
    // Covers closed connections only; bytes from clients still open when a signal arrives are not
    // included.
    Say("total connections=%lu bytes=%llu", closed, total);
    return kOk;
}
