// Acts on sockets the ways that make "which program is this?" hard: from a
// thread with a descriptor table of its own, connect and then exec another
// program, hand an unconnected socket to a child program, send a datagram
// (to an address, or on a connected socket) and close at once, connect once
// and then exec a program that connects again. Exit codes as the harness's
// probes: 0 connected, 1 refused, 2 timeout, 3 error.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ProbeCommon.h"

namespace {

using namespace pavise::probe;

constexpr const char* kUsage =
    "owner_probe thread ADDR PORT | exec ADDR PORT PROGRAM | wait-fd FD | inherit ADDR PORT PROGRAM |\n"
    "       connect-fd FD ADDR PORT | datagram ADDR PORT | datagram-connected ADDR PORT |\n"
    "       connect-exec ADDR PORT PROGRAM";

// How a connect already started on `fd` ends, within three seconds.
int Outcome(int fd) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 3000);
    if (ready == 0) return kTimeout;
    if (ready < 0) return kError;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return kError;
    return error == 0 ? kOk : kRefused;
}

int ConnectFd(int fd, const char* ip, const char* port) {
    const sockaddr_in to = Address(ip, Port(port, kUsage), kUsage);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return kOk;
    if (errno == ECONNREFUSED) return kRefused;
    if (errno == ETIMEDOUT) return kTimeout;
    return errno == EINPROGRESS ? Outcome(fd) : kError;
}

int NewSocket(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) std::exit(kError);
    return fd;
}

[[noreturn]] void Exec(const char* program, std::initializer_list<std::string> args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    std::exit(kError);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "thread" && argc == 4) {
        int code = kError;
        std::thread([&] {
            if (::unshare(CLONE_FILES) != 0) return;
            code = ConnectFd(NewSocket(SOCK_STREAM | SOCK_NONBLOCK), argv[2], argv[3]);
        }).join();
        return code;
    }
    if (mode == "exec" && argc == 5) {
        const int fd = NewSocket(SOCK_STREAM | SOCK_NONBLOCK);
        const sockaddr_in to = Address(argv[2], Port(argv[3], kUsage), kUsage);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
            return kError;
        Exec(argv[4], {"wait-fd", std::to_string(fd)});
    }
    if (mode == "connect-exec" && argc == 5) {
        const int first = ConnectFd(NewSocket(SOCK_STREAM | SOCK_NONBLOCK), argv[2], argv[3]);
        if (first != kOk) return first;
        Exec(argv[4], {"thread", argv[2], argv[3]});
    }
    if (mode == "wait-fd" && argc == 3) return Outcome(static_cast<int>(Number(argv[2], 65535, kUsage)));
    if (mode == "inherit" && argc == 5) {
        const int fd = NewSocket(SOCK_STREAM);
        const pid_t child = ::fork();
        if (child < 0) return kError;
        if (child == 0) Exec(argv[4], {"connect-fd", std::to_string(fd), argv[2], argv[3]});
        int status = 0;  // the socket stays open here until the child is done
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kError;
        return WEXITSTATUS(status);
    }
    if (mode == "connect-fd" && argc == 5)
        return ConnectFd(static_cast<int>(Number(argv[2], 65535, kUsage)), argv[3], argv[4]);
    if ((mode == "datagram" || mode == "datagram-connected") && argc == 4) {
        const int fd = NewSocket(SOCK_DGRAM);
        const sockaddr_in to = Address(argv[2], Port(argv[3], kUsage), kUsage);
        const auto* at = reinterpret_cast<const sockaddr*>(&to);
        const bool connected = mode == "datagram-connected";
        if (connected && ::connect(fd, at, sizeof to) != 0) return kError;
        const char line[] = "<13>owner_probe: hello";
        if (::sendto(fd, line, sizeof line - 1, 0, connected ? nullptr : at, connected ? 0 : sizeof to) < 0)
            return kError;
        ::close(fd);
        ::sleep(3);  // alive while its datagram is asked about
        return kOk;
    }
    Usage(kUsage);
}
