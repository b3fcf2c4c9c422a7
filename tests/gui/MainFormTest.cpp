// The main form without a daemon: the failed start, the log memo, the alarm
// and its sound, the colour scheme, the splash and the log window.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "MainFormSupport.h"
#include "app/KAInteractive.h"
#include "app/KernalCallBack.h"
#include "driverlink/DriverInterface.h"
#include "log/LogForm.h"
#include "platform/Gbk.h"
#include "store/ConfigData.h"
#include "ui/About.h"
#include "ui/AdvAppRulesEdit.h"
#include "ui/AdvertWindow.h"
#include "ui/Buttons.h"
#include "ui/Colours.h"
#include "ui/Config.h"
#include "ui/Console.h"
#include "ui/CoolTrayIcon.h"
#include "ui/IPRulesEdit.h"
#include "ui/MessageDlg.h"
#include "ui/Tag.h"
#include "ui/TrafficHistory.h"

namespace pavise {
namespace {

using test::MainFormHost;

// A file that can't be opened gives an empty string, the same as an empty file, so the
// damaged-file test checks the size before it relies on the content. Binary mode keeps CR LF pairs
// as they are on disk.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A logged TCP packet whose rule carries `alertType`.
std::vector<std::uint8_t> LogRecord(std::uint8_t alertType) {
    // The record is zeroed first so that the fields not set here, such as the addresses, have a
    // known value. Protocol 6 with flags 0x02 makes it a TCP SYN.
    waldr::PacketLogRecord record;
    std::memset(&record, 0, sizeof record);
    record.EtherType.setHost(waldr::kEtherTypeIPv4);
    record.IpProtocol = 6;
    record.TcpFlags = 0x02;
    record.AlertType = alertType;
    // The buffer has the full record size the log reader steps by, not just the size of the
    // struct. Bytes past the struct stay zero, and kFilterRecordSize must be at least sizeof
    // record for the copy to fit.
    std::vector<std::uint8_t> bytes(waldr::kFilterRecordSize);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

class MainFormWithoutDaemon : public testing::Test {
protected:
    // Declared before host on purpose: members are destroyed in reverse, so the form is gone
    // before WALDR_DEVICE gets its earlier value back.
    test::DevicePath device{"/nonexistent/WALDR"};
    MainFormHost host;
};

TEST_F(MainFormWithoutDaemon, StartFailsWithMessageNoTrayAndTheSettingsAreStillSaved) {
    TfrmMain& main = host.Start();
    EXPECT_FALSE(main.Started());
    EXPECT_EQ(host.messages, std::vector<std::string>{"无法打开驱动程序！"});
    EXPECT_FALSE(main.TrayIcon->IconVisible());
    EXPECT_EQ(main.DriverInterface()->DeviceOpened, false);
    // Changed only in memory here. Close() destroys the form, and that has to write the setting
    // although the start failed. The program folder belongs to the host and outlives the form, so
    // the file can still be read.
    main.Config()->SaftyLevel = store::slHigh;
    host.Close();

    // A separate TConfigData reads the file itself, so the check can't be met by a value left in
    // the form's memory.
    store::TConfigData saved(host.folder.dir);
    saved.LoadConfig();
    EXPECT_EQ(saved.SaftyLevel, store::slHigh);
}

// Something listening where the device should be, as a user other than root:
// the program names the socket and does not use it.
TEST(MainFormDevice, ASocketNotServedByRootIsNamedNotTakenForAMissingDaemon) {
    // Root is needed to hand the folder to uid 65534 and to let the child switch to that user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/pavise-impostor-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string socketPath = (dir / "WALDR").string();
    // mkdtemp makes the folder for its owner alone, so the child could not create its socket there
    // after dropping root unless it owned the folder.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    // The pipe tells the parent when the socket is ready. The child writes one byte after listen()
    // succeeds; if it exits earlier, its write end closes and the parent reads 0 bytes instead of
    // waiting forever. That works only because the parent closes its own write end before reading.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t impostor = ::fork();
    if (impostor == 0) {
        // The group goes first: once the uid is no longer root, the process may not change its
        // gid.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and the copy stops one byte short, so the path always ends in a null
        // byte.
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    {
        test::DevicePath device(socketPath);
        MainFormHost host;
        // A child that failed to listen is not asserted here but after the cleanup, so that it is
        // still reaped and its folder removed.
        if (listening) {
            EXPECT_FALSE(host.Start().Started());
            ASSERT_EQ(host.messages.size(), 1u);
            EXPECT_NE(host.messages[0].find(socketPath), std::string::npos) << host.messages[0];
            EXPECT_NE(host.messages[0].find("不是由 root 运行"), std::string::npos) << host.messages[0];
        }
    }
    ::kill(impostor, SIGKILL);
    ::waitpid(impostor, nullptr, 0);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(listening);
}

// A damaged rule file: its first save keeps it aside and the user hears of it
// once, naming both files.
TEST_F(MainFormWithoutDaemon, ADamagedRuleFileKeptAsideIsToldOnce) {
    const auto file = host.folder.dir / "rules" / "AppRule.dat";
    const std::string whole = ReadAll(file);
    ASSERT_GT(whole.size(), 64u);
    // The stream is a temporary, closed at the end of this statement, so the shortened file is
    // complete on disk before ReloadAppRules reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    EXPECT_ANY_THROW(host.dm->ReloadAppRules()) << "the damage is reported as the file is read";
    host.Start();
    // Starting without a daemon leaves its own message. It is dropped so that the count below
    // covers the saves alone.
    host.messages.clear();

    ASSERT_TRUE(host.dm->SaveAppRules());
    // The second save finds a file the first one wrote whole, so it must add no message. The wait
    // after it lets a message posted through the event loop arrive before counting.
    ASSERT_TRUE(host.dm->SaveAppRules());
    QTest::qWait(50);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_NE(host.messages[0].find(file.string()), std::string::npos) << host.messages[0];
    EXPECT_NE(host.messages[0].find("AppRule.dat.damaged-"), std::string::npos) << host.messages[0];
}

TEST_F(MainFormWithoutDaemon, MemoOverTheLimitIsEmptiedBeforeTheNextLine) {
    TfrmMain& main = host.Start();
    for (int i = 0; i < 4001; ++i) main.AppendLogLine("line " + std::to_string(i));
    EXPECT_EQ(main.LogLineCount(), 4001);
    main.AppendLogLine("after");
    EXPECT_EQ(main.LogLineCount(), 1);
    EXPECT_EQ(main.lsbLog->toPlainText(), QStringLiteral("after"));
    // A piece with line breaks adds one line per part.
    main.AppendLogLine("a\r\nb\r\n");
    // "after", "a" and "b" make three: the line break at the end adds no empty line.
    EXPECT_EQ(main.LogLineCount(), 3);
}

TEST_F(MainFormWithoutDaemon, AlertRecordsCycleTheTrayAndSoundAtMostOncePerFiveSeconds) {
    TfrmMain& main = host.Start();
    struct Step {
        std::uint32_t advance;  // ms since the record before
        int soundsAfter;
    };
    // 1 s apart: one sound; 5 s after the first: a second; a clock that wrapped plays too.
    const Step steps[] = {{0, 1}, {1000, 1}, {3999, 1}, {1, 2}, {4999, 2}};
    const auto sound = LogRecord(0x08);
    // With the clock starting at 100000, the records come at 100000, 101000, 104999, 105000 and
    // 109999. The first plays; 104999 is 4999 ms later and silent; 105000 is exactly 5000 ms later
    // and plays. The interval then counts from 105000, so 109999 is silent again.
    for (const Step& step : steps) {
        host.tick += step.advance;
        main.LogPacketRecords(sound.data(), 1);
        EXPECT_EQ(main.SoundsPlayed(), step.soundsAfter) << "after " << step.advance << " ms";
    }
    // The clock now reads less than at the last sound, 105000. As an unsigned 32-bit difference,
    // 10 - 105000 is 4294862306 ms, far over five seconds, so the sound plays.
    host.tick = 10;
    main.LogPacketRecords(sound.data(), 1);
    EXPECT_EQ(main.SoundsPlayed(), 3);

    // The records so far carried 0x08, which plays the sound and leaves the tray icon alone.
    // Cycling starts with 0x04, a separate alert type.
    EXPECT_FALSE(main.TrayCycling());
    const auto alarm = LogRecord(0x04);
    main.LogPacketRecords(alarm.data(), 1);
    EXPECT_TRUE(main.TrayCycling());
    EXPECT_EQ(main.SoundsPlayed(), 3);
    EXPECT_GT(main.LogLineCount(), 0);
}

TEST_F(MainFormWithoutDaemon, ReloadMessageReadsTheSettingsAgainAndTellsTheSettingsWindow) {
    TfrmMain& main = host.Start();
    int told = 0;
    QObject::connect(&main, &TfrmMain::SettingsReloaded, [&] { ++told; });
    // A second object over the same folder stands for another writer of the settings file. The
    // form keeps its old values until message 1025 makes it read the file again.
    store::TConfigData other(host.folder.dir);
    other.LoadConfig();
    other.SaftyLevel = store::slCustom;
    other.AppRuleSilent = true;
    other.SaveConfig();
    main.HandleMessage(1025);
    EXPECT_EQ(main.Config()->SaftyLevel, store::slCustom);
    EXPECT_TRUE(main.Config()->AppRuleSilent);
    // No event loop runs between the message and this check, so the signal has to be emitted
    // within HandleMessage, and once only.
    EXPECT_EQ(told, 1);
}

int AdvertWindows() {
    int n = 0;
    // topLevelWidgets() lists hidden windows too, so this counts the windows that exist, not those
    // on screen.
    for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<TForm1*>(w) != nullptr;
    return n;
}

TEST_F(MainFormWithoutDaemon, FirstTrayClickMakesTheNewsWindowOnlyTheLeftButtonOpensTheConsole) {
    TfrmMain& main = host.Start();
    // The widget list belongs to the whole application, so the test compares with a starting count
    // rather than assuming zero.
    const int before = AdvertWindows();
    main.TrayIconMouseUp(Qt::RightButton);
    EXPECT_EQ(main.TrayClickCount, 1);
    EXPECT_EQ(AdvertWindows(), before + 1);
    EXPECT_EQ(frmConsole, nullptr);
    main.TrayIconMouseUp(Qt::LeftButton);
    EXPECT_EQ(AdvertWindows(), before + 1);
    ASSERT_NE(frmConsole, nullptr);
    EXPECT_TRUE(frmConsole->isVisible());
    EXPECT_EQ(frmConsole->lblVersion->text(), "(" + main.VersionText + QStringLiteral("稳定版") + ")");
    host.Close();
    // The console goes with the main form, and the global pointer must be cleared too, since other
    // code tests it for null.
    EXPECT_EQ(frmConsole, nullptr);
}

// The tray menu's 流量历史 opens one history window of every program; asked
// again for a program, the same window shows that one. Without the daemon it
// says it cannot read, and it goes with the program.
TEST_F(MainFormWithoutDaemon, TheTrayMenuOpensOneTrafficHistoryWindow) {
    TfrmMain& main = host.Start();
    ASSERT_NE(main.nniHistory, nullptr);
    EXPECT_EQ(main.nniHistory->text(), QStringLiteral("流量历史"));
    main.nniHistory->trigger();
    // A QPointer turns null when its window is destroyed, which is what the last check relies on;
    // a plain pointer would dangle there.
    QPointer<TfrmTrafficHistory> window;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (window = main.findChild<TfrmTrafficHistory*>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible() && window->lblMessage->isVisible(); }));
    // No chosen program means the window shows the history of every program.
    EXPECT_EQ(window->ChosenProgram(), std::nullopt);
    EXPECT_TRUE(window->lblMessage->text().startsWith(QStringLiteral("无法读取流量历史")))
        << window->lblMessage->text().toStdString();
    main.ShowTrafficHistory("/usr/bin/curl");
    EXPECT_EQ(main.findChildren<TfrmTrafficHistory*>().size(), 1);
    EXPECT_EQ(window->ChosenProgram(), "/usr/bin/curl");
    host.Close();
    EXPECT_TRUE(window.isNull());
}

TEST_F(MainFormWithoutDaemon, AlertDescribesEachOperation) {
    host.Start();
    TfrmKAInteractive alert(*host.main, nullptr);
    TAppQuestion request;
    // The test's own process is used because its executable surely exists, so the alert has a real
    // file to describe.
    request.Record.ProcessId = static_cast<std::uint32_t>(::getpid());
    request.Identity = identity::ProcessIdentity{.pid = request.Record.ProcessId,
                                                 .uid = ::getuid(),
                                                 .path = QCoreApplication::applicationFilePath().toStdString()};
    request.Record.RemoteAddr.setHost(0xC0A83202);  // 192.168.50.2
    request.Record.Port = 4321;
    const struct {
        std::uint32_t operation;
        const char* text;
    } cases[] = {
        {waldr::kOpTcpConnect, "操作：连接网络\n协议：TCP\n地址：192.168.50.2\n端口：4321"},
        {waldr::kOpTcpListen, "操作：成为网络服务程序\n协议：TCP\n端口：4321"},
        {waldr::kOpTcpSend, "操作：发送数据包\n协议：TCP\n地址：192.168.50.2\n端口：4321"},
        {waldr::kOpUdpSend, "操作：发送数据包\n协议：UDP\n地址：192.168.50.2\n端口：4321"},
        {waldr::kOpUdpReceive, "操作：成为网络服务程序\n协议：UDP\n端口：4321"},
        {9, ""},
    };
    // One alert and one request serve all cases, and only the operation changes. Text left over
    // from the case before would show, above all for the unknown operation 9, which must empty the
    // memo.
    for (const auto& c : cases) {
        request.Record.Operation = c.operation;
        alert.FillAlert(request);
        EXPECT_EQ(alert.mmoNetInfo->toPlainText(), QString::fromUtf8(c.text)) << c.operation;
    }
    // The test program belongs to no package: name, creation date and path only.
    const QString file = alert.mmoFileInfo->toPlainText();
    // The creation date differs from build to build, so only the text before and after it is
    // compared. The expected name is that of the test executable, which must change along with it.
    EXPECT_TRUE(file.startsWith(QStringLiteral("名称：gui_main_form_test\n创建："))) << file.toStdString();
    EXPECT_TRUE(file.endsWith(QStringLiteral("路径：") + QCoreApplication::applicationFilePath()))
        << file.toStdString();
}

TEST(ColourScheme, TagsChooseTheGreenAndOtherTagsKeepThePreviousOne) {
    QWidget form;
    auto* first = new QLabel(&form);
    SetTag(first, 1);
    auto* inherits = new QLabel(&form);
    SetTag(inherits, 5);
    // Without a tag this field returns to the main colour. That makes the last label meaningful:
    // its tag 7 keeps the current colour, which is the second one only if the check box in
    // between, tagged 1, was taken into account.
    auto* back = new QLineEdit(&form);
    auto* box = new QCheckBox(&form);
    SetTag(box, 1);
    auto* afterBox = new QLabel(&form);
    SetTag(afterBox, 7);
    TfrmMain::ApplyColourScheme(&form);
    EXPECT_EQ(form.palette().color(QPalette::Window), MainColour());
    EXPECT_EQ(first->palette().color(QPalette::Window), SecondColour());
    EXPECT_EQ(inherits->palette().color(QPalette::Window), SecondColour());
    EXPECT_EQ(back->palette().color(QPalette::Base), MainColour());
    EXPECT_NE(box->palette().color(QPalette::Window), SecondColour());
    // The check box is not painted but its tag still chose the colour.
    EXPECT_EQ(afterBox->palette().color(QPalette::Window), SecondColour());
}

TEST(Splash, StaysAWholeSecondWhileEventsAreProcessed) {
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(100);
    QElapsedTimer elapsed;
    elapsed.start();
    ShowSplash();
    EXPECT_GE(elapsed.elapsed(), 1000);
    // A 100 ms timer fires about ten times in a second, and only if ShowSplash runs the event
    // loop. Half of that is asked for, to allow for a slow machine.
    EXPECT_GE(ticks, 5);
}

TEST_F(MainFormWithoutDaemon, LogWindowShowsTheMemoSavesGbkWithCrLfAndClears) {
    TfrmMain& main = host.Start();
    main.AppendLogLine("09:15:02 拦截 TCP 192.168.50.2:80");
    main.AppendLogLine("second");
    {
        QWidget console;
        console.resize(430, 480);
        auto* log = new TfrmLog(main, &console);
        TfrmMain::ApplyColourScheme(log);
        log->setGeometry(4, 130, 422, 346);
        // The memo belongs to the main form and is only lent to the log window. setParent hides a
        // widget, so this comes before console.show(), which shows the children as well.
        main.lsbLog->setParent(log);
        console.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&console));
        EXPECT_TRUE(main.lsbLog->isVisible());
        EXPECT_EQ(main.lsbLog->geometry().top(), 22);
        EXPECT_EQ(main.lsbLog->width(), 422);
        test::SaveScreenshot(QStringLiteral("log_window"), &console);

