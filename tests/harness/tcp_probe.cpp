// Connects to ADDR:PORT and reports the outcome; optionally sends bytes and reads the
// answer until the peer closes. Sending and receiving are interleaved, so an echoing
// peer never deadlocks against it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "ProbeCommon.h"

using namespace pavise::probe;

namespace {

const char* kUsage =
    "tcp_probe ADDR PORT [--timeout MS] [--send N] [--recv] [--bind-port P] [--hold MS] [--parallel N]";

// The monotonic clock keeps deadlines steady when the wall clock is set. 2 s and 345678901 ns give
// 2345.
long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Stops at 0 because poll takes a negative timeout as "wait for ever"; with 0 it checks once and
// returns.
int Remaining(long long deadline) {
    long long left = deadline - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Returns 0 or an errno value. The socket must be non-blocking, otherwise connect itself would
// wait and the deadline would not apply.
int Connect(int fd, const AnyAddress& to, long long deadline) {
    if (connect(fd, to.Get(), to.length) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, Remaining(deadline));
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // Being writable only says that the attempt has ended; SO_ERROR tells how, for example with
    // ECONNREFUSED.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// Sends `toSend` bytes then half-closes; with `receive`, reads until end of
// stream. Without the half-close (a connection kept open) it reads until as
// many bytes came back as it sent, as from an echo server.
int Transfer(int fd, size_t toSend, bool receive, bool halfClose, long long deadline) {
    std::vector<char> chunk(16384, 'p');
    size_t sent = 0, received = 0;
    bool sendDone = toSend == 0, recvDone = !receive;
    // With nothing to send the peer gets its end of stream at once; one that reads to the end
    // before it closes would otherwise keep the receive waiting until the deadline.
    if (sendDone && halfClose) shutdown(fd, SHUT_WR);
    while (!sendDone || !recvDone) {
        // Asks only for the directions still unfinished. An idle socket is nearly always writable,
        // so keeping POLLOUT after the last byte would make the loop spin.
        pollfd p{fd, static_cast<short>((sendDone ? 0 : POLLOUT) | (recvDone ? 0 : POLLIN)), 0};
        if (poll(&p, 1, Remaining(deadline)) == 0) {
            Say("sent %zu", sent);
            if (receive) Say("received %zu", received);
            return Failure(ETIMEDOUT);
        }
        // Errors and hang-ups are reported unasked; going on to the call turns them into an errno.
        if (!sendDone && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            // MSG_NOSIGNAL makes a vanished peer an EPIPE error, not a SIGPIPE that ends the
            // program. Of 20000 bytes the first call offers 16384, and the next 3616 if all were
            // taken.
            ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), toSend - sent), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return Failure(errno);
            if (n > 0) sent += static_cast<size_t>(n);
            if (sent == toSend) {
                sendDone = true;
                if (halfClose) shutdown(fd, SHUT_WR);
            }
        }
        if (!recvDone && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
            ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
            if (n < 0 && errno != EAGAIN) return Failure(errno);
            if (n == 0) recvDone = true;
            if (n > 0) received += static_cast<size_t>(n);
            // sendDone is needed here: midway through, the echo may have caught up with what was
            // sent so far while more is still to come.
            if (!halfClose && sendDone && received >= sent) recvDone = true;
        }
    }
    if (toSend) Say("sent %zu", sent);
    if (receive) Say("received %zu", received);
    return kOk;
}

// Connects N sockets at once (each its own question to a firewall that asks)
// and waits for all of them; succeeds when every one connected.
int ConnectParallel(const AnyAddress& to, unsigned long count, long long deadline) {
    std::vector<pollfd> waiting;
    unsigned long connected = 0, refused = 0, failed = 0;
    for (unsigned long i = 0; i < count; ++i) {
        int fd = socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return Failure(errno);
        if (connect(fd, to.Get(), to.length) == 0)
            ++connected;
        else if (errno == EINPROGRESS)
            waiting.push_back({fd, POLLOUT, 0});
        else
            ++failed;
    }
    // Each round gets only the time left. Whatever is still in the list when poll returns 0 is
    // reported as timed out.
    while (!waiting.empty() && poll(waiting.data(), waiting.size(), Remaining(deadline)) > 0) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->revents == 0) {
                ++it;
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            (err == 0 ? connected : err == ECONNREFUSED ? refused : failed)++;
            // Drops the entry but leaves the descriptor open until the program exits, so
            // established connections exist side by side.
            it = waiting.erase(it);
        }
    }
    Say("parallel connected=%lu refused=%lu timeout=%zu failed=%lu", connected, refused, waiting.size(), failed);
    if (connected == count) return kOk;
    // A refusal outranks a timeout: of 5 sockets with 3 connected, 1 refused and 1 waiting, the
    // result is kRefused. kError remains when neither occurred.
    return refused ? kRefused : waiting.empty() ? kError : kTimeout;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage(kUsage);
    const AnyAddress to = Address46(argv[1], Port(argv[2], kUsage), kUsage);
    unsigned long timeoutMs = 3000, toSend = 0;
    bool receive = false;
    int bindPort = -1;
    unsigned long holdMs = 0, parallel = 0;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        // An option that lacks its value as the last argument matches no branch and ends in Usage.
        bool more = i + 1 < argc;
        if (a == "--timeout" && more)
            timeoutMs = Number(argv[++i], 3600000, kUsage);
        else if (a == "--send" && more)
            toSend = Number(argv[++i], 1UL << 34, kUsage);
        else if (a == "--recv")
            receive = true;
        else if (a == "--bind-port" && more)
            bindPort = Port(argv[++i], kUsage);
        else if (a == "--hold" && more)
            holdMs = Number(argv[++i], 3600000, kUsage);
        else if (a == "--parallel" && more)
            parallel = Number(argv[++i], 1000, kUsage);
        else
            Usage(kUsage);
    }
    // One deadline spans connecting and transferring: with 3000 ms, a connect that takes 1200
    // leaves 1800 for the data. The hold time comes on top.
    const long long deadline = NowMs() + static_cast<long long>(timeoutMs);
    // Parallel mode only connects; the bind, send, receive and hold options have no effect on it.
    if (parallel > 0) return ConnectParallel(to, parallel, deadline);
    int fd = socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure(errno);
    if (bindPort >= 0 && !BindLocalPort(fd, static_cast<std::uint16_t>(bindPort))) return Failure(errno);
    if (int err = Connect(fd, to, deadline)) return Failure(err);
    Say("connected %s", LocalOf(fd).c_str());
    // A hold time switches off the half-close, which also changes when receiving ends.
    int rc = Transfer(fd, toSend, receive, holdMs == 0, deadline);
    // Keeps the connection open (not even half-closed) so that others can look at it meanwhile.
    if (holdMs > 0) usleep(static_cast<useconds_t>(holdMs) * 1000);
    close(fd);
    return rc;
}
