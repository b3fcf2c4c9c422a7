// Per-program control that outlives the program answering: the daemon
// decides by the application table it was given, kept across its restarts,
// and what the table leaves to a person follows the fail mode while nobody
// answers. Played with pavisectl answer, the program's channel without
// windows, over a program folder of the test's.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

class ApplicationTable : public WaldrNetwork, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        state_ = dir_ / "state";
        RestartDaemon();
        // The same program under another path has no rule.
        unruled_ = dir_ / "other_probe";
        fs::copy_file(TestProgram("tcp_probe"), unruled_);
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8090", "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8090));
        folder_ = ProgramFolder();
    }
    bool FailOpen() const { return std::string(GetParam()) == "open"; }
    void RestartDaemon() {
        if (daemon_) daemon_->Stop();
        StartDaemon(GetParam(), {"--state-dir", state_.string()});
    }

    // A program folder whose only rule denies tcp_probe everything.
    fs::path ProgramFolder() {
        return RuleFolder("probe\t" + fs::canonical(TestProgram("tcp_probe")).string() +
                          "\tprobe\t1.0\t0\t\t0\t0\t0\t0\t0\t0\t0\t\t\t2\t2\n");
    }
    // pavisectl answer over the folder, allowing what no rule settles.
    pavise::harness::Process& StartAnswering() {
        auto& answer = net_->Spawn(
            "", {Program("pavisectl"), "answer", "--dir", folder_.string(), "--device", socket_, "--unknown", "allow"});
        EXPECT_TRUE(answer.WaitForOutput("answering")) << answer.Output();
        return answer;
    }
    int ConnectAs(const fs::path& program) {
        return net_
            ->Exec(net_->Workstation(), {program.string(), TestNetwork::kLanAddress, "8090", "--timeout", "1500"})
            .exitCode;
    }
    int Denied() { return ConnectAs(TestProgram("tcp_probe")); }
    int Unruled() { return ConnectAs(unruled_); }

    fs::path state_, folder_, unruled_;
};

// A denying rule holds when its answerer is killed; a program without a rule
// is refused failing closed while nobody answers, passes failing open, and is
// asked once an answerer is back.
TEST_P(ApplicationTable, ADenyingRuleHoldsAfterTheAnswererIsKilled) {
    auto& answer = StartAnswering();
    EXPECT_EQ(Denied(), 1);
    EXPECT_EQ(Unruled(), 0) << "asked and allowed";
    answer.Signal(SIGKILL);
    answer.Wait(Millis(5000));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Denied(), 1) << "try " << i << ": the rule went with its answerer";
    EXPECT_EQ(Unruled() == 0, FailOpen()) << "nobody answers";
    EXPECT_EQ(FailOpen(), daemon_->Output().find("no program answers") == std::string::npos) << daemon_->Output();

    auto& again = StartAnswering();
    EXPECT_EQ(Unruled(), 0);
    EXPECT_TRUE(again.WaitForOutput("verdict=allow (no rule)")) << again.Output();
    EXPECT_EQ(again.Output().find("verdict=deny"), std::string::npos) << "the table's refusal was put to it";
}

// SIGHUP reloads pavisectl answer's rules, as it reloads the desktop
// program's: the changed rule is in force, the answerer still answers.
TEST_P(ApplicationTable, SighupReloadsTheAnswerersRules) {
    auto& answer = StartAnswering();
    EXPECT_EQ(Denied(), 1);
    RuleFolder("probe\t" + fs::canonical(TestProgram("tcp_probe")).string() +
               "\tprobe\t1.0\t0\t\t1\t0\t0\t0\t0\t0\t0\t\t\t1\t0\n");
    answer.Signal(SIGHUP);
    ASSERT_TRUE(answer.WaitForOutput("reloaded")) << answer.Output();
    EXPECT_EQ(Denied(), 0) << "the reloaded rule allows it";
    EXPECT_EQ(Unruled(), 0) << "asked and allowed: the answerer still answers";
    EXPECT_TRUE(answer.WaitForOutput("verdict=allow (no rule)")) << answer.Output();
}

// A restarted daemon judges programs by the kept table before any program
// opens it; a damaged kept table is said and ignored, never applied in part.
TEST_P(ApplicationTable, ARestartedDaemonJudgesByTheKeptTable) {
    auto& answer = StartAnswering();
    answer.Signal(SIGTERM);
    EXPECT_EQ(answer.Wait(Millis(5000)), 0);
    RestartDaemon();
    EXPECT_NE(daemon_->Output().find("kept application table (1 rules)"), std::string::npos) << daemon_->Output();
    EXPECT_EQ(Denied(), 1) << "a restarted daemon let the denied program out";
    EXPECT_EQ(Unruled() == 0, FailOpen());
    EXPECT_NE(Ctl({"read-app-table"}).out.find("action=deny"), std::string::npos);

    {
        std::fstream kept(state_ / "apptable", std::ios::in | std::ios::out | std::ios::binary);
        kept.seekp(20);
        kept.put('\x7f');
    }
    RestartDaemon();
    EXPECT_NE(daemon_->Output().find("kept application table is ignored"), std::string::npos) << daemon_->Output();
    EXPECT_EQ(Denied(), 0) << "no table: per-program control is off until a program answers";
}

