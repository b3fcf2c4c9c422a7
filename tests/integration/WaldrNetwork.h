// A real waldr in the workstation namespace of a test network, driven through
// its device socket with pavisectl as an administrator would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "../identity/TestCgroup.h"
#include "Process.h"
#include "TestNetwork.h"
#include "driver/shared/DriverRecords.h"

namespace integration {

namespace fs = std::filesystem;
using pavise::harness::Argv;
using pavise::harness::ExecResult;
using pavise::harness::Millis;
using pavise::harness::TestNetwork;

inline std::string Program(const char* name) { return std::string(PAVISE_PROGRAM_DIR) + "/" + name; }

// One address-only rule: every received packet blocked, `logged` with a log record.
inline waldr::FilterRecord BlockEveryReceived(bool logged = false) {
    waldr::FilterRecord r{};
    r.EtherType.setHost(waldr::kEtherTypeIPv4);
    r.Direction = waldr::kDirReceive;
    r.Action = waldr::kActionBlock;
    if (logged) r.AlertType = waldr::kAlertLog;
    return r;
}

class WaldrNetwork : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        net_ = std::make_unique<TestNetwork>();
        char tmpl[] = "/tmp/pavise-int-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        socket_ = (dir_ / "WALDR").string();
        StartDaemon();
    }

    void TearDown() override {
        net_.reset();
        cgroup_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Whether the daemon records socket owners with its hooks; PAVISE_IDENTITY_HOOKS=off
    // has it walk /proc, as where the hooks cannot load.
    static bool IdentityHooks() {
        const char* setting = std::getenv("PAVISE_IDENTITY_HOOKS");
        return !setting || std::string(setting) != "off";
    }
    // Runs `argv` in the namespace `ns` as a process of the test's cgroup, the
    // one the daemon's hooks watch (which never is the machine's root cgroup).
    pavise::harness::Process& SpawnInCgroup(const std::string& ns, const Argv& argv) {
        Argv full{"sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec ip netns exec \"$@\"", cgroup_->Path().string(),
                  ns};
        full.insert(full.end(), argv.begin(), argv.end());
        return net_->Spawn("", full);
    }

    // PAVISE_FAST_PATH=off runs the daemon without its fast path; PAVISE_FAIL
    // open|closed chooses what a crash lets pass (default: closed, as packaged).
    // The hooks watch the test's own cgroup, reached from the daemon's mount
    // namespace (ip netns exec mounts a /sys of its own) through this
    // process's root.
    // `extra`: further options (a state folder).
    void StartDaemon(const char* fail = nullptr, const Argv& extra = {}) {
        const char* fastPath = std::getenv("PAVISE_FAST_PATH");
        if (!fail) fail = std::getenv("PAVISE_FAIL");
        if (!cgroup_) cgroup_.emplace();
        Argv argv{Program("waldr"),
                  "--foreground",
                  "--device",
                  socket_,
                  "--group",
                  "root",
                  "--queue",
                  "3",
                  "--fast-path",
                  fastPath ? fastPath : "on",
                  "--fail",
                  fail ? fail : "closed",
                  "--identity-hooks",
                  IdentityHooks() ? "on" : "off",
                  "--identity-cgroup",
                  "/proc/" + std::to_string(::getpid()) + "/root" + cgroup_->Path().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon_ = &net_->Spawn(net_->Workstation(), argv);
        ASSERT_TRUE(pavise::harness::WaitFor([&] { return fs::exists(socket_) && ChainInstalled(); }, Millis(10000)))
            << daemon_->Output();
    }

    bool ChainInstalled() const { return Ws({"iptables", "-S", "WALDR"}).Ok(); }

    ExecResult Ws(const Argv& argv, Millis timeout = Millis(10000)) const {
        return net_->Exec(net_->Workstation(), argv, timeout);
    }
    ExecResult Ctl(Argv args) const {
        Argv argv{Program("pavisectl"), "device", "--device", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return net_->Exec("", argv);
    }
    // A program folder (under the test's folder) whose application rules are
    // `rules`: tab-separated lines after the header, of fields cAppName
    // cAppModuleName cAppDesc cAppVer nLength cMD5ChkSum bTCPConnect
    // bTCPListen bUDPSend bUDPReceive nTCPConnectPortType nTCPConnectPortStart
    // nTCPConnectPortEnd mTCPConnectPortList cDesc nActionWhenNotMatch
    // nActionWhenAccessNet.
    fs::path RuleFolder(const std::string& rules) const {
        const fs::path folder = dir_ / "program";
        fs::create_directories(folder / "rules");
        const fs::path tsv = dir_ / "AppRule.tsv";
        std::ofstream out(tsv);
        out << "cAppName\tcAppModuleName\tcAppDesc\tcAppVer\tnLength\tcMD5ChkSum\tbTCPConnect\tbTCPListen\t"
               "bUDPSend\tbUDPReceive\tnTCPConnectPortType\tnTCPConnectPortStart\tnTCPConnectPortEnd\t"
               "mTCPConnectPortList\tcDesc\tnActionWhenNotMatch\tnActionWhenAccessNet\n"
            << rules;
        out.close();
        EXPECT_TRUE(net_->Exec("", {Program("pavisectl"), "rules", "load", tsv.string(),
                                    (folder / "rules" / "AppRule.dat").string()})
                        .Ok());
        return folder;
    }
    // A connection of this test process from the workstation to the LAN; -1 when refused.
    int ConnectFromWorkstation(int port) const {
        pavise::harness::ScopedNetns inside(net_->Workstation());
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, TestNetwork::kLanAddress, &to.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    // Compiles a shipped security level with the test LAN and loads it, filter on.
    void LoadLevel(const std::string& level) {
        const std::string table = (dir_ / (level + ".filters")).string();
        ASSERT_TRUE(net_->Exec("", {Program("pavisectl"), "compile", "--level", level, "--lan",
                                    TestNetwork::kWorkstationAddress, "--out", table})
                        .Ok());
        LoadTable(table);
    }
    void LoadTable(const std::string& table) {
        ASSERT_TRUE(Ctl({"filter", "off"}).Ok());
        ASSERT_TRUE(Ctl({"load-filters", table}).Ok());
        ASSERT_TRUE(Ctl({"filter", "on"}).Ok());
    }
    // Loads a table of the one rule `rule`, filter on.
    void LoadRule(const waldr::FilterRecord& rule) {
        const std::string table = (dir_ / "rule.filters").string();
        std::ofstream(table, std::ios::binary).write(reinterpret_cast<const char*>(&rule), sizeof rule);
        LoadTable(table);
    }
    bool Ping(const std::string& from, const std::string& to) const {
        return net_->Exec(from, {"ping", "-c", "1", "-W", "1", to}).Ok();
    }
    // tcp_probe's exit code: 0 connected, 1 refused, 2 timeout.
    int Connect(const std::string& from, const std::string& to, int port, int timeoutMs = 1500) const {
        return net_
            ->Exec(from, {pavise::harness::TestProgram("tcp_probe"), to, std::to_string(port), "--timeout",
                          std::to_string(timeoutMs)})
            .exitCode;
    }
    // Runs tcp_probe in the workstation; returns its pid and exit code.
    std::pair<pid_t, int> Probe(const std::string& to, int port, Argv extra = {}) {
        Argv argv{pavise::harness::TestProgram("tcp_probe"), to, std::to_string(port), "--timeout", "3000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto& p = net_->Spawn(net_->Workstation(), argv);
        const auto code = p.Wait(Millis(10000));
        return {p.Pid(), code.value_or(-1)};
    }
    void Listen(int port) {
        net_->Spawn(net_->Workstation(), {pavise::harness::TestProgram("tcp_sink"), std::to_string(port), "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Workstation(), static_cast<std::uint16_t>(port)));
    }

    std::unique_ptr<TestNetwork> net_;
    fs::path dir_;
    std::string socket_;
    pavise::harness::Process* daemon_ = nullptr;
    std::optional<identitytest::TestCgroup> cgroup_;
};

}  // namespace integration
