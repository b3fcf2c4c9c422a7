// Real packets through the queue, inside namespaces this test creates: a
// workstation joined to a peer by a veth pair. Nothing touches the machine's
// own namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/NdisInterception.h"
#include "driver/PacketFilter.h"
#include "platform/ndis/ModelProtocol.h"
#include "platform/ndis/NetfilterAdapter.h"

extern char** environ;

namespace {

constexpr const char* kWorkstation = "10.199.0.1";
constexpr const char* kPeer = "10.199.0.2";
constexpr std::uint16_t kQueue = 7;
constexpr std::uint16_t kListenPort = 7777;

// Runs a program (no shell) and returns its exit code; its output goes to *out.
int Exec(std::vector<std::string> args, std::string* out = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(pipeFds[0]);
    if (out) *out = text;
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A workstation and a peer namespace joined by a veth pair; deleted again
// whatever happens to the test.
class Namespaces {
public:
    Namespaces() : ws_("pvs-ws-" + std::to_string(getpid())), peer_("pvs-peer-" + std::to_string(getpid())) {
        ok_ = Exec({"ip", "netns", "add", ws_}) == 0 && Exec({"ip", "netns", "add", peer_}) == 0 &&
              Exec({"ip", "-n", ws_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", peer_}) ==
                  0 &&
              Setup(ws_, kWorkstation) && Setup(peer_, kPeer);
    }
    ~Namespaces() {
        Exec({"ip", "netns", "del", ws_});
        Exec({"ip", "netns", "del", peer_});
    }
    bool ok() const { return ok_; }
    const std::string& ws() const { return ws_; }
    const std::string& peer() const { return peer_; }

private:
    static bool Setup(const std::string& ns, const std::string& address) {
        return Exec({"ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0"}) == 0 &&
               Exec({"ip", "-n", ns, "link", "set", "eth0", "up"}) == 0 &&
               Exec({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0;
    }
    std::string ws_, peer_;
    bool ok_ = false;
};

bool EnterNamespace(const std::string& ns) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Runs `body` in a child process inside `ns`; returns its pid.
pid_t Spawn(const std::string& ns, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(EnterNamespace(ns) ? body() : 99);
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int InNamespace(const std::string& ns, const std::function<int()>& body) { return Wait(Spawn(ns, body)); }

int Ping(const std::string& ns, const std::string& to) {
    return Exec({"ip", "netns", "exec", ns, "ping", "-n", "-q", "-c", "1", "-W", "1", to});
}

// Echo requests the namespace has received so far.
long InEchos(const std::string& ns) {
    std::string snmp;
    Exec({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}, &snmp);
    std::istringstream in(snmp);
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

std::string Rules(const std::string& ns) {
    std::string out;
    Exec({"ip", "netns", "exec", ns, "iptables", "-w", "-S"}, &out);
    return out;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The table {address-only, any address, receive, block}: every received
// IPv4 frame is blocked unless its local address ends in 255.
std::vector<waldr::FilterRecord> BlockReceivedTable() {
    waldr::FilterRecord r{};
    r.EtherType.setHost(0x0800);
    r.IpProtocol = 0;
    r.Direction = waldr::kDirReceive;
    r.Action = waldr::kActionBlock;
    return {r};
}

struct BackendConfig {
    // Judged by the packet filter with this table, unless a judge is given.
    std::vector<waldr::FilterRecord> table = BlockReceivedTable();
    waldr::FrameJudge judge;
    std::function<ndis::PacketObserver(ndis::NetfilterAdapter&)> observer;
};

// The daemon's packet path, running in a child inside the workstation
// namespace until the control pipe is written to or closed.
class Backend {
public:
    Backend(const std::string& ns, BackendConfig config) {
        int ready[2], control[2];
        if (pipe(ready) != 0 || pipe(control) != 0) return;
        pid_ = Spawn(ns, [&]() -> int {
            close(ready[0]);
            close(control[1]);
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
            ndis::NetfilterAdapter adapter(model, mstcp);
            if (config.observer) adapter.SetObserver(config.observer(adapter));
            adapter.SetBindingsChanged([&] { driver.HookAllBoundProtocols(); });
            try {
                adapter.Start(kQueue);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 3;
            }
            std::thread loop([&] { adapter.Run(); });
            [[maybe_unused]] ssize_t w = write(ready[1], "R", 1);
            char c;
            [[maybe_unused]] ssize_t r = read(control[0], &c, 1);
            adapter.Stop();
            loop.join();
            return 0;
        });
        close(ready[1]);
        close(control[0]);
        control_ = control[1];
        char c = 0;
        started_ = read(ready[0], &c, 1) == 1 && c == 'R';
        close(ready[0]);
    }
    ~Backend() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait(pid_);
        }
        if (control_ >= 0) close(control_);
    }
    bool started() const { return started_; }
    // Asks the backend to stop and returns its exit code.
    int Stop() {
        [[maybe_unused]] ssize_t w = write(control_, "S", 1);
        const int rc = Wait(pid_);
        pid_ = -1;
        return rc;
    }
    void Kill() {
        kill(pid_, SIGKILL);
        Wait(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    bool started_ = false;
};

class Netfilter : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (Exec({"iptables", "--version"}) != 0 || Exec({"ping", "-V"}) != 0)
            GTEST_SKIP() << "needs iptables and ping";
        ASSERT_TRUE(ns_.ok());
        ASSERT_EQ(Ping(ns_.peer(), kWorkstation), 0) << "the link itself does not work";
    }
    Namespaces ns_;
};

TEST_F(Netfilter, ReceivedTrafficIsBlockedOutgoingPassesAndStoppingRestoresEverything) {
    Backend backend(ns_.ws(), {});
    ASSERT_TRUE(backend.started());
    const std::string rules = Rules(ns_.ws());
    EXPECT_EQ(Count(rules, "-A INPUT -j WALDR"), 1) << rules;
    EXPECT_EQ(Count(rules, "-A OUTPUT -j WALDR"), 1) << rules;
    // One queue rule for loopback SYNs, one for everything else.
    EXPECT_EQ(Count(rules, "--queue-bypass"), 2) << rules;

    EXPECT_NE(Ping(ns_.peer(), kWorkstation), 0);
    // The workstation's request still goes out (its reply is a received frame).
    const long echos = InEchos(ns_.peer());
    EXPECT_NE(Ping(ns_.ws(), kPeer), 0);
    EXPECT_EQ(InEchos(ns_.peer()), echos + 1);
    // Loopback is never queued.
    EXPECT_EQ(Ping(ns_.ws(), "127.0.0.1"), 0);

    EXPECT_EQ(backend.Stop(), 0);
    EXPECT_EQ(Count(Rules(ns_.ws()), "WALDR"), 0) << Rules(ns_.ws());
    EXPECT_EQ(Ping(ns_.peer(), kWorkstation), 0);
    EXPECT_EQ(Ping(ns_.ws(), kPeer), 0);
}

TEST_F(Netfilter, FirstSentPacketOfAFreshBindingIsJudged) {
    auto blockSent = [](const std::uint8_t*, std::size_t, std::uint8_t direction) -> std::uint8_t {
        return direction == 1 ? 0 : 1;
    };
    Backend backend(ns_.ws(), {.judge = blockSent, .observer = {}});
    ASSERT_TRUE(backend.started());
    const long echos = InEchos(ns_.peer());
    EXPECT_NE(Ping(ns_.ws(), kPeer), 0);
    EXPECT_EQ(InEchos(ns_.peer()), echos);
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
    Backend backend(ns_.ws(), {.judge = countAll, .observer = {}});
    ASSERT_TRUE(backend.started());
    std::string out;
    EXPECT_EQ(
        Exec({"ip", "netns", "exec", ns_.peer(), "ping", "-n", "-q", "-f", "-c", "20000", "-w", "20", kWorkstation},
             &out),
        0)
        << out;
    EXPECT_GE(judged->load(), 40000);  // each request and each reply
    EXPECT_EQ(backend.Stop(), 0);
    EXPECT_EQ(Count(Rules(ns_.ws()), "WALDR"), 0);
    munmap(judged, sizeof(std::atomic<int>));
}

TEST_F(Netfilter, TrafficPassesWhileNoOneReadsAndARestartReplacesLeftoverRules) {
    {
        Backend crashed(ns_.ws(), {});
        ASSERT_TRUE(crashed.started());
        EXPECT_NE(Ping(ns_.peer(), kWorkstation), 0);
        crashed.Kill();
    }
    EXPECT_EQ(Count(Rules(ns_.ws()), "-A INPUT -j WALDR"), 1);
    EXPECT_EQ(Ping(ns_.peer(), kWorkstation), 0);  // the queue is bypassed

    Backend restarted(ns_.ws(), {});
    ASSERT_TRUE(restarted.started());
    // A second copy cannot take the queue and leaves the running one's rules.
    EXPECT_EQ(InNamespace(ns_.ws(),
                          [] {
                              ndis::Ndis model(ndis::MakeVersion(5, 0));
                              ndis::ModelProtocol mstcp(model, {.name = "MSTCP", .major = 4, .keepFrames = false});
                              ndis::NetfilterAdapter second(model, mstcp);
                              try {
                                  second.Start(kQueue);
                              } catch (const std::runtime_error&) {
                                  return 0;
                              }
                              return 1;
                          }),
              0);
    const std::string rules = Rules(ns_.ws());
    EXPECT_EQ(Count(rules, "-A INPUT -j WALDR"), 1) << rules;
    EXPECT_EQ(Count(rules, "-j NFQUEUE"), 2) << rules;  // loopback SYNs and the rest
    EXPECT_NE(Ping(ns_.peer(), kWorkstation), 0);
    EXPECT_EQ(restarted.Stop(), 0);
    EXPECT_EQ(Count(Rules(ns_.ws()), "WALDR"), 0);
}

TEST_F(Netfilter, ObserverHoldsPacketsForAnotherThreadAndRejectsConnects) {
    auto passAll = [](const std::uint8_t*, std::size_t, std::uint8_t) -> std::uint8_t { return 1; };
    BackendConfig config{.judge = passAll, .observer = [](ndis::NetfilterAdapter& adapter) -> ndis::PacketObserver {
                             return [&adapter](const ndis::QueuedPacket& p) {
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
                                     std::thread([&adapter, id = p.id] {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                         adapter.Verdict(id, ndis::Decision::Accept);
                                     }).detach();
                                     return ndis::Decision::Hold;
                                 }
                                 // A local program's SYN to the listening port is refused.
                                 if (p.outgoing && p.ip[9] == 6 && p.size >= ihl + 14 && p.ip[ihl + 13] == 0x02 &&
                                     (p.ip[ihl + 2] << 8 | p.ip[ihl + 3]) == kListenPort)
                                     return ndis::Decision::Reject;
                                 return p.filterAccepted ? ndis::Decision::Accept : ndis::Decision::Drop;
                             };
                         }};
    const pid_t listener = Spawn(ns_.peer(), [] {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kListenPort);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) return 1;
        pause();
        return 0;
    });
    auto connectFromWorkstation = [&] {
        return InNamespace(ns_.ws(), [] {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            timeval timeout{2, 0};
            setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kListenPort);
            inet_pton(AF_INET, kPeer, &a.sin_addr);
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
            return errno == ECONNREFUSED ? 1 : 2;
        });
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(connectFromWorkstation(), 0);

    {
        Backend backend(ns_.ws(), config);
        ASSERT_TRUE(backend.started());
        EXPECT_EQ(Ping(ns_.peer(), kWorkstation), 0);
        EXPECT_EQ(Ping(ns_.peer(), kWorkstation), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(connectFromWorkstation(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(backend.Stop(), 0);
    }
    EXPECT_EQ(connectFromWorkstation(), 0);
    kill(listener, SIGKILL);
    Wait(listener);
}

}  // namespace
