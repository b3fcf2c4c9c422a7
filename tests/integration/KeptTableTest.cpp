// The filter table outlives the program that loaded it and the daemon that
// was given it: boot, before anyone logs in, after the program quit or crashed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ProgramSide.h"
#include "WaldrNetwork.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;

class KeptTable : public WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        state_ = dir_ / "state";
        Restart(true);
    }

    // Stops the daemon and starts another, as a reboot would, with the state folder or without.
    void Restart(bool keepState, const char* fail = "open", const fs::path& state = {}) {
        daemon_->Stop();
        const char* fastPath = std::getenv("PAVISE_FAST_PATH");
        Argv argv{Program("waldr"), "--foreground",
                  "--device",       socket_,
                  "--group",        "root",
                  "--queue",        "3",
                  "--fast-path",    fastPath ? fastPath : "on",
                  "--fail",         fail};
        if (keepState) argv.insert(argv.end(), {"--state-dir", (state.empty() ? state_ : state).string()});
        daemon_ = &net_->Spawn(net_->Workstation(), argv);
        ASSERT_TRUE(pavise::harness::WaitFor([&] { return fs::exists(socket_) && ChainInstalled(); }, Millis(10000)))
            << daemon_->Output();
    }

    // The high level hides the workstation's listening ports from the LAN.
    bool PortHidden() { return Connect(net_->Lan(), TestNetwork::kWorkstationAddress, 22) == 2; }

    fs::path state_;
};

// A program that loads its level and goes away, by 退出 or by a crash, leaves
// the level's rules in force; a restarted daemon applies them before any
// program opens it. Connections the level allows still work throughout.
TEST_F(KeptTable, TheLastRulesHoldAfterTheProgramAndAcrossARestart) {
    Listen(22);
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    ASSERT_FALSE(PortHidden());
    {
        ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
        ASSERT_TRUE(program.Opened());
        LoadLevel("high");
        EXPECT_TRUE(PortHidden());
    }  // 退出: control stopped, the handle closed
    EXPECT_TRUE(PortHidden()) << "the rules went with the program";

    // A crash: the answerer is killed while it holds control.
    const pid_t crashing = ::fork();
    if (crashing == 0) {
        ProgramSide program(socket_, [](const waldr::AppRequest&) { return true; });
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(pavise::harness::WaitFor(
        [&] {
            return Ctl({"CTL_QUERY_APP_CONTROL", "--out", "4"}).out.find("out=02000000") != std::string::npos;
        },
        Millis(10000)))
        << Ctl({"CTL_QUERY_APP_CONTROL", "--out", "4"}).out;
    ::kill(crashing, SIGKILL);
    ::waitpid(crashing, nullptr, 0);
    EXPECT_TRUE(PortHidden()) << "the rules went with the crashed program";
    EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080), 0);

    Restart(true);
    EXPECT_NE(daemon_->Output().find("filtering with the kept table"), std::string::npos) << daemon_->Output();
    EXPECT_TRUE(PortHidden()) << "a restarted daemon passed everything";
    EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080), 0);
}

// A kept table that does not read cleanly is said and not applied, and the
// daemon runs; a daemon started without a state folder keeps nothing.
TEST_F(KeptTable, ADamagedTableIsIgnoredAndNoFolderKeepsNothing) {
    Listen(22);
    LoadLevel("high");
    ASSERT_TRUE(PortHidden());
    const fs::path kept = state_ / "filters";
    ASSERT_TRUE(fs::exists(kept));
    fs::resize_file(kept, fs::file_size(kept) - 5);
    Restart(true);
    EXPECT_NE(daemon_->Output().find("the kept filter table is ignored"), std::string::npos) << daemon_->Output();
    EXPECT_FALSE(PortHidden());

    LoadLevel("high");
    Restart(false);
    EXPECT_FALSE(PortHidden()) << "a daemon without a state folder applied a table";
}

