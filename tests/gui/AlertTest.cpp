// The main form against a real waldr in a test network: the start, and real
// programs asked about in the alert dialog.
#include <stdlib.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QJsonArray>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <algorithm>
#include <filesystem>

#include "AtSpiSupport.h"
#include "DaemonFixture.h"
#include "resources/StringTable.h"
#include "store/ConfigData.h"
#include "ui/Console.h"
#include "ui/CoolTrayIcon.h"

namespace pavise {
namespace {

using pavise::harness::Argv;
using pavise::harness::Process;
using pavise::harness::TestNetwork;
using pavise::harness::TestProgram;
using test::MainFormWithDaemon;

TEST_F(MainFormWithDaemon, RequestsAreShownInTurnAndTheBoxDecidesWhetherARuleIsWritten) {
    TfrmMain& main = Start();
    EXPECT_TRUE(main.TrayIcon->IconVisible());
    const std::string probePath = TestProgram("tcp_probe");

    // Permit without the box: allowed, no rule.
    Process& first = Connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    // No name was looked up for this address: the line is the address alone.
    EXPECT_TRUE(Alert()->mmoNetInfo->toPlainText().split(u'\n').contains(QStringLiteral("地址：192.168.50.2")));
    EXPECT_TRUE(Alert()->mmoNetInfo->toPlainText().contains(QStringLiteral("8080")));
    EXPECT_TRUE(Alert()->mmoFileInfo->toPlainText().contains(QString::fromStdString("路径：" + probePath)));
    EXPECT_EQ(Alert()->mmoDesc->toPlainText(), QStringLiteral("是否允许 tcp_probe 访问网络？"));
    test::SaveScreenshot(QStringLiteral("alert_dialog"), Alert());
    // Escape and the window system's close leave the question up.
    QTest::keyClick(Alert(), Qt::Key_Escape);
    Alert()->close();
    EXPECT_TRUE(AlertShowing());
    QTest::mouseClick(Alert()->btnPermit, Qt::LeftButton);
    EXPECT_EQ(Finished(first), 0);
    EXPECT_FALSE(AlertShowing());
    EXPECT_FALSE(RuleFor(probePath));

    // A box left ticked is unticked when the dialog shows anew.
    Alert()->ckbAlwaysPermit->setChecked(true);
    Process& second = Connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    EXPECT_FALSE(Alert()->ckbAlwaysPermit->isChecked());

    // A second request waits behind the first and follows it without the window closing.
    Process& third = Connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return (Pending()) == (std::size_t(2)); }, 8000));
    QTest::mouseClick(Alert()->btnPermit, Qt::LeftButton);
    EXPECT_EQ(Finished(second), 0);
    EXPECT_TRUE(AlertShowing());
    EXPECT_EQ(Pending(), 1u);

    // Deny with the box: refused, and a rule that denies.
    QTest::mouseClick(Alert()->ckbAlwaysPermit, Qt::LeftButton);
    ASSERT_TRUE(Alert()->ckbAlwaysPermit->isChecked());
    QTest::mouseClick(Alert()->btnDeny, Qt::LeftButton);
    EXPECT_EQ(Finished(third), 1);
    EXPECT_FALSE(AlertShowing());
    EXPECT_FALSE(Alert()->ckbAlwaysPermit->isChecked());
    ASSERT_TRUE(RuleFor(probePath));
    EXPECT_EQ(RuleField("nActionWhenAccessNet").AsInteger(), 2);
    for (const char* right : {"bTCPConnect", "bTCPListen", "bUDPSend", "bUDPReceive"})
        EXPECT_FALSE(RuleField(right).AsBoolean()) << right;

    // The rule answers the next connect without a window.
    Process& fourth = Connect();
    EXPECT_EQ(Finished(fourth), 1);
    EXPECT_FALSE(AlertShowing());
}

