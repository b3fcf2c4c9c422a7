// Real packets through the queue, inside the namespaces of a test network:
// the workstation and its LAN peer. Nothing touches the machine's own
// namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestNetwork.h"
#include "driver/NdisInterception.h"
#include "driver/PacketFilter.h"
#include "platform/ndis/ModelProtocol.h"
#include "platform/ndis/NetfilterAdapter.h"
#include "platform/ndis/NetfilterChain.h"

using namespace pavise::harness;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkstation = TestNetwork::kWorkstationAddress;
constexpr const char* kPeer = TestNetwork::kLanAddress;
constexpr std::uint16_t kQueue = 7;
constexpr std::uint16_t kListenPort = 7777;

int Ping(const std::string& ns, const std::string& to) {
    return Exec(ns, {"ping", "-n", "-q", "-c", "1", "-W", "1", to}).exitCode;
}

// Echo requests the namespace has received so far.
long InEchos(const std::string& ns) {
    ScopedNetns inside(ns);
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Icmp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "InEchos") return std::stol(value);
    }
    return -1;
}

std::string Rules(const std::string& ns) { return Exec(ns, {"iptables", "-w", "-S"}).out; }

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The table {address-only, any address, receive, block}: every received
// IPv4 frame is blocked unless it is a broadcast.
std::vector<waldr::FilterRecord> BlockReceivedTable() {
    waldr::FilterRecord r{};
    r.EtherType.setHost(0x0800);
    r.IpProtocol = 0;
    r.Direction = waldr::kDirReceive;
    r.Action = waldr::kActionBlock;
    return {r};
}

// Threads an observer starts to verdict its held packets later; the backend
// joins them before the adapter they use stops.
class ObserverThreads {
public:
    ~ObserverThreads() { JoinAll(); }
    void Start(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }
    void JoinAll() {
        std::vector<std::thread> started;
        {
            std::lock_guard lock(mutex_);
            started.swap(threads_);
        }
        for (std::thread& t : started) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

struct BackendConfig {
    // Judged by the packet filter with this table, unless a judge is given.
    std::vector<waldr::FilterRecord> table = BlockReceivedTable();
    waldr::FrameJudge judge;
    std::function<ndis::PacketObserver(ndis::NetfilterAdapter&, ObserverThreads&)> observer;
    ndis::NetfilterOptions options = {};
};

// The daemon's packet path, running in a child inside the workstation
// namespace until it is asked to stop (SIGTERM) or killed.
class Backend {
public:
    Backend(const std::string& ns, BackendConfig config)
        : process_(SpawnInNamespace(ns, [&config] { return Serve(config); })) {
        started_ =
            WaitFor([&] { return Output().find("serving\n") != std::string::npos || !process_.Running(); }, 10s) &&
            process_.Running();
    }
    bool started() const { return started_; }
    std::string Output() const { return process_.Output(); }
    // Asks the backend to stop and returns its exit code.
    int Stop() { return process_.Stop(); }
    void Kill() {
        process_.Signal(SIGKILL);
        process_.Wait(10s);
    }

private:
    static int Serve(const BackendConfig& config) {
        // Blocked before any thread starts, so the request to stop waits for sigwait below.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        ndis::Ndis model(ndis::MakeVersion(5, 0));
        ndis::ModelProtocol mstcp(model, {.name = "MSTCP", .major = 4, .keepFrames = false});
        auto filter = std::make_unique<waldr::PacketFilter>();
        filter->Reset();
        filter->Load(reinterpret_cast<const std::uint8_t*>(config.table.data()),
                     config.table.size() * sizeof(waldr::FilterRecord));
        filter->SetEnabled(true);
        waldr::NdisInterception driver(model, config.judge ? config.judge : waldr::JudgeWith(*filter));
        if (driver.Setup() != 0) return 2;
        driver.HookAllBoundProtocols();
        ndis::NetfilterAdapter adapter(model, mstcp, config.options);
        // Declared after the adapter, so none of them outlives it.
        ObserverThreads observerThreads;
        if (config.observer) adapter.SetObserver(config.observer(adapter, observerThreads));
        adapter.SetBindingsChanged([&] { driver.HookAllBoundProtocols(); });
        try {
            adapter.Start(kQueue);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 3;
        }
        std::thread loop([&] { adapter.Run(); });
        std::printf("serving\n");
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
        observerThreads.JoinAll();  // their verdicts land while the queue still runs
        adapter.Stop();
        loop.join();
        std::printf("adapters=%zu\n", adapter.AdapterCount());
        return 0;
    }

    Process process_;
    bool started_ = false;
};

class Netfilter : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!Exec("", {"iptables", "--version"}).Ok() || !Exec("", {"ping", "-V"}).Ok())
            GTEST_SKIP() << "needs iptables and ping";
        net_.emplace();
        ws_ = net_->Workstation();
        peer_ = net_->Lan();
        ASSERT_EQ(Ping(peer_, kWorkstation), 0) << "the link itself does not work";
    }
    std::optional<TestNetwork> net_;
    std::string ws_, peer_;
};

