// The daemon's traffic history with real traffic: a fast-path bulk transfer
// and UDP are in it, as the peer counted them, within a flush; refusals of
// both kinds are counted; a restart keeps it all.
#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

// Runs the daemon with a state directory inside the test's folder and a history flush of one
// second, then reads the history back through pavisectl as CSV. The tests send real traffic, add
// up a named column over the rows that match their options, and compare it with what the sockets
// counted. Counts show up only some time after the traffic, so the first look at a figure polls
// for it; once it is there, later looks read it a single time.
class TrafficHistory : public WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The base set-up has a daemon running by now; it is replaced by one that keeps history in
        // the test's folder.
        Restart();
    }
    // Stop comes first and the state directory is the same on every call, so the next daemon finds
    // what the last one stored.
    void Restart() {
        daemon_->Stop();
        StartDaemon(nullptr, {"--state-dir", (dir_ / "state").string(), "--history-flush", "1"});
    }

    // pavisectl history's CSV rows, split into fields (header first).
    std::vector<std::vector<std::string>> History(Argv options) const {
        Argv argv{Program("pavisectl"), "history", "--device", socket_, "--since", "1d", "--format", "csv"};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto r = net_->Exec("", argv);
        // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure
        // the output is still parsed, and may give no rows.
        EXPECT_TRUE(r.Ok()) << r.out << r.err;
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::string field;
            bool quoted = false;
            for (char c : line) {
                // Quotes are dropped and only switch the state, so a comma between them stays in
                // its field: a,"b,c",d gives a / b,c / d.
                if (c == '"')
                    quoted = !quoted;
                else if (c == ',' && !quoted)
                    fields.push_back(std::exchange(field, {}));
                else
                    field += c;
            }
            // No comma follows the last field, so it is added here; an empty line gives one empty
            // field.
            fields.push_back(field);
            rows.push_back(fields);
        }
        return rows;
    }
    // The sum of column `name` over every row of `options`.
    std::uint64_t Sum(const Argv& options, const std::string& name) const {
        const auto rows = History(options);
        if (rows.empty()) return 0;
        // For an unknown name this is the header's length, which no row of that length reaches, so
        // the sum is 0.
        const auto column = std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
        std::uint64_t sum = 0;
        // Starts at 1 to pass over the header. The fields must be numbers: std::stoull throws on
        // others.
        for (std::size_t i = 1; i < rows.size(); ++i)
            if (std::size_t(column) < rows[i].size()) sum += std::stoull(rows[i][std::size_t(column)]);
        return sum;
    }
    // Returns the last sum read even when the time runs out, so the caller's own check fails with
    // the figure that was reached.
    std::uint64_t WaitForSum(const Argv& options, const std::string& name, std::uint64_t atLeast) const {
        std::uint64_t sum = 0;
        pavise::harness::WaitFor([&] { return (sum = Sum(options, name)) >= atLeast; }, Millis(15000));
        return sum;
    }

    std::string AllRows(const Argv& options) const {
        std::string text;
        for (const auto& row : History(options)) {
            for (const auto& field : row) text += field + " | ";
            text += "\n";
        }
        return text;
    }
    // The bulk connection's descriptor belongs to the test process, so its traffic is looked up
    // under the test's own binary.
    static std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }
};

