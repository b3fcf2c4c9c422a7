// Host names learnt from the DNS traffic of the workstation's programs, with
// a real name server (dnsmasq) on the LAN and answers forged by peers.
#include "WaldrNetwork.h"

namespace integration {
namespace {

using Lan = TestNetwork;
using pavise::harness::TestProgram;
using pavise::harness::WaitFor;

class HostNames : public WaldrNetwork {
protected:
    // The name the daemon holds for an address, "-" for none.
    std::string NameOf(const std::string& address) const {
        const auto r = Ctl({"read-host-names", address});
        EXPECT_TRUE(r.Ok()) << r.err;
        const auto space = r.out.find(' ');
        return space == std::string::npos ? r.out : r.out.substr(space + 1, r.out.find('\n') - space - 1);
    }
    // An answer from `from` (a namespace, where it binds port 53) to the
    // workstation's port `port`.
    void Forge(const std::string& from, int port, const std::string& name, int id, const std::string& address) {
        const auto r = net_->Exec(from, {TestProgram("dns_probe"), "answer", Lan::kWorkstationAddress,
                                         std::to_string(port), name, std::to_string(id), address});
        ASSERT_TRUE(r.Ok()) << r.out << r.err;
    }
};

// A program resolves a name through an alias and connects: the connection
// table names the host it asked for, until the answer's time to live ends.
TEST_F(HostNames, AProgramsConnectionIsNamedByTheNameItLookedUp) {
    LoadLevel("middle");
    net_->Spawn(net_->Internet(), {TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Internet(), 8080));
    net_->ServeDns({"--host-record=web.example.test," + std::string(Lan::kInternetAddress),
                    "--cname=www.example.test,web.example.test", "--local-ttl=1"});
    auto& watch = net_->Spawn("", {Program("pavisectl"), "watch", "--device", socket_, "--interval", "100"});
    ASSERT_TRUE(watch.WaitForOutput("Ctrl-C stops")) << watch.Output();

    auto& probe = net_->Spawn(net_->Workstation(), {TestProgram("tcp_probe"), "www.example.test", "8080", "--hold", "3000"});
    EXPECT_TRUE(watch.WaitForOutput("remote=" + std::string(Lan::kInternetAddress) + ":8080", Millis(8000)))
        << watch.Output() << probe.Output();
    EXPECT_TRUE(watch.WaitForOutput("host=www.example.test")) << watch.Output();
    EXPECT_EQ(NameOf(Lan::kInternetAddress), "www.example.test");
    const auto table = Ctl({"read-connections"});
    EXPECT_NE(table.out.find("host=www.example.test"), std::string::npos) << table.out;
    EXPECT_EQ(probe.Wait(Millis(8000)), 0) << probe.Output();

    // The server gave a time to live of 1 s; the daemon holds a name at least 5 s.
    EXPECT_TRUE(WaitFor([&] { return NameOf(Lan::kInternetAddress) == "-"; }, Millis(10000)));
}

// A name looked up over TCP is learnt too: the connection to port 53 never
// skips the queue, or its answer would pass unread once the query had
// marked it.
TEST_F(HostNames, ANameLookedUpOverTcpIsLearnt) {
    LoadLevel("middle");
    net_->ServeDns({"--host-record=tcp.example.test," + std::string(Lan::kInternetAddress)});
    const auto r = net_->Exec(net_->Workstation(),
                              {TestProgram("dns_probe"), "ask-tcp", Lan::kLanAddress, "tcp.example.test", "4661"});
    ASSERT_TRUE(r.Ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("answer"), std::string::npos) << r.out;
    EXPECT_EQ(NameOf(Lan::kInternetAddress), "tcp.example.test");
}

// Only an answer to the query the machine sent, from the server it asked,
// names an address: forged answers from a third address, with a wrong id or
// to a port that asked nothing plant nothing, and leave the real one believed.
TEST_F(HostNames, ForgedAnswersPlantNoName) {
    LoadLevel("middle");
    auto& asker = net_->Spawn(net_->Workstation(), {TestProgram("dns_probe"), "ask", Lan::kLanAddress,
                                                    "bank.example.test", "4660", "40000", "4000"});
    ASSERT_TRUE(asker.WaitForOutput("asked")) << asker.Output();

    Forge(net_->Internet(), 40000, "bank.example.test", 4660, "203.0.113.66");
    Forge(net_->Lan(), 40000, "bank.example.test", 4661, "203.0.113.67");
    Forge(net_->Lan(), 40001, "bank.example.test", 4660, "203.0.113.68");
    Forge(net_->Lan(), 40000, "bank.example.test", 4660, "203.0.113.69");
    EXPECT_TRUE(asker.WaitForOutput("answer")) << asker.Output();

    EXPECT_TRUE(WaitFor([&] { return NameOf("203.0.113.69") == "bank.example.test"; }, Millis(3000)));
    for (const char* planted : {"203.0.113.66", "203.0.113.67", "203.0.113.68"})
        EXPECT_EQ(NameOf(planted), "-") << planted;
}

}  // namespace
}  // namespace integration
