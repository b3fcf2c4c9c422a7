// What the socket hooks cost the calls they watch: connect() and an
// addressed sendto() on loopback, in a cgroup of the benchmark's own, without
// and with the hooks attached to it. Prints the ratios of the medians: the
// machine's other load shows in real time, the calls' own work in CPU time.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TestCgroup.h"
#include "platform/identity/SocketCallers.h"

namespace {

using identitytest::BoundSocket;
using identitytest::Endpoint;
using identitytest::LoopbackEndpoint;
using identitytest::PortOf;

identitytest::TestCgroup* benchCgroup = nullptr;

// Hooks attached for the benchmark's run when `hooked`.
std::unique_ptr<identity::SocketCallers> Hooks(bool hooked) {
    return hooked ? identity::SocketCallers::Open(benchCgroup->Path()) : nullptr;
}

void Connect(benchmark::State& state, bool hooked) {
    const int listener = BoundSocket(AF_INET, SOCK_STREAM);
    ::listen(listener, 4096);
    const Endpoint to = LoopbackEndpoint(AF_INET, PortOf(listener));
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
    const auto hooks = Hooks(hooked);
    const linger reset{1, 0};  // no TIME_WAIT pile-up: each round measures a connect only
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, to.get(), to.length) != 0) state.SkipWithError("connect failed");
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    done = true;
    acceptor.join();
    ::close(listener);
}

void SendTo(benchmark::State& state, bool hooked) {
    const int sink = BoundSocket(AF_INET, SOCK_DGRAM);  // full after a while: the kernel drops, sendto still returns
    const Endpoint to = LoopbackEndpoint(AF_INET, PortOf(sink));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto hooks = Hooks(hooked);
    const char datagram[64] = {};
    for (auto _ : state)
        if (::sendto(fd, datagram, sizeof datagram, 0, to.get(), to.length) < 0) state.SkipWithError("sendto failed");
    ::close(fd);
    ::close(sink);
}

// Collects the median of each benchmark beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    struct Times {
        double real, cpu;
    };
    std::map<std::string, Times> medians;
};

// The process joins the benchmark's cgroup for the run and goes back after.
std::string OwnCgroup() {
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);)
        if (line.starts_with("0::")) return line.substr(3);
    return "/";
}

}  // namespace

int main(int argc, char** argv) {
    // The machine's load drifts: the rounds with and without hooks take turns.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    identitytest::TestCgroup cgroup;
    benchCgroup = &cgroup;
    const std::filesystem::path home = *identity::Cgroup2Root() / OwnCgroup().substr(1);
    if (!cgroup.Join()) {
        std::fprintf(stderr, "cannot join %s\n", cgroup.Path().c_str());
        return 1;
    }
    for (const char* op : {"connect", "sendto"})
        for (const bool hooked : {false, true}) {
            const std::string name = std::string(op) + (hooked ? "/hooks" : "/plain");
            auto* b = std::string(op) == "connect" ? benchmark::RegisterBenchmark(name.c_str(), Connect, hooked)
                                                   : benchmark::RegisterBenchmark(name.c_str(), SendTo, hooked);
            b->Repetitions(5)->ReportAggregatesOnly(false)->UseRealTime();
        }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::ofstream(home / "cgroup.procs") << ::getpid() << std::flush;
    for (const char* op : {"connect", "sendto"}) {
        const auto plain = reporter.medians.find(std::string(op) + "/plain");
        const auto hooked = reporter.medians.find(std::string(op) + "/hooks");
        if (plain == reporter.medians.end() || hooked == reporter.medians.end()) continue;
        const auto [plainReal, plainCpu] = plain->second;
        const auto [hookedReal, hookedCpu] = hooked->second;
        std::printf("%s with the socket hooks / without (medians): real time %.3f, CPU time %.3f (%+.0f ns)\n", op,
                    hookedReal / plainReal, hookedCpu / plainCpu, hookedCpu - plainCpu);
    }
    return 0;
}
