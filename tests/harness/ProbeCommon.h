#pragma once
// Small shared pieces of the harness's test programs (tcp_probe, tcp_sink, udp_probe,
// udp_server): argument parsing and address formatting. tcp_probe and tcp_sink also
// take IPv6 addresses and host names (AnyAddress).

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pavise::probe {

// Exit codes shared by the programs, so tests can tell outcomes apart without parsing.
enum Exit { kOk = 0, kRefused = 1, kTimeout = 2, kError = 3, kBadUsage = 64 };

[[noreturn]] inline void Usage(const char* text) {
    std::fprintf(stderr, "usage: %s\n", text);
    std::exit(kBadUsage);
}

inline unsigned long Number(const char* text, unsigned long max, const char* usage) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || end == text || *end || v > max || text[0] == '-') Usage(usage);
    return v;
}

inline std::uint16_t Port(const char* text, const char* usage) {
    return static_cast<std::uint16_t>(Number(text, 65535, usage));
}

// What the servers (tcp_sink, udp_server) take: PORT [--bind ADDR] [--quiet],
// an option of the program's own that switches something, and a count that ends it.
struct ServerOptions {
    std::uint16_t port = 0;
    const char* bindAddr = "0.0.0.0";
    bool switched = false;  // the program's own option was given
    bool quiet = false;
    unsigned long limit = 0;  // 0: no end but a signal
};

inline ServerOptions ServerArgs(int argc, char** argv, const char* usage, const std::string& switchOption,
                                const std::string& limitOption) {
    if (argc < 2) Usage(usage);
    ServerOptions o;
    o.port = Port(argv[1], usage);
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--bind" && more)
            o.bindAddr = argv[++i];
        else if (a == switchOption)
            o.switched = true;
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == limitOption && more)
            o.limit = Number(argv[++i], 1UL << 31, usage);
        else
            Usage(usage);
    }
    return o;
}

// Set by SIGTERM and SIGINT once StopOnSignals ran.
inline volatile sig_atomic_t stopping = 0;

// Without SA_RESTART: a blocking call returns, so the program notices.
inline void StopOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

inline sockaddr_in Address(const char* ip, std::uint16_t port, const char* usage) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) Usage(usage);
    return a;
}

inline std::string Format(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// An IPv4 address, or an IPv6 one when the text has a ':'.
struct AnyAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int Family() const { return storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A host name is resolved as programs resolve one (getaddrinfo: the hosts
// file, then the namespace's name server); its first address is taken.
inline AnyAddress Resolved(const char* name, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(name, nullptr, &hints, &found); rc != 0) {
        std::fprintf(stderr, "cannot resolve %s: %s\n", name, gai_strerror(rc));
        std::exit(kError);
    }
    AnyAddress a;
    std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
    a.length = found->ai_addrlen;
    freeaddrinfo(found);
    if (a.Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(a.storage).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in&>(a.storage).sin_port = htons(port);
    return a;
}

inline AnyAddress Address46(const char* ip, std::uint16_t port, const char* usage) {
    AnyAddress a;
    in_addr v4{};
    if (std::strchr(ip, ':') == nullptr && inet_pton(AF_INET, ip, &v4) != 1) return Resolved(ip, port);
    if (std::strchr(ip, ':') == nullptr) {
        const sockaddr_in v4 = Address(ip, port, usage);
        std::memcpy(&a.storage, &v4, sizeof v4);
        a.length = sizeof v4;
        return a;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip, &v6.sin6_addr) != 1) Usage(usage);
    std::memcpy(&a.storage, &v6, sizeof v6);
    a.length = sizeof v6;
    return a;
}

inline std::string FormatAny(const sockaddr_storage& a) {
    if (a.ss_family != AF_INET6) return Format(reinterpret_cast<const sockaddr_in&>(a));
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    char ip[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// Binds `fd` to `port` on any local address (the port may be reused at once).
inline bool BindLocalPort(int fd, std::uint16_t port) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

inline std::string LocalOf(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    return FormatAny(a);
}

// One line per event, flushed at once: tests read it while the program runs.
template <typename... A>
void Say(const char* fmt, A... args) {
    std::printf(fmt, args...);
    std::printf("\n");
    std::fflush(stdout);
}

// "refused: Connection refused", "timeout: Connection timed out", "error: ..."
inline int Failure(int err) {
    if (err == ECONNREFUSED) {
        Say("refused: %s", std::strerror(err));
        return kRefused;
    }
    if (err == ETIMEDOUT) {
        Say("timeout: %s", std::strerror(err));
        return kTimeout;
    }
    Say("error: %s", std::strerror(err));
    return kError;
}

}  // namespace pavise::probe
