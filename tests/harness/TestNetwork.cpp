/*
 * Builds a three-namespace network by running the ip tool, and takes it down again. The
 * constructor sweeps leftovers, derives the three names from one prefix and calls Build, which
 * lays out namespaces, links, addresses and routes in that order. A name enters created_ as soon
 * as its namespace exists, so Teardown can undo a half-finished build. Setup steps go through Ip
 * and Sysctl, which throw on failure, whereas Remove does not check its commands' results.
 * Programs started through Spawn live in processes_, which is emptied before the namespaces go.
 */
#include "TestNetwork.h"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pavise::harness {
namespace {

constexpr const char* kPrefix = "pvt-";

// Numbers the networks of one process, so two that are alive together differ: pvt-<pid>-0-ws, then
// pvt-<pid>-1-ws.
std::atomic<unsigned> counter{0};

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// `ip netns list` prints "name" or "name (id: N)" per line.
std::vector<std::string> AllNamespaces() {
    ExecResult r = pavise::harness::Exec("", {"ip", "netns", "list"});
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        auto words = Words(line);
        if (!words.empty()) names.push_back(words.front());
    }
    return names;
}

// Kills every process in the namespace by pid (as `ip netns pids` reports them) and
// deletes the name; the namespace itself ends once nothing holds it.
std::filesystem::path ResolverFolder(const std::string& ns) { return std::filesystem::path("/etc/netns") / ns; }

void Remove(const std::string& ns) {
    // Several rounds, because a process can fork between the listing and the kill, and a killed
    // one takes a moment to vanish. The delete below follows even if pids remain after the third
    // round.
    for (int round = 0; round < 3; ++round) {
        auto pids = Words(pavise::harness::Exec("", {"ip", "netns", "pids", ns}).out);
        if (pids.empty()) break;
        for (const auto& p : pids) {
            pid_t pid = static_cast<pid_t>(std::stol(p));
            // kill treats 0 and negative pids as process groups, or as every process, so only pids
            // above 1 are signalled, and never the test itself.
            if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
        }
        usleep(20000);
    }
    pavise::harness::Exec("", {"ip", "netns", "del", ns});
    std::error_code ignored;
    // The error_code overload keeps a filesystem error from throwing, since this also runs from
    // the destructor.
    std::filesystem::remove_all(ResolverFolder(ns), ignored);
}

// Expects a name that starts with kPrefix, as ListOurs returns them. "pvt-4711-0-ws" leaves
// "4711-0-ws", the dash is at 4 and the pid is 4711. A name without a number there counts as still
// in use and is kept.
bool CreatorGone(const std::string& ns) {
    // "pvt-<pid>-<n>-<role>"
    auto rest = ns.substr(std::string(kPrefix).size());
    auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    pid_t pid = 0;
    try {
        pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    } catch (const std::exception&) {
        return false;
    }
    // Signal 0 delivers nothing and only checks for existence. EPERM would mean a live process of
    // another user, so ESRCH alone counts as gone.
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::string> TestNetwork::ListOurs() {
    std::vector<std::string> ours;
    for (auto& n : AllNamespaces())
        if (n.rfind(kPrefix, 0) == 0) ours.push_back(n);
    return ours;
}

void TestNetwork::SweepStale() {
    for (const auto& ns : ListOurs())
        if (CreatorGone(ns)) Remove(ns);
}

TestNetwork::TestNetwork() {
    SweepStale();
    prefix_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    workstation_ = prefix_ + "-ws";
    lan_ = prefix_ + "-lan";
    internet_ = prefix_ + "-inet";
    // The destructor does not run for an object whose constructor throws, so the partial network
    // has to be removed here.
    try {
        Build();
    } catch (...) {
        Teardown();
        throw;
    }
}

TestNetwork::~TestNetwork() { Teardown(); }

// Ip("pvt-7-0-ws", {"link", "set", "lo", "up"}) runs "ip -n pvt-7-0-ws link set lo up"; an empty
// ns leaves out the -n.
void TestNetwork::Ip(const std::string& ns, const Argv& args) {
    Argv argv{"ip"};
    if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
    argv.insert(argv.end(), args.begin(), args.end());
    ExecResult r = pavise::harness::Exec("", argv);
    if (!r.Ok()) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("failed: " + cmd + ": " + r.err);
    }
}

