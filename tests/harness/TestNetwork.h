#pragma once
// A throw-away network for integration tests, made of network namespaces:
//
//   workstation                 lan (also the router)               internet
//   eth0 192.168.50.1/24 ─veth─ eth0 192.168.50.2/24
//   default via .50.2           eth1 203.0.113.1/24 ─veth─ eth0 203.0.113.2/24
//                               ip_forward on                      default via 203.0.113.1
//
// Names are "pvt-<pid>-<n>-<role>", so parallel test processes never collide and a later
// run can tell leftovers of a dead process from namespaces still in use.
//
//   TestNetwork net;                                   // in a test run as root
//   Process& sink = net.Spawn(net.Workstation(), {TestProgram("tcp_sink"), "445"});
//   ASSERT_TRUE(WaitForTcpListen(net.Workstation(), 445)) << sink.Output();
//   ExecResult r = net.Exec(net.Lan(), {TestProgram("tcp_probe"),
//                                       TestNetwork::kWorkstationAddress, "445"});
//   EXPECT_EQ(r.exitCode, 0) << r.out;                // 1 refused, 2 timeout

#include <deque>
#include <string>
#include <vector>

#include "Process.h"

namespace pavise::harness {

class TestNetwork {
public:
    static constexpr const char* kWorkstationAddress = "192.168.50.1";
    static constexpr const char* kLanAddress = "192.168.50.2";
    static constexpr const char* kRouterInternetAddress = "203.0.113.1";
    static constexpr const char* kInternetAddress = "203.0.113.2";
    static constexpr const char* kLanNetwork = "192.168.50.0/24";
    // After EnableIpv6, on the workstation–LAN link only.
    static constexpr const char* kWorkstationAddress6 = "fd00:50::1";
    static constexpr const char* kLanAddress6 = "fd00:50::2";

    // Sweeps stale namespaces, then builds the network. Throws std::runtime_error (after
    // removing whatever was already made) if any step fails.
    TestNetwork();
    // Stops the programs started through Spawn, kills anything else still running in the
    // namespaces, and deletes them.
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // Turns IPv6 on between the workstation and the LAN (addresses above, no
    // duplicate-address wait); the other links stay IPv4 only.
    void EnableIpv6();
    // Serves DNS from the LAN address (dnsmasq, no upstream) with `options`
    // such as "--host-record=web.example.test,203.0.113.2", and makes it the
    // workstation's name server: programs there resolve through it as through
    // any resolver (ip netns exec mounts /etc/netns/<ns>/resolv.conf).
    Process& ServeDns(const Argv& options);

    const std::string& Workstation() const { return workstation_; }
    const std::string& Lan() const { return lan_; }
    const std::string& Internet() const { return internet_; }
    std::vector<std::string> Namespaces() const;

    ExecResult Exec(const std::string& ns, const Argv& argv, Millis timeout = Millis(10000)) const;
    // The network keeps the process and stops it before the namespaces go away.
    Process& Spawn(const std::string& ns, const Argv& argv);

    // Deletes "pvt-<pid>-..." namespaces whose creating process is gone, killing the
    // programs left inside them.
    static void SweepStale();
    // Every namespace the harness may have made, from `ip netns list`.
    static std::vector<std::string> ListOurs();

private:
    void Build();
    void Teardown();
    void Ip(const std::string& ns, const Argv& args);
    void Sysctl(const std::string& ns, const std::string& key, const std::string& value);

    std::string prefix_;
    std::string workstation_, lan_, internet_;
    std::vector<std::string> created_;
    std::deque<Process> processes_;
};

}  // namespace pavise::harness