// The table is refused whole when it does not read: the one in force stays.
TEST_P(ApplicationTable, AMalformedTableIsRefusedAndTheOldOneStays) {
    ASSERT_TRUE(Ctl({"load-app-table", folder_.string()}).Ok());
    const auto bad = Ctl({"CTL_LOAD_APP_TABLE", "--in", "50564154020000000000000000000000"});
    EXPECT_NE(bad.out.find("status=0xC000000D"), std::string::npos) << bad.out;
    // Past the bound the device carries, refused before it reaches the table.
    const auto huge = Ctl({"CTL_LOAD_APP_TABLE", "--in-size", "300000"});
    EXPECT_EQ(huge.out.find("status=0x00000000"), std::string::npos) << huge.out.substr(0, 40);
    EXPECT_EQ(Denied(), 1);
    ASSERT_TRUE(Ctl({"clear-app-table"}).Ok());
    EXPECT_EQ(Denied(), 0);
}

// Sends over one TCP connection and one UDP socket every 20 ms for argv[4]
// seconds; says when the connection broke. argv: address tcp-port udp-port seconds
constexpr const char* kSendBoth = R"(
import socket, sys, time
tcp = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
print('connected', flush=True)
end = time.time() + float(sys.argv[4])
while time.time() < end:
    try:
        tcp.send(b't')
    except OSError as e:
        if tcp is not None:
            print('tcp ended', e.errno, flush=True)
        tcp = None
        tcp = socket.socket()  # stays unconnected: its sends fail quietly
    try:
        udp.sendto(b'u', (sys.argv[1], int(sys.argv[3])))
    except OSError:
        pass
    time.sleep(0.02)
)";

std::size_t Count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

// A program's connection and datagram socket, opened while its rule allowed
// them, stop within a second of the rule turning to deny; another program's
// connection, whose rule stays, goes on.
TEST_P(ApplicationTable, ARuleTurnedToDenyStopsWhatIsAlreadyOpen) {
    auto& collector = net_->Spawn(net_->Lan(), {TestProgram("udp_server"), "5140", "--no-echo"});
    ASSERT_TRUE(pavise::harness::WaitForUdpBound(net_->Lan(), 5140));
    const std::string python = fs::canonical("/usr/bin/python3").string();
    const std::string probe = fs::canonical(TestProgram("tcp_probe")).string();
    auto rule = [](const std::string& path, bool allowed) {
        return "p\t" + path + "\tp\t1\t0\t\t1\t1\t1\t1\t0\t0\t0\t\t\t" + (allowed ? "1\t0\n" : "2\t2\n");
    };
    ASSERT_TRUE(Ctl({"load-app-table", RuleFolder(rule(python, true) + rule(probe, true)).string()}).Ok());
    auto& sender = net_->Spawn(net_->Workstation(), {"/usr/bin/python3", "-u", "-c", kSendBoth,
                                                     TestNetwork::kLanAddress, "8090", "5140", "4"});
    ASSERT_TRUE(sender.WaitForOutput("connected", Millis(5000))) << sender.Output();
    auto& other = net_->Spawn(net_->Workstation(), {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8090",
                                                    "--hold", "2500", "--timeout", "5000"});
    ASSERT_TRUE(pavise::harness::WaitFor([&] { return Count(collector.Output(), "datagram ") > 10; }, Millis(3000)))
        << "the allowed program's datagrams did not pass";

    ASSERT_TRUE(Ctl({"load-app-table", RuleFolder(rule(python, false) + rule(probe, true)).string()}).Ok());
    EXPECT_TRUE(sender.WaitForOutput("tcp ended", Millis(1000))) << sender.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::size_t stopped = Count(collector.Output(), "datagram ");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(Count(collector.Output(), "datagram "), stopped) << "datagrams went on after the rule denied them";
    EXPECT_EQ(other.Wait(Millis(5000)).value_or(-1), 0) << "the other program's connection was ended";
    EXPECT_NE(daemon_->Output().find("ended the connection"), std::string::npos) << daemon_->Output();
}

// Connects to argv[1]:argv[2] every argv[3] ms for argv[4] seconds, each
// try given 50 ms; prints how many got through.
constexpr const char* kConnectStream = R"(
import socket, sys, time
ok = tries = 0
end = time.time() + float(sys.argv[4])
while time.time() < end:
    tries += 1
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=0.05).close()
        ok += 1
    except OSError:
        pass
    time.sleep(float(sys.argv[3]) / 1000)
print('connected', ok, 'of', tries, flush=True)
)";