// A level change is one load: the old table is replaced by the new one with
// no moment in between in which a peer reaches what both close.
TEST_F(KeptTable, ALoadLeavesNoMomentWithoutRules) {
    Listen(22);
    LoadLevel("high");
    ASSERT_TRUE(PortHidden());
    const std::string other = (dir_ / "high-other-lan.filters").string();
    ASSERT_TRUE(
        net_->Exec("", {Program("pavisectl"), "compile", "--level", "high", "--lan", "10.99.0.2", "--out", other})
            .Ok());
    const std::string high = (dir_ / "high.filters").string();
    auto& prober =
        net_->Spawn(net_->Lan(), {"sh", "-c",
                                  "for i in $(seq 50); do " + TestProgram("tcp_probe") + " " +
                                      TestNetwork::kWorkstationAddress + " 22 --timeout 100 --parallel 5; done"});
    for (int i = 0; i < 30 && prober.Running(); ++i) ASSERT_TRUE(Ctl({"load-filters", i % 2 ? high : other}).Ok());
    ASSERT_TRUE(prober.Wait(Millis(60000)).has_value());
    const std::string out = prober.Output();
    EXPECT_NE(out.find("connected=0"), std::string::npos) << out;
    for (char d = '1'; d <= '5'; ++d) EXPECT_EQ(out.find(std::string("connected=") + d), std::string::npos) << out;
}

// A damaged kept table gives way to the previous good one; with neither
// readable, failing closed refuses everything but loopback until a table is
// loaded, failing open filters nothing. Each damage a disk or a hand can do.
TEST_F(KeptTable, ADamagedTableFallsBackToThePreviousOneOrFailsClosed) {
    Listen(22);
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    LoadLevel("high");
    LoadLevel("high");  // the first one is now the previous
    const fs::path kept = state_ / "filters", previous = state_ / "filters.previous";
    ASSERT_TRUE(fs::exists(previous));
    std::string good;
    {
        std::ifstream in(kept, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = char(bytes[at] ^ 0x40);
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
    } damages[] = {{"cut", good.substr(0, good.size() - 7)},
                   {"a record's byte", flipped(good.size() - 3)},
                   {"the checksum", flipped(13)},
                   {"the count", flipped(8)},
                   {"empty", ""}};
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        std::ofstream(kept, std::ios::binary | std::ios::trunc) << d.bytes;
        Restart(true, "closed");
        EXPECT_NE(daemon_->Output().find("using the previous kept filter table"), std::string::npos)
            << daemon_->Output();
        EXPECT_TRUE(PortHidden());
        EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080), 0);
    }
    std::ofstream(kept, std::ios::binary | std::ios::trunc) << "damaged";
    std::ofstream(previous, std::ios::binary | std::ios::trunc) << "damaged too";
    for (const char* fail : {"closed", "open"}) {
        SCOPED_TRACE(fail);
        Restart(true, fail);
        const bool closed = std::string(fail) == "closed";
        EXPECT_EQ(daemon_->Output().find("everything but loopback is refused") != std::string::npos, closed)
            << daemon_->Output();
        EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080) == 0, !closed);
        EXPECT_EQ(Ping(net_->Lan(), TestNetwork::kWorkstationAddress), !closed);
    }
    LoadLevel("high");  // a program loads a table: the machine works again
    EXPECT_EQ(Connect(net_->Workstation(), TestNetwork::kLanAddress, 8080), 0);
}

// The state folder is opened once, without following links: one reached
// through a link a user owns is refused (no table read from it or written to
// it; failing closed, everything but loopback is refused until a table is
// loaded), as is one others may write; a root-owned folder is used.
TEST_F(KeptTable, AStateFolderAUserCouldSwapIsRefused) {
    LoadLevel("high");
    const fs::path planted = dir_ / "planted", link = dir_ / "link";
    fs::create_directories(planted);
    ::chown(planted.c_str(), 65534, 65534);
    fs::create_directory_symlink(state_, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    Restart(true, "closed", link);
    EXPECT_NE(daemon_->Output().find("is a link or not a folder"), std::string::npos) << daemon_->Output();
    EXPECT_NE(daemon_->Output().find("everything but loopback is refused"), std::string::npos) << daemon_->Output();
    EXPECT_FALSE(Ping(net_->Lan(), TestNetwork::kWorkstationAddress));

    fs::permissions(planted, fs::perms::others_write, fs::perm_options::add);
    ::chown(planted.c_str(), 0, 0);
    Restart(true, "open", planted);
    EXPECT_NE(daemon_->Output().find("is writable by others"), std::string::npos) << daemon_->Output();
    EXPECT_FALSE(PortHidden());
    LoadLevel("high");
    EXPECT_FALSE(fs::exists(planted / "filters")) << "a table was written to a folder others may write";

    Restart(true, "closed");
    EXPECT_NE(daemon_->Output().find("filtering with the kept table"), std::string::npos) << daemon_->Output();
    EXPECT_TRUE(PortHidden());
}

}  // namespace
}  // namespace integration