// Silent mode is decided where the question is asked: a program is allowed
// and its rule recorded at once, without the alert, also while the alert
// still waits for the user's answer to an earlier question, which it keeps.
TEST_F(MainFormWithDaemon, SilentModeAllowsAndRecordsAtOnceWhileTheAlertKeepsItsQuestion) {
    TfrmMain& main = Start();
    // Another program: the daemon holds a program's later question behind its first.
    const std::string other = (host_->folder.dir / "silent_probe").string();
    std::filesystem::copy_file(TestProgram("tcp_probe"), other);
    Process& asked = Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    const QString shown = Alert()->mmoFileInfo->toPlainText();

    main.Config()->AppRuleSilent = true;
    Process& silent = net_->Spawn(net_->Workstation(), {other, TestNetwork::kLanAddress, "8080", "--timeout", "8000"});
    // Answered on this thread, which must keep taking events meanwhile.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !silent.Running(); }, 8000));
    EXPECT_EQ(Finished(silent), 0);
    ASSERT_TRUE(RuleFor(other));
    EXPECT_EQ(RuleField("nActionWhenAccessNet").AsInteger(), 0);
    for (const char* right : {"bTCPConnect", "bTCPListen", "bUDPSend", "bUDPReceive"})
        EXPECT_TRUE(RuleField(right).AsBoolean()) << right;
    EXPECT_TRUE(AlertShowing());
    EXPECT_EQ(Pending(), 1u);
    EXPECT_EQ(Alert()->mmoFileInfo->toPlainText(), shown);

    // The earlier question still gets the user's own answer.
    QTest::mouseClick(Alert()->btnDeny, Qt::LeftButton);
    EXPECT_EQ(Finished(asked), 1);
    EXPECT_FALSE(AlertShowing());
    EXPECT_EQ(Pending(), 0u);
}

// A program whose path holds a character GBK lacks can get no rule: with the
// box ticked its connect is answered all the same, the user is told once, and
// the answer holds for the rest of the run without another alert.
TEST_F(MainFormWithDaemon, AnAnswerNoRuleCanHoldIsKeptForTheRun) {
    Start();
    const std::filesystem::path folder = host_->folder.dir / "\xF0\x9F\x94\xA5";
    std::filesystem::create_directories(folder);
    const std::string probe = (folder / "tcp_probe").string();
    std::filesystem::copy_file(TestProgram("tcp_probe"), probe);
    const auto connect = [&]() -> Process& {
        return net_->Spawn(net_->Workstation(), {probe, TestNetwork::kLanAddress, "8080", "--timeout", "8000"});
    };
    const std::string told = LoadFmtStr(50021, {probe});
    const auto timesTold = [&] { return std::count(host_->messages.begin(), host_->messages.end(), told); };

    Process& first = connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    QTest::mouseClick(Alert()->ckbAlwaysPermit, Qt::LeftButton);
    QTest::mouseClick(Alert()->btnPermit, Qt::LeftButton);
    EXPECT_EQ(Finished(first), 0);
    EXPECT_FALSE(AlertShowing());
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(timesTold(), 1) << testing::PrintToString(host_->messages);
    EXPECT_FALSE(RuleFor(probe));

    Process& second = connect();
    EXPECT_EQ(Finished(second), 0);
    EXPECT_FALSE(AlertShowing());
    EXPECT_EQ(timesTold(), 1);
}