        const auto file = host.folder.dir / "saved.txt";
        TfrmLog::SaveLog(*main.lsbLog, QString::fromStdString(file.string()));
        // The Chinese text must come out as GBK bytes, and the last line ends in CR LF like the
        // others.
        EXPECT_EQ(ReadAll(file), platform::Utf8ToGbk("09:15:02 拦截 TCP 192.168.50.2:80") + "\r\nsecond\r\n");

        // The save dialog gets "log.txt" and adds the extension to a bare name.
        QTimer::singleShot(300, [&] {
            EXPECT_EQ(log->dlgSaveLog->selectedFiles().value(0).section('/', -1), QStringLiteral("log.txt"));
            // This is the object name of the name field in Qt's own file dialog; a native dialog
            // would have no such child.
            auto* name = log->dlgSaveLog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromStdString((host.folder.dir / "typed").string()));
            QTest::keyClick(name, Qt::Key_Return);
        });
        log->btnSaveClick();
        EXPECT_TRUE(std::filesystem::exists(host.folder.dir / "typed.txt"));

        QTest::mouseClick(log->btnClear, Qt::LeftButton);
        EXPECT_EQ(main.LogLineCount(), 0);
        // Saved over the earlier file, an empty memo must leave zero bytes: neither the old text
        // nor a lone line break.
        TfrmLog::SaveLog(*main.lsbLog, QString::fromStdString(file.string()));
        EXPECT_EQ(ReadAll(file), "");
        main.AppendLogLine("later");
        EXPECT_EQ(main.LogLineCount(), 1);
        // Deleting the log window would delete the memo as its child, so the window has to hand it
        // back first. The checks after this block use the memo again and depend on that.
        delete log;
    }
    // The memo went back to the main form with its text.
    EXPECT_EQ(main.lsbLog->parent(), &main);
    EXPECT_EQ(main.lsbLog->toPlainText(), QStringLiteral("later"));
}