// Restarts under a stream of SYNs to a port the level refuses and a denied
// program connecting all the while: failing closed, no SYN is answered and
// the denied program never gets through; the allowed program's connects are
// back as soon as the new daemon runs. Failing open a stop opens the machine
// by design; that case is not played.
TEST_P(ApplicationTable, RestartsOpenNothingWhileFailingClosed) {
    if (FailOpen()) GTEST_SKIP() << "failing open, a stop lets traffic pass by design";
    Listen(22);
    ASSERT_FALSE(Connect(net_->Lan(), TestNetwork::kWorkstationAddress, 22) == 2);
    LoadLevel("high");
    const std::string python = fs::canonical("/usr/bin/python3").string();
    const std::string probe = fs::canonical(TestProgram("tcp_probe")).string();
    ASSERT_TRUE(Ctl({"load-app-table", RuleFolder("p\t" + python + "\tp\t1\t0\t\t1\t1\t1\t1\t0\t0\t0\t\t\t2\t2\n" +
                                                  "p\t" + probe + "\tp\t1\t0\t\t1\t1\t1\t1\t0\t0\t0\t\t\t1\t0\n")
                                           .string()})
                    .Ok());
    auto& syns = net_->Spawn(net_->Lan(), {"/usr/bin/python3", "-u", "-c", kConnectStream,
                                           TestNetwork::kWorkstationAddress, "22", "2", "6"});
    auto& denied = net_->Spawn(net_->Workstation(), {"/usr/bin/python3", "-u", "-c", kConnectStream,
                                                     TestNetwork::kLanAddress, "8090", "20", "6"});
    std::vector<long> back;
    for (int i = 0; i < 5; ++i) {
        daemon_->Signal(SIGTERM);
        daemon_->Wait(Millis(5000));
        const auto stopped = std::chrono::steady_clock::now();
        StartDaemon(GetParam(), {"--state-dir", state_.string()});
        while (Connect(net_->Workstation(), TestNetwork::kLanAddress, 8090, 200) != 0 &&
               std::chrono::steady_clock::now() - stopped < std::chrono::seconds(5)) {}
        back.push_back(long(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()));
    }
    syns.Wait(Millis(10000));
    denied.Wait(Millis(10000));
    EXPECT_NE(syns.Output().find("connected 0 of"), std::string::npos) << "a refused port answered: " << syns.Output();
    EXPECT_NE(denied.Output().find("connected 0 of"), std::string::npos)
        << "the denied program got through: " << denied.Output();
    std::string times;
    for (long ms : back) times += std::to_string(ms) + " ms ";
    for (long ms : back) EXPECT_LT(ms, 3000) << "the allowed program's connects came back after " << times;
    std::printf("allowed connects back after each restart: %s\n", times.c_str());
}

// Sends five echo requests with 1000 bytes each from an ICMP echo socket
// (no privilege needed within net.ipv4.ping_group_range); prints how many
// replies came. argv: address
constexpr const char* kPingSocket = R"(
import socket, sys
six = ':' in sys.argv[1]
s = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_DGRAM,
                  socket.IPPROTO_ICMPV6 if six else socket.IPPROTO_ICMP)
s.settimeout(0.5)
replies = 0
for seq in range(5):
    s.sendto(bytes([128 if six else 8, 0, 0, 0, 0, 0, 0, seq]) + b'x' * 1000, (sys.argv[1], 0))
    try:
        replies += len(s.recv(2000)) > 1000
    except socket.timeout:
        pass
print('replies', replies, flush=True)
)";

// An echo socket carries no data for a program its rules refuse, over IPv4
// and IPv6; root's ordinary ping, a program its rule allows, works, and so
// does the kernel's answer to a peer's ping.
TEST_P(ApplicationTable, EchoSocketsAreJudgedForTheirProgram) {
    net_->EnableIpv6();
    ASSERT_TRUE(Ws({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}).Ok());
    const std::string python = fs::canonical("/usr/bin/python3").string();
    const std::string ping = fs::canonical("/usr/bin/ping").string();
    ASSERT_TRUE(Ctl({"load-app-table", RuleFolder("p\t" + python + "\tp\t1\t0\t\t1\t1\t1\t1\t0\t0\t0\t\t\t2\t2\n" +
                                                  "p\t" + ping + "\tp\t1\t0\t\t1\t1\t1\t1\t0\t0\t0\t\t\t1\t0\n")
                                           .string()})
                    .Ok());
    for (const char* peer : {TestNetwork::kLanAddress, TestNetwork::kLanAddress6}) {
        SCOPED_TRACE(peer);
        const auto denied = Ws({"/usr/bin/python3", "-c", kPingSocket, peer});
        EXPECT_NE(denied.out.find("replies 0"), std::string::npos) << denied.out << denied.err;
        EXPECT_TRUE(Ws({"ping", "-c", "2", "-W", "1", peer}).Ok()) << "root's ping was refused";
    }
    EXPECT_TRUE(Ping(net_->Lan(), TestNetwork::kWorkstationAddress));
    ASSERT_TRUE(Ctl({"clear-app-table"}).Ok());
    const auto unjudged = Ws({"/usr/bin/python3", "-c", kPingSocket, TestNetwork::kLanAddress});
    EXPECT_NE(unjudged.out.find("replies 5"), std::string::npos) << "with no control: " << unjudged.out << unjudged.err;
}

INSTANTIATE_TEST_SUITE_P(Fail, ApplicationTable, ::testing::Values("closed", "open"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace integration
