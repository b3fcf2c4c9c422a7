// The console and the main form over a real waldr in a test network: the
// level slider changes what happens to a peer's ping, the network switch cuts
// it through saves and reloads, protection comes back whole after the daemon
// restarts, the update notice never holds protection back, and the meters
// follow real traffic of a program.
#include <QApplication>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <cctype>

#include "MainFormSupport.h"
#include "WaldrNetwork.h"
#include "app/MainForm.h"
#include "driverlink/DriverInterface.h"
#include "store/ConfigData.h"
#include "store/RuleTables.h"
#include "ui/Console.h"
#include "ui/IPRulesList.h"
#include "ui/MessageDlg.h"
#include "ui/TDIState.h"

namespace pavise {
namespace {

using pavise::harness::TestNetwork;

class ConsoleOverDaemon : public integration::WaldrNetwork {
protected:
    void SetUp() override {
        integration::WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device_ = std::make_unique<test::DevicePath>(socket_);
        host_ = std::make_unique<test::MainFormHost>();
        // Settings of this version (so the console opens plain) in which every
        // program is let through without asking.
        store::TConfigData config(host_->folder.dir);
        config.LoadConfig();
        config.AppRuleSilent = true;
        config.SaftyLevel = store::slLow;
        config.SaveConfig();
        main_ = &host_->Start();
        ASSERT_TRUE(main_->Started());
        main_->OpenConsole();
        ASSERT_NE(frmConsole, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frmConsole));
    }
    void TearDown() override {
        host_.reset();
        device_.reset();
        integration::WaldrNetwork::TearDown();
    }

    void ClickAt(QPoint point) {
        QTest::mouseClick(frmConsole->windowHandle(), Qt::LeftButton, {}, point);
        QTest::qWait(50);
    }
    void Click(QWidget* button) { ClickAt(frmConsole->mapFromGlobal(button->mapToGlobal(button->rect().center()))); }
    // The level changes load on a thread of their own: the ping waits for them.
    bool PeerPingsFrom(const std::string& peer) {
        if (main_ && main_->DriverInterface()) main_->DriverInterface()->WaitForFilterTables();
        return Ping(peer, TestNetwork::kWorkstationAddress);
    }
    bool PeerPings() { return PeerPingsFrom(net_->Lan()); }
    // Whether a program other than pavisectl holds per-program control.
    bool ControlHeld() {
        std::string out = Ctl({"CTL_QUERY_APP_CONTROL", "--out", "4"}).out;
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out.find("out=02000000") != std::string::npos;
    }
    int SavedLevel() const {
        store::TConfigData saved(host_->folder.dir);
        saved.LoadConfig();
        return saved.SaftyLevel;
    }