// What a taskbar or Alt-Tab shows of a window is its title: every top-level
// window the program makes has one of its own in Chinese, never an object name
// or nothing. The sweep covers every top-level widget that exists, so a window
// added later without a title fails here too.
TEST_F(MainFormWithoutDaemon, EveryTopLevelWindowHasATitleForTheUser) {
    TfrmMain& main = host.Start();
    host.messages.clear();
    main.Config()->VersionChanged = false;
    main.OpenConsole();
    ASSERT_NE(frmConsole, nullptr);
    frmConsole->btnSysConfig->click();
    ASSERT_NE(frmConfig, nullptr);
    frmConsole->btnLog->click();
    ASSERT_NE(frmLog, nullptr);
    // These windows need not be shown, as the sweep below also finds hidden ones. Being locals,
    // they are destroyed before the fixture closes the main form that some of them were built
    // with.
    TfrmKAInteractive alert(main, nullptr);
    TfrmAbout about(nullptr);
    TfrmMessageDlg question;
    TfrmMessage note;
    TForm1 news(&main, main.ProgramDir());
    TfrmIPRulesEdit ipRule;
    TfrmAdvAppRulesEdit appRule;
    const std::map<QWidget*, QString> expected = {
        {&main, QStringLiteral("翠垣防火墙个人版")},
        {frmConsole, QStringLiteral("翠垣防火墙个人版")},
        {&alert, QStringLiteral("应用程序访问网络")},
        {&about, QStringLiteral("关于翠垣防火墙")},
        {&question, QStringLiteral("翠垣防火墙提示信息")},
        {&note, QStringLiteral("翠垣防火墙提示信息")},
        {&news, QStringLiteral("翠垣防火墙")},
        {&ipRule, QStringLiteral("规则修改")},
        {&appRule, QStringLiteral("应用程序规则高级设置")},
        {frmConfig->dlgOpen, QStringLiteral("选择报警声音文件")},
        {qobject_cast<TfrmLog*>(frmLog)->dlgSaveLog, QStringLiteral("保存日志")},
    };
    for (const auto& [window, title] : expected)
        EXPECT_EQ(window->windowTitle(), title) << window->objectName().toStdString();

    std::size_t seen = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = window->windowType();
        // Menus, drop-down lists and tool tips are top-level widgets to Qt as well, but no taskbar
        // lists them, so they need no title.
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop) continue;
        const QString title = window->windowTitle();
        const std::string name = window->objectName().toStdString() + " (" + window->metaObject()->className() + ")";
        EXPECT_FALSE(title.isEmpty()) << name;
        EXPECT_NE(title, window->objectName()) << name;
        EXPECT_FALSE(title.startsWith(QStringLiteral("frm")) || title.startsWith(QStringLiteral("Form"))) << name;
        // One character from the CJK unified ideographs block, U+4E00 to U+9FFF, is enough; Latin
        // letters beside it are allowed.
        EXPECT_TRUE(std::any_of(title.begin(), title.end(),
                                [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; }))
            << name << ": " << title.toStdString();
        // count() gives 1 for a window in the table and 0 for others, so the sum reaches the
        // table's size only if the sweep met each of them. A window that became a child of another
        // would leave it short.
        seen += expected.count(window);
    }
    EXPECT_EQ(seen, expected.size()) << "every window above is a top-level window";
    EXPECT_TRUE(host.messages.empty()) << testing::PrintToString(host.messages);
}

}  // namespace
}  // namespace pavise