// Another user's program whose memory nobody may inspect (its file is
// execute-only, so the kernel makes it non-dumpable) is asked about under its
// real path with its user; the deny rule written for that path refuses its
// next connect, while a file whose name differs only in letter case is another
// program, asked about again.
TEST_F(MainFormWithDaemon, AnotherUsersHiddenProgramIsAskedUnderItsPathAndRefusedByItsRule) {
    Start();
    std::string tmpl = (std::filesystem::temp_directory_path() / "pavise-hidden-XXXXXX").string();
    const std::filesystem::path folder = mkdtemp(tmpl.data());
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const std::string probe = (folder / "tcp_probe").string(), cased = (folder / "Tcp_probe").string();
    for (const std::string& copy : {probe, cased}) {
        std::filesystem::copy_file(TestProgram("tcp_probe"), copy);
        ASSERT_EQ(::chmod(copy.c_str(), 0711), 0);
    }
    const auto connectAsNobody = [&](const std::string& program) -> Process& {
        return net_->Spawn(net_->Workstation(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program,
                                                 TestNetwork::kLanAddress, "8080", "--timeout", "8000"});
    };

    Process& first = connectAsNobody(probe);
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    const QString fileInfo = Alert()->mmoFileInfo->toPlainText();
    EXPECT_TRUE(fileInfo.contains(QString::fromStdString("路径：" + probe))) << fileInfo.toStdString();
    EXPECT_TRUE(fileInfo.contains(QStringLiteral("用户：nobody"))) << fileInfo.toStdString();
    test::SaveScreenshot(QStringLiteral("alert_other_user"), Alert());
    QTest::mouseClick(Alert()->ckbAlwaysPermit, Qt::LeftButton);
    QTest::mouseClick(Alert()->btnDeny, Qt::LeftButton);
    EXPECT_EQ(Finished(first), 1);
    ASSERT_TRUE(RuleFor(probe));
    EXPECT_EQ(RuleField("nActionWhenAccessNet").AsInteger(), 2);

    Process& again = connectAsNobody(probe);
    EXPECT_EQ(Finished(again), 1);
    EXPECT_FALSE(AlertShowing());

    Process& other = connectAsNobody(cased);
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    EXPECT_TRUE(Alert()->mmoFileInfo->toPlainText().contains(QString::fromStdString("路径：" + cased)));
    QTest::mouseClick(Alert()->btnPermit, Qt::LeftButton);
    EXPECT_EQ(Finished(other), 0);
    std::filesystem::remove_all(folder);
}

// The desktop user's own programs show no user line; an IPv6 peer shows its
// whole address.
TEST_F(MainFormWithDaemon, AnIpv6ConnectShowsItsAddress) {
    net_->EnableIpv6();
    net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8081", "--bind", "::", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8081));
    Start();
    Process& probe = net_->Spawn(net_->Workstation(),
                                 {TestProgram("tcp_probe"), TestNetwork::kLanAddress6, "8081", "--timeout", "8000"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    const QString netInfo = Alert()->mmoNetInfo->toPlainText();
    EXPECT_TRUE(netInfo.contains(QStringLiteral("地址：") + QString::fromLatin1(TestNetwork::kLanAddress6)))
        << netInfo.toStdString();
    EXPECT_FALSE(Alert()->mmoFileInfo->toPlainText().contains(QStringLiteral("用户：")));
    test::SaveScreenshot(QStringLiteral("alert_ipv6"), Alert());
    QTest::mouseClick(Alert()->btnPermit, Qt::LeftButton);
    EXPECT_EQ(Finished(probe), 0);
}

// A program looks its peer up by name (dnsmasq on the LAN answers; the
// look-up itself is never asked about) and connects: the alert, as assistive
// tools read it, names the host beside its address.
TEST_F(MainFormWithDaemon, AConnectToAHostLookedUpByNameShowsTheNameBesideItsAddress) {
    net_->Spawn(net_->Internet(), {TestProgram("tcp_sink"), "8080", "--quiet"});
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Internet(), 8080));
    net_->ServeDns({"--host-record=web.example.test," + std::string(TestNetwork::kInternetAddress)});
    Start();
    Process& probe =
        net_->Spawn(net_->Workstation(), {TestProgram("tcp_probe"), "web.example.test", "8080", "--timeout", "20000"});
    const QString named = QStringLiteral("地址：") + QString::fromLatin1(TestNetwork::kInternetAddress) +
                          QStringLiteral(" (web.example.test)");
    ASSERT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000)) << probe.Output();
    const QStringList lines = Alert()->mmoNetInfo->toPlainText().split(u'\n');
    ASSERT_TRUE(lines.contains(named)) << lines.join(u'|').toStdString();
    test::SaveScreenshot(QStringLiteral("alert_host_name"), Alert());

    QStringList read;
    for (const QJsonValue& text : test::ReadThroughAtSpi()[QStringLiteral("texts")].toArray())
        read << text.toArray()[1].toString().split(QRegularExpression(QStringLiteral("[\\n\\x{2029}]")));
    EXPECT_TRUE(read.contains(named)) << read.join(u'|').toStdString();
    QTest::mouseClick(Alert()->btnPermit, Qt::LeftButton);
    EXPECT_EQ(Finished(probe), 0) << probe.Output();
}

