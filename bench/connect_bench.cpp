// Times connect() over a bounded loop: at most --count connections or --seconds of
// running, whichever ends first. Each connection is closed with a reset (linger 0) so
// the client's ports never pile up in TIME_WAIT and the loop measures connects only.
//
//   connect_bench ADDR PORT [--count N] [--seconds T]   prints the figures
//   connect_bench --serve PORT [--seconds T]            accepts and closes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Does not return, so Number and Address can call it on bad input and their callers get only valid
// values.
[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: connect_bench ADDR PORT [--count N] [--seconds T]\n"
                 "       connect_bench --serve PORT [--seconds T]\n");
    std::exit(64);
}

unsigned long Number(const char* text, unsigned long max) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // Refuses text without digits, trailing characters as in "12x", and values above max. The sign
    // is checked because strtoul accepts "-1" and wraps it to a huge number.
    if (end == text || *end || v > max || text[0] == '-') Usage();
    return v;
}

// Takes a dotted IPv4 address only; a host name ends in Usage. The port must already be at most
// 65535, or the cast would cut it.
sockaddr_in Address(const char* ip, unsigned long port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) Usage();
    return a;
}

int Serve(unsigned long port, unsigned long seconds) {
    sockaddr_in local = Address("0.0.0.0", port);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted server bind while connections of an earlier run are still in TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(lfd, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening %lu\n", port);
    // Into a pipe or file the output is buffered, and a script waiting for this line would not see
    // it until the server ends.
    std::fflush(stdout);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        pollfd p{lfd, POLLIN, 0};
        // Waits at most 200 ms, so the end time is checked even when nobody connects.
        if (poll(&p, 1, 200) <= 0) continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) close(fd);
    }
    return 0;
}

double Percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

int Client(const sockaddr_in& to, unsigned long count, unsigned long seconds) {
    std::vector<double> micros;
    // Room for every result up front, so the vector does not grow during the loop.
    micros.reserve(count);
    unsigned long failures = 0;
    int lastError = 0;
    const linger reset{1, 0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    // The time is checked between connections only: a connect under way is not cut short and may
    // run past the end.
    for (unsigned long i = 0; i < count && Clock::now() < end; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("socket");
            return 1;
        }
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // Only connect() lies between the two clock readings. Making and closing the socket count
        // towards the elapsed time and the rate, not the median.
        const auto before = Clock::now();
        int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const auto after = Clock::now();
        if (rc == 0) {
            micros.push_back(std::chrono::duration<double, std::micro>(after - before).count());
        } else {
            // Failed connects are counted but leave no time behind, so the percentiles describe
            // successes only. Of the errors the last one is kept.
            ++failures;
            lastError = errno;
        }
        close(fd);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(micros.begin(), micros.end());
    std::printf("connections %zu\nfailures %lu\n", micros.size(), failures);
    if (failures) std::printf("last_error %s\n", std::strerror(lastError));
    std::printf("elapsed_s %.3f\nconnections_per_s %.0f\nmedian_us %.1f\np99_us %.1f\n", elapsed,
                elapsed > 0 ? static_cast<double>(micros.size()) / elapsed : 0.0, Percentile(micros, 0.5),
                Percentile(micros, 0.99));
    // Some failures still give exit status 0; it is 1 when no connection succeeded.
    return micros.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage();
    const bool serve = std::string(argv[1]) == "--serve";
    unsigned long count = 20000, seconds = serve ? 600 : 5;
    // Options start at the third argument, after ADDR PORT or --serve PORT. An option without its
    // value, or --count together with --serve, falls through to Usage.
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc && !serve)
            count = Number(argv[++i], 10000000);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = Number(argv[++i], 86400);
        else
            Usage();
    }
    if (serve) return Serve(Number(argv[2], 65535), seconds);
    return Client(Address(argv[1], Number(argv[2], 65535)), count, seconds);
}