TEST_F(Netfilter, ReceivedTrafficIsBlockedOutgoingPassesAndStoppingRestoresEverything) {
    Backend backend(ws_, {});
    ASSERT_TRUE(backend.started());
    const std::string rules = Rules(ws_);
    EXPECT_EQ(Count(rules, "-A INPUT -j WALDR"), 1) << rules;
    EXPECT_EQ(Count(rules, "-A OUTPUT -j WALDR"), 1) << rules;
    // One queue rule for loopback SYNs, one for everything else.
    EXPECT_EQ(Count(rules, "--queue-bypass"), 2) << rules;

    EXPECT_NE(Ping(peer_, kWorkstation), 0);
    // The workstation's request still goes out (its reply is a received frame).
    const long echos = InEchos(peer_);
    EXPECT_NE(Ping(ws_, kPeer), 0);
    EXPECT_EQ(InEchos(peer_), echos + 1);
    // Loopback is never queued.
    EXPECT_EQ(Ping(ws_, "127.0.0.1"), 0);

    EXPECT_EQ(backend.Stop(), 0);
    EXPECT_EQ(Count(Rules(ws_), "WALDR"), 0) << Rules(ws_);
    EXPECT_EQ(Ping(peer_, kWorkstation), 0);
    EXPECT_EQ(Ping(ws_, kPeer), 0);
}

TEST_F(Netfilter, FirstSentPacketOfAFreshBindingIsJudged) {
    auto blockSent = [](const std::uint8_t*, std::size_t, std::uint8_t direction) -> std::uint8_t {
        return direction == 1 ? 0 : 1;
    };
    Backend backend(ws_, {.judge = blockSent, .observer = {}});
    ASSERT_TRUE(backend.started());
    const long echos = InEchos(peer_);
    EXPECT_NE(Ping(ws_, kPeer), 0);
    EXPECT_EQ(InEchos(peer_), echos);
    EXPECT_EQ(backend.Stop(), 0);
}

TEST_F(Netfilter, BoundedFloodIsJudgedAndStopIsClean) {
    std::atomic<int>* judged = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(judged, MAP_FAILED);
    new (judged) std::atomic<int>(0);
    auto countAll = [judged](const std::uint8_t*, std::size_t, std::uint8_t) -> std::uint8_t {
        ++*judged;
        return 1;
    };
    Backend backend(ws_, {.judge = countAll, .observer = {}});
    ASSERT_TRUE(backend.started());
    const ExecResult flood = Exec(peer_, {"ping", "-n", "-q", "-f", "-c", "20000", "-w", "20", kWorkstation}, 30s);
    EXPECT_TRUE(flood.Ok()) << flood.out << flood.err;
    EXPECT_GE(judged->load(), 40000);  // each request and each reply
    EXPECT_EQ(backend.Stop(), 0);
    EXPECT_EQ(Count(Rules(ws_), "WALDR"), 0);
    munmap(judged, sizeof(std::atomic<int>));
}

