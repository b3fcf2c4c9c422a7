/*
 * Exercises the harness against real network namespaces: programs are started in one namespace,
 * reached from another, and their printed lines and exit codes are compared with what the path
 * should give. The fixture builds a fresh TestNetwork for each test that uses it, and the teardown
 * tests build or sweep namespaces themselves. Servers run in the background, so a test first waits
 * for the socket to appear, then probes, then reads the server's output. Creating namespaces needs
 * root; without it the tests skip.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "TestNetwork.h"

using namespace pavise::harness;
using namespace std::chrono_literals;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Gone, or a zombie waiting for whoever adopted it.
bool ProcessEnded(pid_t pid) {
    // Up to 100 looks, 20 ms apart, give the process about two seconds to go away. A stat file
    // that cannot be opened or read makes the extraction fail, which counts as ended.
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidField, comm, state;
        // The line starts like "123 (sleep) S", so the third word is the state as long as the
        // program name holds no space.
        if (!(stat >> pidField >> comm >> state) || state == "Z") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Returns connect's own result, 0 or -1. The socket is closed at once, so a peer sees a connection
// that carries no data.
int ConnectTo(const char* ip, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    return rc;
}

class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can use net without
        // checking that it holds a value.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        // The optional delays building the network until the root check has passed; the fixture's
        // destruction takes it down again.
        net.emplace();
    }
    std::optional<TestNetwork> net;
};

}  // namespace

// Each path a test will use: the LAN peer directly, the internet peer through the router,
// and the workstation out to the internet peer. Addresses arrive unchanged (no NAT).
TEST_F(HarnessTest, TcpReachesAcrossEveryPath) {
    struct Case {
        const std::string& client;
        const std::string& server;
        const char* serverAddress;
        const char* clientAddress;
    };
    const Case cases[] = {
        {net->Lan(), net->Workstation(), TestNetwork::kWorkstationAddress, TestNetwork::kLanAddress},
        {net->Internet(), net->Workstation(), TestNetwork::kWorkstationAddress, TestNetwork::kInternetAddress},
        {net->Workstation(), net->Internet(), TestNetwork::kInternetAddress, TestNetwork::kWorkstationAddress},
    };
    // The cases use 8080, 8081 and 8082. The loop stops no sink and the first two both live in the
    // workstation, so one shared port could clash.
    std::uint16_t port = 8080;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client + " -> " + c.server);
        Process& sink = net->Spawn(c.server, {TestProgram("tcp_sink"), std::to_string(port), "--echo"});
        // Without this wait the probe could connect before the sink listens and be refused.
        ASSERT_TRUE(WaitForTcpListen(c.server, port)) << sink.Output();
        ExecResult probe = net->Exec(
            c.client, {TestProgram("tcp_probe"), c.serverAddress, std::to_string(port), "--send", "100000", "--recv"});
        EXPECT_TRUE(probe.Ok()) << probe.out << probe.err;
        EXPECT_TRUE(Contains(probe.out, "connected " + std::string(c.clientAddress) + ":")) << probe.out;
        EXPECT_TRUE(Contains(probe.out, "received 100000")) << probe.out;
        // The probe can finish before the sink has written its closing line, hence a wait and not
        // a single read.
        EXPECT_TRUE(sink.WaitForOutput("closed " + std::string(c.clientAddress) + ":")) << sink.Output();
        EXPECT_TRUE(Contains(sink.Output(), "bytes=100000")) << sink.Output();
        ++port;
    }
}

TEST_F(HarnessTest, ClosedPortsAreRefused) {
    // Nothing is started on port 9 here. Exit code 1 is kRefused from ProbeCommon.h, distinct from
    // a timeout (2) or another error (3).
    ExecResult tcp = net->Exec(net->Lan(), {TestProgram("tcp_probe"), TestNetwork::kWorkstationAddress, "9"});
    EXPECT_EQ(tcp.exitCode, 1);
    EXPECT_TRUE(Contains(tcp.out, "refused: Connection refused")) << tcp.out;
    // UDP has no handshake: the refusal is an ICMP port-unreachable that has to travel back
    // through the router to the sender.
    ExecResult udp =
        net->Exec(net->Internet(), {TestProgram("udp_probe"), TestNetwork::kWorkstationAddress, "9", "--recv"});
    EXPECT_EQ(udp.exitCode, 1);
    EXPECT_TRUE(Contains(udp.out, "refused")) << udp.out;
    // Without --recv the port-unreachables do not end a flood.
    ExecResult flood = net->Exec(
        net->Lan(), {TestProgram("udp_probe"), TestNetwork::kWorkstationAddress, "9", "--count", "2000", "--quiet"});
    EXPECT_TRUE(flood.Ok()) << flood.out << flood.err;
    EXPECT_TRUE(Contains(flood.out, "total sent=")) << flood.out;
    // Requires at least one counted refusal: "refused=12" passes, "refused=0" fails.
    EXPECT_FALSE(Contains(flood.out, "refused=0")) << flood.out;
}

TEST_F(HarnessTest, UdpAndIcmpCrossTheRouter) {
    ExecResult ping = net->Exec(net->Internet(), {"ping", "-c", "1", "-W", "2", TestNetwork::kWorkstationAddress});
    EXPECT_TRUE(ping.Ok()) << ping.out << ping.err;
    Process& server = net->Spawn(net->Workstation(), {TestProgram("udp_server"), "5000"});
    ASSERT_TRUE(WaitForUdpBound(net->Workstation(), 5000)) << server.Output();
    ExecResult probe = net->Exec(net->Internet(), {TestProgram("udp_probe"), TestNetwork::kWorkstationAddress, "5000",
                                                   "--bind", "4000", "--size", "77", "--count", "2", "--recv"});
    EXPECT_TRUE(probe.Ok()) << probe.out << probe.err;
    EXPECT_TRUE(Contains(probe.out, "sent 77 from 203.0.113.2:4000")) << probe.out;
    EXPECT_TRUE(Contains(probe.out, "reply 77 from 192.168.50.1:5000")) << probe.out;
    EXPECT_TRUE(server.WaitForOutput("datagram 77 from 203.0.113.2:4000")) << server.Output();
}

TEST_F(HarnessTest, ExecReportsStatusOutputAndTimeout) {
    ExecResult fail = net->Exec(net->Workstation(), {"ip", "-o", "-4", "addr", "show", "dev", "eth0"});
    EXPECT_TRUE(fail.Ok());
    EXPECT_TRUE(Contains(fail.out, "192.168.50.1/24")) << fail.out;
    ExecResult missing = net->Exec(net->Workstation(), {"ip", "link", "show", "dev", "nosuch0"});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_FALSE(missing.err.empty());
    // The 300 ms limit is far below the 30 s sleep, so the program is cut off. Ok() is false for a
    // timed-out result whatever its exit code.
    ExecResult slow = net->Exec(net->Workstation(), {"sleep", "30"}, 300ms);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_FALSE(slow.Ok());
}

TEST_F(HarnessTest, InProcessCodeRunsInsideTheNamespace) {
    Process& sink = net->Spawn(net->Lan(), {TestProgram("tcp_sink"), "7000"});
    ASSERT_TRUE(WaitForTcpListen(net->Lan(), 7000)) << sink.Output();
    // The status 3 for a failed connect stays apart from 125, 126 and 127, which the child code in
    // Process.cpp uses for an exception, a failed setns and a failed start.
    ExecResult child = RunInNamespace(net->Workstation(), [] {
        std::printf("hello from the child\n");
        return ConnectTo(TestNetwork::kLanAddress, 7000) == 0 ? 0 : 3;
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_TRUE(Contains(child.out, "hello from the child"));
    // The peer sees the workstation's address: the child's socket lived in the workstation.
    EXPECT_TRUE(sink.WaitForOutput("accepted 192.168.50.1:"));

    // A listener made under ScopedNetns stays in the workstation after the thread returns.
    int listener = -1;
    {
        // The inner scope bounds the stay in the workstation. An ASSERT that returns early still
        // runs the destructor, which moves the thread back.
        ScopedNetns inside(net->Workstation());
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7001);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
    }
    // Nobody calls accept: the kernel completes the handshake and queues the connection in the
    // backlog of 4.
    ExecResult probe = net->Exec(net->Lan(), {TestProgram("tcp_probe"), TestNetwork::kWorkstationAddress, "7001"});
    EXPECT_TRUE(probe.Ok()) << probe.out;
    close(listener);
}

// Background code keeps serving inside the namespace until it is stopped, and its
// return value is the exit status.
TEST_F(HarnessTest, BackgroundCodeServesInsideTheNamespaceUntilStopped) {
    Process server = SpawnInNamespace(net->Workstation(), [] {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        // SIGTERM is blocked before the listener exists, and the parent stops the child only after
        // seeing the listener. The signal therefore stays pending for sigwait instead of killing
        // the child.
        sigprocmask(SIG_BLOCK, &stop, nullptr);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7002);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) return 1;
        // Stdout is a file here, so this line may sit in the buffer until the child flushes on its
        // way out. That is why the test waits for the socket and reads the output only after Stop.
        std::printf("listening\n");
        int signal = 0;
        sigwait(&stop, &signal);
        return 5;
    });
    ASSERT_TRUE(WaitForTcpListen(net->Workstation(), 7002)) << server.Output();
    ExecResult probe = net->Exec(net->Lan(), {TestProgram("tcp_probe"), TestNetwork::kWorkstationAddress, "7002"});
    EXPECT_TRUE(probe.Ok()) << probe.out;
    EXPECT_TRUE(server.Running());
    // Status 5 proves that fn returned by itself within the grace time; death by SIGTERM would
    // give 128 + 15 = 143.
    EXPECT_EQ(server.Stop(), 5);
    EXPECT_TRUE(Contains(server.Output(), "listening")) << server.Output();
}

// Everything the network made is gone afterwards: namespaces, programs started through
// it, and programs that escaped into the background inside a namespace.
TEST(HarnessTeardown, LeavesNoNamespaceOrProcessBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    std::vector<std::string> names;
    pid_t spawned = -1, escaped = -1;
    {
        TestNetwork net;
        names = net.Namespaces();
        // Seeing each name listed now gives meaning to its absence after the teardown.
        for (const auto& n : names) ASSERT_TRUE(Has(TestNetwork::ListOurs(), n)) << n;
        spawned = net.Spawn(net.Internet(), {TestProgram("tcp_sink"), "80"}).Pid();
        // The shell prints the pid of its background sleep and exits, leaving the sleep orphaned.
        // The redirection keeps the sleep from holding the captured output pipes open.
        ExecResult bg = net.Exec(net.Lan(), {"sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"});
        ASSERT_TRUE(bg.Ok());
        escaped = static_cast<pid_t>(std::stol(bg.out));
        // Signal 0 delivers nothing and only tests that the process exists.
        ASSERT_EQ(kill(escaped, 0), 0);
    }
    auto left = TestNetwork::ListOurs();
    for (const auto& n : names) EXPECT_FALSE(Has(left, n)) << n;
    EXPECT_TRUE(ProcessEnded(spawned));
    EXPECT_TRUE(ProcessEnded(escaped));
}

TEST(HarnessTeardown, SweepRemovesOnlyNamespacesOfDeadCreators) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    // The child exits at once and is reaped, which leaves a pid that belonged to a real process
    // but no longer does. _exit keeps the child from running the test program's own exit handlers.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    // The pid inside the name marks the creator: the stale name carries the dead child's, the live
    // one this process's.
    const std::string stale = "pvt-" + std::to_string(dead) + "-0-ws";
    const std::string live = "pvt-" + std::to_string(getpid()) + "-999-ws";
    ASSERT_TRUE(Exec("", {"ip", "netns", "add", stale}).Ok());
    ASSERT_TRUE(Exec("", {"ip", "netns", "add", live}).Ok());
    TestNetwork::SweepStale();
    auto left = TestNetwork::ListOurs();
    EXPECT_FALSE(Has(left, stale));
    EXPECT_TRUE(Has(left, live));
    // Both names are deleted whatever the checks found, and the results are ignored because the
    // stale one is normally gone already.
    Exec("", {"ip", "netns", "del", live});
    Exec("", {"ip", "netns", "del", stale});
}