void TestNetwork::Sysctl(const std::string& ns, const std::string& key, const std::string& value) {
    ScopedNetns inside(ns);  // /proc/sys/net belongs to the opening thread's namespace
    std::ofstream out("/proc/sys/net/" + key);
    out << value;
    // The value is buffered and may reach the kernel only on close, so the stream is tested
    // afterwards to catch a refused write.
    out.close();
    if (!out) throw std::runtime_error("cannot set " + key + " in " + ns);
}

void TestNetwork::Build() {
    for (const auto& ns : {workstation_, lan_, internet_}) {
        Ip("", {"netns", "add", ns});
        created_.push_back(ns);
        // The veths are made after this, so they come up without IPv6 and its chatter;
        // loopback keeps ::1.
        Sysctl(ns, "ipv6/conf/default/disable_ipv6", "1");
        Ip(ns, {"link", "set", "lo", "up"});
    }
    // The peer is created directly inside the other namespace, so both ends can be called eth0
    // without a clash.
    Ip(workstation_, {"link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", lan_});
    Ip(lan_, {"link", "add", "eth1", "type", "veth", "peer", "name", "eth0", "netns", internet_});
    Ip(workstation_, {"addr", "add", std::string(kWorkstationAddress) + "/24", "dev", "eth0"});
    Ip(lan_, {"addr", "add", std::string(kLanAddress) + "/24", "dev", "eth0"});
    Ip(lan_, {"addr", "add", std::string(kRouterInternetAddress) + "/24", "dev", "eth1"});
    Ip(internet_, {"addr", "add", std::string(kInternetAddress) + "/24", "dev", "eth0"});
    Ip(workstation_, {"link", "set", "eth0", "up"});
    Ip(lan_, {"link", "set", "eth0", "up"});
    Ip(lan_, {"link", "set", "eth1", "up"});
    Ip(internet_, {"link", "set", "eth0", "up"});
    Sysctl(lan_, "ipv4/ip_forward", "1");
    // Routes come last: the kernel accepts a gateway only if it is reachable through an interface
    // that is up and has an address.
    Ip(workstation_, {"route", "add", "default", "via", kLanAddress});
    Ip(internet_, {"route", "add", "default", "via", kRouterInternetAddress});
}

Process& TestNetwork::ServeDns(const Argv& options) {
    const std::filesystem::path folder = ResolverFolder(workstation_);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "resolv.conf") << "nameserver " << kLanAddress << "\n";
    // The host's configuration, resolver and hosts files are all shut out, so the answers depend
    // on the options alone. Staying in the foreground keeps the server a process that Teardown can
    // stop.
    Argv argv{"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv",
              "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
              std::string("--listen-address=") + kLanAddress};
    argv.insert(argv.end(), options.begin(), options.end());
    Process& server = Spawn(lan_, argv);
    if (!server.WaitForOutput("started")) throw std::runtime_error("dnsmasq did not start: " + server.Output());
    return server;
}

void TestNetwork::EnableIpv6() {
    for (const auto& [ns, address] : {std::pair{workstation_, kWorkstationAddress6}, std::pair{lan_, kLanAddress6}}) {
        // Must precede the enabling, so that the automatic link-local address skips duplicate
        // detection too; nodad below covers only the address it is given with.
        Sysctl(ns, "ipv6/conf/eth0/accept_dad", "0");
        Sysctl(ns, "ipv6/conf/eth0/disable_ipv6", "0");
        Ip(ns, {"-6", "addr", "add", std::string(address) + "/64", "dev", "eth0", "nodad"});
    }
}

void TestNetwork::Teardown() {
    processes_.clear();  // each stops and reaps its program
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) Remove(*it);
    created_.clear();
}

std::vector<std::string> TestNetwork::Namespaces() const { return {workstation_, lan_, internet_}; }

ExecResult TestNetwork::Exec(const std::string& ns, const Argv& argv, Millis timeout) const {
    return pavise::harness::Exec(ns, argv, timeout);
}

// The reference stays valid while more programs are started, because a deque does not move its
// elements on push_back. It ends with Teardown.
Process& TestNetwork::Spawn(const std::string& ns, const Argv& argv) {
    processes_.push_back(pavise::harness::Spawn(ns, argv));
    return processes_.back();
}

}  // namespace pavise::harness