    std::unique_ptr<test::DevicePath> device_;
    std::unique_ptr<test::MainFormHost> host_;
    TfrmMain* main_ = nullptr;
};

TEST_F(ConsoleOverDaemon, HighOnTheSliderBlocksAPeersPingAndLowLetsItThrough) {
    EXPECT_TRUE(PeerPings());
    ClickAt({172, 72});  // the slider's 高 segment
    EXPECT_EQ(main_->Config()->SaftyLevel, store::slHigh);
    EXPECT_FALSE(PeerPings());
    test::SaveScreenshot(QStringLiteral("console-level-high"), frmConsole, 0);
    ClickAt({102, 84});  // 低
    EXPECT_EQ(main_->Config()->SaftyLevel, store::slLow);
    EXPECT_TRUE(PeerPings());
}

TEST_F(ConsoleOverDaemon, TheSwitchCutsTheNetworkUntilSwitchedOnAgainWhateverLevelIsChosen) {
    TfrmConsole* console = frmConsole;
    console->btnNetConnection->click();
    EXPECT_FALSE(main_->NetConnected);
    EXPECT_TRUE(console->btnNetConnection->Down());
    EXPECT_FALSE(PeerPings());
    // A level chosen meanwhile waits for the network to come back.
    ClickAt({137, 70});
    EXPECT_EQ(main_->Config()->SaftyLevel, store::slMiddle);
    EXPECT_FALSE(PeerPings());

    // A console opened while the network is off shows the switch down.
    console->close();
    QTest::qWait(50);
    main_->OpenConsole();
    ASSERT_NE(frmConsole, nullptr);
    EXPECT_TRUE(frmConsole->btnNetConnection->Down());
    test::SaveScreenshot(QStringLiteral("console-network-off"), frmConsole, 0);

    frmConsole->btnNetConnection->click();
    EXPECT_TRUE(main_->NetConnected);
    EXPECT_FALSE(frmConsole->btnNetConnection->Down());
    // 中 lets the LAN ping, but no LAN address is set: the peer is refused.
    ClickAt({102, 84});
    EXPECT_TRUE(PeerPings());
}

// 保存/应用 in the IP rules list and a reload load a level too: while the user
// has the network switched off, they leave it cut. A level chosen is on disk
// at once, so a reload (or a crash) keeps it.
TEST_F(ConsoleOverDaemon, TheSwitchStaysOffThroughSaveAndReloadAndAChosenLevelIsSavedAtOnce) {
    ClickAt({172, 72});  // 高
    EXPECT_EQ(SavedLevel(), store::slHigh);
    ClickAt({102, 84});  // 低
    EXPECT_EQ(SavedLevel(), store::slLow);
    main_->HandleMessage(1025);
    EXPECT_EQ(main_->Config()->SaftyLevel, store::slLow);
    ASSERT_TRUE(PeerPings());

    frmConsole->btnNetConnection->click();
    ASSERT_FALSE(main_->NetConnected);
    frmConsole->actShowIPRulesExecute();
    ASSERT_NE(frmIPRulesList, nullptr);
    QTest::mouseClick(frmIPRulesList->btnSave, Qt::LeftButton);
    EXPECT_EQ(main_->Config()->SaftyLevel, store::slCustom);
    EXPECT_EQ(SavedLevel(), store::slCustom);
    EXPECT_FALSE(PeerPings()) << "保存/应用 brought the network back";

    // A reload with the console open, then with no console.
    main_->HandleMessage(1025);
    EXPECT_FALSE(PeerPings()) << "a reload with the console open brought the network back";
    frmConsole->close();
    QTest::qWait(50);
    ASSERT_EQ(frmConsole, nullptr);
    main_->HandleMessage(1025);
    EXPECT_FALSE(PeerPings()) << "a reload brought the network back";

    // Switched on again, the saved level (custom: the shipped rules let the
    // peer's ping through) is what the peer meets.
    main_->OpenConsole();
    ASSERT_NE(frmConsole, nullptr);
    EXPECT_TRUE(frmConsole->btnNetConnection->Down());
    frmConsole->btnNetConnection->click();
    EXPECT_TRUE(main_->NetConnected);
    ClickAt({102, 84});
    EXPECT_TRUE(PeerPings());
}

// The daemon stopped and started again under the running program after
// several pauses: once it is back, without the user doing anything, the
// chosen level is enforced and the program holds per-program control again.
TEST_F(ConsoleOverDaemon, AfterTheDaemonRestartsTheLevelIsEnforcedAndControlIsOnAgain) {
    ClickAt({172, 72});  // 高
    ASSERT_FALSE(PeerPings());
    ASSERT_TRUE(ControlHeld());
    for (const int pauseMs : {0, 1500, 4000}) {
        SCOPED_TRACE(pauseMs);
        daemon_->Stop();
        QTest::qWait(pauseMs);
        StartDaemon();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(QTest::qWaitFor([&] { return ControlHeld(); }, 10000));
        EXPECT_FALSE(PeerPings()) << "the level's rules are not enforced after the restart";
    }
    // The rules are the level's, not a cut network: 低 lets the peer in.
    ClickAt({102, 84});
    EXPECT_TRUE(PeerPings());
}

// The log window names an IPv6 peer by its whole address, as the daemon's
// addressed log gives it (its record holds 0.0.0.0).
TEST_F(ConsoleOverDaemon, AnIpv6PeersBlockedPingIsLoggedByItsAddress) {
    net_->EnableIpv6();
    ClickAt({172, 72});  // 高
    ASSERT_FALSE(PeerPings());
    EXPECT_FALSE(net_->Exec(net_->Lan(), {"ping", "-6", "-c", "1", "-W", "1", TestNetwork::kWorkstationAddress6}).Ok());
    const QString logged = QString::fromLatin1(TestNetwork::kLanAddress6) + QStringLiteral(" 尝试用Ping 来探测本机");
    EXPECT_TRUE(QTest::qWaitFor([&] { return main_->LogMemo()->toPlainText().contains(logged); }, 5000));
    EXPECT_FALSE(main_->LogMemo()->toPlainText().contains(QStringLiteral("0.0.0.0 尝试用Ping")));
}

// A program looks its peer up by name (dnsmasq on the LAN answers) and
// connects: the usage window's line names the host beside its address, and
// so does the log window's line when that host's ping is blocked.
TEST_F(ConsoleOverDaemon, TheUsageAndLogWindowsNameAHostAProgramLookedUp) {
    const std::string internet = TestNetwork::kInternetAddress;
    net_->Spawn(net_->Internet(), {pavise::harness::TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Internet(), 8080));
    // Held for ten minutes: the windows are read well within that.
    net_->ServeDns({"--host-record=web.example.test," + internet, "--local-ttl=600"});
    ClickAt({172, 72});  // 高: a ping from anywhere is blocked and logged
    auto& probe = net_->Spawn(net_->Workstation(), {pavise::harness::TestProgram("tcp_probe"), "web.example.test",
                                                    "8080", "--hold", "15000"});
    const QString named = QString::fromStdString(internet) + QStringLiteral(" (web.example.test)");

    Click(frmConsole->epSpeedButton1);
    ASSERT_NE(frmTDIState, nullptr);
    const auto connectionLine = [&] {
        for (QTreeWidgetItemIterator it(frmTDIState->trvTDIState); *it; ++it)
            if ((*it)->text(0).startsWith(QStringLiteral("已连接 ") + named + QStringLiteral(" 的 "))) return *it;
        return static_cast<QTreeWidgetItem*>(nullptr);
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectionLine() != nullptr; }, 8000)) << probe.Output();
    frmTDIState->trvTDIState->expandAll();
    frmTDIState->trvTDIState->scrollToItem(connectionLine());
    test::SaveScreenshot(QStringLiteral("console-usage-host-name"), frmConsole, 0);

    EXPECT_FALSE(PeerPingsFrom(net_->Internet()));
    Click(frmConsole->btnLog);
    const QString logged = named + QStringLiteral(" 尝试用Ping 来探测本机");
    EXPECT_TRUE(QTest::qWaitFor([&] { return main_->LogMemo()->toPlainText().contains(logged); }, 5000))
        << main_->LogMemo()->toPlainText().toStdString();
    test::SaveScreenshot(QStringLiteral("console-log-host-name"), frmConsole, 0);
}