// Failing open, a crashed reader's queue is bypassed; failing closed, nothing
// passes until a new reader takes the chain over.
class FailMode : public Netfilter, public testing::WithParamInterface<bool> {};

TEST_P(FailMode, DecidesWhatPassesWhileNoOneReadsAndARestartTakesTheChainOver) {
    BackendConfig config;
    config.options.failOpen = GetParam();
    {
        Backend crashed(ws_, config);
        ASSERT_TRUE(crashed.started());
        EXPECT_NE(Ping(peer_, kWorkstation), 0);
        crashed.Kill();
    }
    EXPECT_EQ(Count(Rules(ws_), "-A INPUT -j WALDR"), 1);
    EXPECT_EQ(Ping(peer_, kWorkstation) == 0, GetParam());

    Backend restarted(ws_, config);
    ASSERT_TRUE(restarted.started());
    // A second copy cannot take the queue and leaves the running one's rules.
    const ExecResult second = RunInNamespace(ws_, [] {
        ndis::Ndis model(ndis::MakeVersion(5, 0));
        ndis::ModelProtocol mstcp(model, {.name = "MSTCP", .major = 4, .keepFrames = false});
        ndis::NetfilterAdapter adapter(model, mstcp);
        try {
            adapter.Start(kQueue);
        } catch (const std::runtime_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    const std::string rules = Rules(ws_);
    EXPECT_EQ(Count(rules, "-A INPUT -j WALDR"), 1) << rules;
    EXPECT_EQ(Count(rules, "-j NFQUEUE"), 2) << rules;  // loopback SYNs and the rest
    EXPECT_EQ(Count(rules, "--queue-bypass"), GetParam() ? 2 : 0) << rules;
    EXPECT_NE(Ping(peer_, kWorkstation), 0);
    EXPECT_EQ(restarted.Stop(), 0);
    // Failing open a clean stop removes everything; failing closed it leaves
    // the chain closed for the next start, and only a removal opens it.
    EXPECT_EQ(Count(Rules(ws_), "WALDR") == 0, GetParam()) << Rules(ws_);
    EXPECT_EQ(Ping(peer_, kWorkstation) == 0, GetParam());
    EXPECT_EQ(RunInNamespace(ws_,
                             [] {
                                 ndis::NetfilterChain::Remove(ndis::NetfilterOptions{});
                                 return 0;
                             })
                  .exitCode,
              0);
    EXPECT_EQ(Count(Rules(ws_), "WALDR"), 0);
    EXPECT_EQ(Ping(peer_, kWorkstation), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FailMode, testing::Bool(),
                         [](const auto& info) { return info.param ? "Open" : "Closed"; });

std::string FirstRule(const std::string& rules, const std::string& chain) {
    const auto at = rules.find("-A " + chain + " ");
    return at == std::string::npos ? "" : rules.substr(at, rules.find('\n', at) - at);
}

// What a firewall manager's reload or an administrator does to the chain is
// undone within the check interval, and said once.
TEST_F(Netfilter, ChainTakenAwayIsInstalledAgain) {
    BackendConfig config;
    config.options.chainCheck = 200ms;
    Backend backend(ws_, config);
    ASSERT_TRUE(backend.started());
    const std::string installed = Rules(ws_);
    const std::vector<Argv> changes = {
        {"iptables", "-w", "-F"},                                // every chain emptied, jumps gone
        {"iptables", "-w", "-I", "INPUT", "1", "-j", "ACCEPT"},  // a rule ahead of the jump
        {"iptables", "-w", "-D", "WALDR", "-j", "NFQUEUE", "--queue-num", "7", "--queue-bypass"},
    };
    for (const Argv& change : changes) {
        SCOPED_TRACE(change.back());
        ASSERT_TRUE(Exec(ws_, change).Ok()) << Rules(ws_);
        EXPECT_TRUE(WaitFor(
            [&] {
                const std::string rules = Rules(ws_);
                return FirstRule(rules, "INPUT") == "-A INPUT -j WALDR" &&
                       FirstRule(rules, "OUTPUT") == "-A OUTPUT -j WALDR" && Count(rules, "-j NFQUEUE") == 2 &&
                       Count(rules, "-A INPUT -j WALDR") == 1;
            },
            5s))
            << Rules(ws_);
        EXPECT_NE(Ping(peer_, kWorkstation), 0);
    }
    EXPECT_EQ(Count(backend.Output(), "installed again"), 1) << backend.Output();
    EXPECT_EQ(backend.Stop(), 0);
    EXPECT_EQ(Count(Rules(ws_), "WALDR"), 0);
}

// An observer that fails (a thread it needed could not start) refuses the
// packet instead of ending the reader; other packets go on being judged.
TEST_F(Netfilter, FailingObserverRefusesItsPacketAndTheReaderGoesOn) {
    auto passAll = [](const std::uint8_t*, std::size_t, std::uint8_t) -> std::uint8_t { return 1; };
    BackendConfig config{.judge = passAll,
                         .observer = [](ndis::NetfilterAdapter&, ObserverThreads&) -> ndis::PacketObserver {
                             return [](const ndis::QueuedPacket& p) {
                                 if (!p.outgoing && p.size > 9 && p.ip[9] == 1) throw std::runtime_error("no thread");
                                 return ndis::Decision::Accept;
                             };
                         }};
    Process& listener = net_->Spawn(peer_, {TestProgram("tcp_sink"), std::to_string(kListenPort), "--quiet"});
    ASSERT_TRUE(WaitForTcpListen(peer_, kListenPort)) << listener.Output();
    Backend backend(ws_, config);
    ASSERT_TRUE(backend.started());
    EXPECT_NE(Ping(peer_, kWorkstation), 0);
    EXPECT_NE(Ping(peer_, kWorkstation), 0);
    EXPECT_EQ(Exec(ws_, {TestProgram("tcp_probe"), kPeer, std::to_string(kListenPort), "--timeout", "1000"}).exitCode,
              0);
    EXPECT_EQ(backend.Stop(), 0);
    EXPECT_EQ(Count(backend.Output(), "could not be judged"), 1) << backend.Output();
}

// Interfaces that come and go (a container's veth each time) do not add an
// adapter each: one whose interface went away serves the next.
TEST_F(Netfilter, AdaptersStayBoundedWhileInterfacesComeAndGo) {
    auto passAll = [](const std::uint8_t*, std::size_t, std::uint8_t) -> std::uint8_t { return 1; };
    Backend backend(ws_, {.judge = passAll, .observer = {}});
    ASSERT_TRUE(backend.started());
    for (int i = 0; i < 8; ++i) {
        const std::string base = "10.77." + std::to_string(i) + ".";
        ASSERT_TRUE(
            Exec(ws_, {"ip", "link", "add", "tmp0", "type", "veth", "peer", "name", "tmp1", "netns", peer_}).Ok());
        ASSERT_TRUE(Exec(ws_, {"ip", "addr", "add", base + "1/30", "dev", "tmp0"}).Ok());
        ASSERT_TRUE(Exec(peer_, {"ip", "addr", "add", base + "2/30", "dev", "tmp1"}).Ok());
        ASSERT_TRUE(Exec(ws_, {"ip", "link", "set", "tmp0", "up"}).Ok());
        ASSERT_TRUE(Exec(peer_, {"ip", "link", "set", "tmp1", "up"}).Ok());
        EXPECT_EQ(Ping(peer_, base + "1"), 0);  // judged through the new interface's adapter
        ASSERT_TRUE(Exec(ws_, {"ip", "link", "del", "tmp0"}).Ok());
    }
    ASSERT_EQ(backend.Stop(), 0);
    // eth0's, and one handed from each interface that went to the next.
    EXPECT_NE(backend.Output().find("adapters=2\n"), std::string::npos) << backend.Output();
}

// A unicast address that ends in .255 (a /16 network has 255 of them) is
// judged; the interface's broadcast address is not.
TEST_F(Netfilter, OnlyRealBroadcastsPassUnjudged) {
    if (!Exec("", {"hping3", "--version"}).Ok()) GTEST_SKIP() << "needs hping3";
    ASSERT_TRUE(Exec(ws_, {"ip", "addr", "add", "10.9.1.255/16", "dev", "eth0"}).Ok());
    ASSERT_TRUE(Exec(peer_, {"ip", "route", "add", "10.9.0.0/16", "dev", "eth0"}).Ok());
    ASSERT_EQ(Ping(peer_, "10.9.1.255"), 0);
    Process& server = net_->Spawn(ws_, {TestProgram("udp_server"), "9999", "--no-echo"});
    ASSERT_TRUE(WaitFor([&] { return server.Output().find("bound") != std::string::npos; }, 5s));

    Backend backend(ws_, {});
    ASSERT_TRUE(backend.started());
    EXPECT_NE(Ping(peer_, "10.9.1.255"), 0);
    EXPECT_NE(Ping(peer_, kWorkstation), 0);
    const ExecResult sent = Exec(peer_, {"hping3", "--udp", "-p", "9999", "-c", "1", "192.168.50.255"});
    EXPECT_TRUE(WaitFor([&] { return server.Output().find("datagram") != std::string::npos; }, 5s))
        << sent.out << sent.err;
    // The broadcast's mark bit does not stay on the packet.
    EXPECT_EQ(backend.Stop(), 0);
}

TEST_F(Netfilter, ObserverHoldsPacketsForAnotherThreadAndRejectsConnects) {
    auto passAll = [](const std::uint8_t*, std::size_t, std::uint8_t) -> std::uint8_t { return 1; };
    BackendConfig config{
        .judge = passAll,
        .observer = [](ndis::NetfilterAdapter& adapter, ObserverThreads& threads) -> ndis::PacketObserver {
            return [&adapter, &threads](const ndis::QueuedPacket& p) {
                if (p.size < 24) return ndis::Decision::Accept;
                const std::size_t ihl = (p.ip[0] & 0x0F) * 4;
                // A received echo request is held and let through by another
                // thread; the first even before the observer has returned.
                static int echoes = 0;
                if (!p.outgoing && p.ip[9] == 1 && p.size > ihl && p.ip[ihl] == 8) {
                    if (echoes++ == 0) {
                        adapter.Verdict(p.id, ndis::Decision::Accept);
                        return ndis::Decision::Hold;
                    }
                    threads.Start([&adapter, id = p.id] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        adapter.Verdict(id, ndis::Decision::Accept);
                    });
                    return ndis::Decision::Hold;
                }
                // A local program's SYN to the listening port is refused.
                if (p.outgoing && p.ip[9] == 6 && p.size >= ihl + 14 && p.ip[ihl + 13] == 0x02 &&
                    (p.ip[ihl + 2] << 8 | p.ip[ihl + 3]) == kListenPort)
                    return ndis::Decision::Reject;
                return p.filterAccepted ? ndis::Decision::Accept : ndis::Decision::Drop;
            };
        }};
    Process& listener = net_->Spawn(peer_, {TestProgram("tcp_sink"), std::to_string(kListenPort), "--quiet"});
    ASSERT_TRUE(WaitForTcpListen(peer_, kListenPort)) << listener.Output();
    // 0 connected, 1 refused; a refusal slower than the probe's wait shows as 2.
    auto connectFromWorkstation = [&] {
        return Exec(ws_, {TestProgram("tcp_probe"), kPeer, std::to_string(kListenPort), "--timeout", "1000"}).exitCode;
    };
    EXPECT_EQ(connectFromWorkstation(), 0);

    {
        Backend backend(ws_, config);
        ASSERT_TRUE(backend.started());
        EXPECT_EQ(Ping(peer_, kWorkstation), 0);
        EXPECT_EQ(Ping(peer_, kWorkstation), 0);
        EXPECT_EQ(connectFromWorkstation(), 1);
        EXPECT_EQ(backend.Stop(), 0);
    }
    EXPECT_EQ(connectFromWorkstation(), 0);
}

}  // namespace