// Sends `bytes` to the LAN's sink; the sink's count is what the peer received.
TEST_F(TrafficHistory, ABulkTransferAndDatagramsAreInTheHistoryAsThePeerCountedThemAndOutliveARestart) {
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
    ASSERT_TRUE(program.Opened());
    LoadLevel("middle");
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8084", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8084));
    const int fd = ConnectFromWorkstation(8084);
    ASSERT_GE(fd, 0);
    constexpr std::uint64_t kBytes = 50'000'000;
    std::vector<char> chunk(65536, 'h');
    for (std::uint64_t sent = 0; sent < kBytes;) {
        // The last piece is cut to what is left: after 762 full chunks (49,938,432 bytes) it is
        // 61,568. MSG_NOSIGNAL makes a broken connection an error here instead of a SIGPIPE that
        // ends the test.
        const ssize_t n = ::send(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += std::uint64_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Only the sending side is shut, so the peer's close can still be seen as readable. Waiting
    // for it before reading the counters lets late retransmissions be counted.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the sink closes once it has read everything";
    // What went on the wire, retransmissions included, as the transport's counters count it.
    tcp_info info{};
    // The kernel may fill in less than the whole struct; the rest stays zero.
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    ::close(fd);
    const double onTheWire = double(info.tcpi_bytes_sent);

    const std::string udpProbe = fs::canonical(TestProgram("udp_probe")).string();
    net_->Spawn(net_->Lan(), {TestProgram("udp_server"), "8085", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForUdpBound(net_->Lan(), 8085));
    // 200 datagrams of 1000 bytes make 200,000 bytes each way, as the server echoes them.
    constexpr int kDatagrams = 200, kSize = 1000;
    // In the test's cgroup, which the daemon's socket hooks watch: the probe
    // is named by what it was when it acted, though it is gone before the next take.
    auto& udp =
        SpawnInCgroup(net_->Workstation(),
                      {TestProgram("udp_probe"), TestNetwork::kLanAddress, "8085", "--size", std::to_string(kSize),
                       "--count", std::to_string(kDatagrams), "--recv", "--timeout", "2000", "--quiet"});
    // A probe that did not end in time gives an empty optional, which is not equal to 0 either.
    ASSERT_EQ(udp.Wait(Millis(10000)), 0);

    const Argv self{"--program", Self()};
    // Allows 0.5 % of 50,000,000, that is 250,000 bytes, to either side; the datagrams' sums below
    // must match exactly.
    EXPECT_NEAR(double(WaitForSum(self, "sent", kBytes)), onTheWire, kBytes * 0.005);
    EXPECT_GE(Sum(self, "made"), 1u);
    const Argv udpProgram{"--program", udpProbe};
    EXPECT_EQ(WaitForSum(udpProgram, "sent", kDatagrams * kSize), std::uint64_t(kDatagrams * kSize)) << AllRows({});
    EXPECT_EQ(WaitForSum(udpProgram, "received", kDatagrams * kSize), std::uint64_t(kDatagrams * kSize));

    Restart();
    // Read once, without polling: the restarted daemon must have the old counts from the start.
    EXPECT_NEAR(double(Sum(self, "sent")), onTheWire, kBytes * 0.005) << "kept across the restart";
    EXPECT_EQ(Sum(udpProgram, "sent"), std::uint64_t(kDatagrams * kSize));
    const auto json = net_->Exec("", {Program("pavisectl"), "history", "--device", socket_, "--by", "day", "--format",
                                      "json", "--program", udpProbe});
    EXPECT_NE(json.out.find("\"program\": \"" + udpProbe + "\""), std::string::npos) << json.out;
}

TEST_F(TrafficHistory, RefusalsOfTheIpRulesAndOfPerProgramControlAreCounted) {
    LoadRule(BlockEveryReceived());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Ping(net_->Lan(), TestNetwork::kWorkstationAddress));
    const Argv ip{"--rows", "ip-refusals"};
    EXPECT_GE(WaitForSum(ip, "refused", 3), 3u);
    const auto rows = History(ip);
    // Row 0 is the header, so the first refusal is row 1 and needs two rows.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1][2], "icmp-in");
    EXPECT_EQ(rows[1][3], "192.168.50.0/24") << "the remote network only";

    // With the IP rule's filter off, the refusal counted next is per-program control's.
    ASSERT_TRUE(Ctl({"filter", "off"}).Ok());
    ProgramSide program(socket_, [](const waldr::AppRequest&) { return false; });
    ASSERT_TRUE(program.Opened());
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8086", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8086));
    auto& refusedProbe = SpawnInCgroup(
        net_->Workstation(), {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8086", "--timeout", "1500"});
    // Exit code 1 is the probe's own failure; a probe still running would give no code.
    EXPECT_EQ(refusedProbe.Wait(Millis(10000)), 1) << "refused";
    const std::string probe = fs::canonical(TestProgram("tcp_probe")).string();
    const Argv refusals{"--rows", "refusals", "--program", probe};
    EXPECT_GE(WaitForSum(refusals, "refused", 1), 1u) << AllRows({"--rows", "refusals"});
    const auto refused = History(refusals);
    ASSERT_GE(refused.size(), 2u);
    EXPECT_EQ(refused[1][4], "tcp-connect");
    EXPECT_GE(Sum({"--program", probe}, "refused"), 1u) << "the traffic rows carry the program's refusals";

    // Comes last, as the checks above need the counts it clears.
    const auto clear = net_->Exec("", {Program("pavisectl"), "history", "clear", "--device", socket_});
    EXPECT_TRUE(clear.Ok()) << clear.err;
}

}  // namespace
}  // namespace integration