// The update notice is due a period after the build; it shows once the
// program protects, as a window of its own that holds nothing back.
TEST_F(ConsoleOverDaemon, TheUpdateNoticeShowsOnlyForAnOldBuildAndAfterProtectionStarted) {
    host_->Close();
    main_ = nullptr;
    store::TConfigData config(host_->folder.dir);
    config.LoadConfig();
    config.SaftyLevel = store::slHigh;
    config.SaveConfig();
    ::setenv("PAVISE_UPDATE_ADDRESS", "https://updates.example.net/pavise", 1);
    constexpr std::int64_t kBuilt = 1'700'000'000, kPeriod = 30 * 24 * 3600;
    const struct {
        std::int64_t now;
        bool due;
    } cases[] = {{kBuilt + kPeriod + 60, true}, {kBuilt + kPeriod - 60, false}, {kBuilt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now - kBuilt);
        auto settings = host_->Settings();
        settings.BuildTime = kBuilt;
        settings.UpdatePeriod = kPeriod;
        settings.SecondsSinceEpoch = [now = c.now] { return now; };
        main_ = &host_->Start(settings);
        ASSERT_TRUE(main_->Started());
        TfrmMessage* notice = main_->UpdateNotice();
        ASSERT_EQ(notice != nullptr, c.due);
        if (notice) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(notice));
            EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
            EXPECT_TRUE(notice->lblMsg->text().startsWith(QStringLiteral("您使用的翠垣防火墙版本已经过期")));
            EXPECT_TRUE(notice->lblMsg->text().contains(QStringLiteral("https://updates.example.net/pavise")));
            test::SaveScreenshot(QStringLiteral("update_notice"), notice);
        }
        // 高 is enforced while the notice waits for its click.
        EXPECT_FALSE(PeerPings());
        if (notice) {
            notice->btnYesClick();
            EXPECT_TRUE(QTest::qWaitFor([&] { return (main_->UpdateNotice()) == (nullptr); }));
        }
        host_->Close();
        main_ = nullptr;
    }
    ::unsetenv("PAVISE_UPDATE_ADDRESS");
    // A program just built never shows it.
    EXPECT_FALSE(TfrmMain(host_->Settings()).UpdateNoticeDue());
}

TEST_F(ConsoleOverDaemon, MetersMoveWhileAProgramsTrafficFlowsAndRestWhenItStops) {
    constexpr int kPort = 5301;
    net_->Spawn(net_->Workstation(),
                {pavise::harness::TestProgram("tcp_sink"), std::to_string(kPort), "--echo", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Workstation(), kPort));
    TfrmConsole* console = frmConsole;
    EXPECT_EQ(console->SendCells(), 0);
    EXPECT_EQ(console->ReceiveCells(), 0);

    // About four seconds of echoed traffic through the workstation's program.
    const std::string probe = pavise::harness::TestProgram("tcp_probe");
    auto& traffic = net_->Spawn(
        net_->Lan(), {"sh", "-c",
                      "for i in $(seq 40); do " + probe + " " + TestNetwork::kWorkstationAddress + " " +
                          std::to_string(kPort) + " --send 20000 --recv --timeout 2000 >/dev/null; sleep 0.1; done"});
    int maxSend = 0, maxReceive = 0;
    (void)QTest::qWaitFor(
        [&] {
            maxSend = std::max(maxSend, console->SendCells());
            maxReceive = std::max(maxReceive, console->ReceiveCells());
            return maxSend >= 3 && maxReceive >= 3;
        },
        8000);
    // 20000 bytes ten times a second: well above 1000 bytes a second each way.
    EXPECT_GE(maxSend, 3) << traffic.Output();
    EXPECT_GE(maxReceive, 3) << traffic.Output();
    test::SaveScreenshot(QStringLiteral("console-meters"), console, 0);

    traffic.Wait(integration::Millis(15000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return console->SendCells() == 0 && console->ReceiveCells() == 0; }, 5000))
        << console->SendCells() << " " << console->ReceiveCells();
}

}  // namespace
}  // namespace pavise