TEST_F(MainFormWithDaemon, QuittingWhileARequestWaitsStopsControlFirst) {
    TfrmMain& main = Start();
    Process& probe = Connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return AlertShowing(); }, 8000));
    main.ShutdownCore();
    // The program's shut-down stops answering; the daemon goes on deciding
    // by the rules it was given, and the parked connect, which needs a
    // person nobody is there to be, is refused (the test daemon fails closed).
    EXPECT_EQ(Finished(probe), 1);
    EXPECT_EQ(main.EventChannel(), nullptr);
    EXPECT_TRUE(main.ShutdownDone);
    // Once only: a second call does nothing.
    main.ShutdownCore();
}

TEST_F(MainFormWithDaemon, FirstStartAfterAnUpdateOpensTheConsoleALaterStartOnlyTheTray) {
    // The new program folder has no settings yet: a first start.
    TfrmMain& first = Start();
    EXPECT_TRUE(first.Config()->VersionChanged);
    EXPECT_NE(frmConsole, nullptr);
    host_->Close();
    EXPECT_EQ(frmConsole, nullptr);

    TfrmMain& later = Start();
    EXPECT_FALSE(later.Config()->VersionChanged);
    QTest::qWait(200);
    EXPECT_EQ(frmConsole, nullptr);
    EXPECT_TRUE(later.TrayIcon->IconVisible());
}

// What the LAN sends to closed ports and pings, over IPv4 and IPv6: the
// workstation's kernel answers (a reset, a port unreachable, an echo reply)
// while the network is connected, and nothing gets an answer while it is cut.
TEST_F(MainFormWithDaemon, DisconnectingBlocksEveryReceivedPacketUntilTheLevelIsAppliedAgain) {
    net_->EnableIpv6();
    TfrmMain& main = Start();
    const std::string lan = net_->Lan(), ws = net_->Workstation();
    // Tables load on the driver interface's own thread: each try waits for them.
    const auto run = [&](const std::string& from, Argv argv) {
        main.DriverInterface()->WaitForFilterTables();
        return net_->Exec(from, argv).exitCode;
    };
    const struct {
        const char* what;
        std::string from;
        Argv argv;
        int answered, cut;  // exit codes: ping 0 or 1; the probes 1 refused, 2 timed out
    } kinds[] = {
        {"ping", lan, {"ping", "-c", "1", "-W", "1", TestNetwork::kWorkstationAddress}, 0, 1},
        {"ping over IPv6", lan, {"ping", "-6", "-c", "1", "-W", "1", TestNetwork::kWorkstationAddress6}, 0, 1},
        {"TCP", lan, {TestProgram("tcp_probe"), TestNetwork::kWorkstationAddress, "9", "--timeout", "1500"}, 1, 2},
        {"TCP over IPv6",
         lan,
         {TestProgram("tcp_probe"), TestNetwork::kWorkstationAddress6, "9", "--timeout", "1500"},
         1,
         2},
        {"UDP",
         lan,
         {TestProgram("udp_probe"), TestNetwork::kWorkstationAddress, "9", "--recv", "--timeout", "1500"},
         1,
         2},
        {"a ping's reply", ws, {"ping", "-c", "1", "-W", "1", TestNetwork::kLanAddress}, 0, 1},
        {"a ping's reply over IPv6", ws, {"ping", "-6", "-c", "1", "-W", "1", TestNetwork::kLanAddress6}, 0, 1},
    };
    for (const auto& k : kinds) EXPECT_EQ(run(k.from, k.argv), k.answered) << k.what << " before";
    main.DisconnectNetwork();
    for (const auto& k : kinds) EXPECT_EQ(run(k.from, k.argv), k.cut) << k.what << " while cut";
    main.Config()->SaftyLevel = store::slLow;
    EXPECT_TRUE(main.ApplyFilterLevel());
    EXPECT_TRUE(Ping(ws, TestNetwork::kLanAddress));
    EXPECT_EQ(run(ws, {"ping", "-6", "-c", "1", "-W", "1", TestNetwork::kLanAddress6}), 0);
}

}  // namespace
}  // namespace pavise
