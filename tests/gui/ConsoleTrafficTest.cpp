// The console over a real waldr in a test network: the level slider changes
// what happens to a peer's ping, the network switch cuts it, and the meters
// follow real traffic of a program.
#include "MainFormSupport.h"
#include "WaldrNetwork.h"
#include "store/ConfigData.h"
#include "store/RuleTables.h"
#include "ui/Console.h"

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
    bool PeerPings() { return Ping(net_->Lan(), TestNetwork::kWorkstationAddress); }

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
