// The console, the settings window and the news window without a daemon:
// placement on a 1024 × 768 screen, the function windows, the level slider's
// hot spots, the meter scale, the settings' save rules and the news page check.
#include <arpa/inet.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTimer>
#include <fstream>

#include "MainFormSupport.h"
#include "platform/Desktop.h"
#include "store/ConfigData.h"
#include "store/RuleTables.h"
#include "store/TDM.h"
#include "store/Utilities.h"
#include "ui/AdvertWindow.h"
#include "ui/AppRulesList.h"
#include "ui/Config.h"
#include "ui/Console.h"
#include "ui/CoolTrayIcon.h"
#include "ui/IPRulesEdit.h"
#include "ui/IPRulesList.h"
#include "ui/MessageDlg.h"
#include "ui/TDIState.h"

namespace pavise {
namespace {

namespace fs = std::filesystem;
using test::MainFormHost;
using test::SaveScreenshot;

// Clicks at a point of a window the way the window system delivers it: to
// whatever child lies there.
void ClickAt(QWidget* window, QPoint point) {
    // The event goes to the native window, not to a chosen widget, so a click on a covered or
    // hidden child misses it. `point` is in the window's coordinates, and the window must have
    // been shown, because windowHandle() is null before that.
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, point);
    QTest::qWait(20);
}

// Answers the next confirmation dialog with 确定 (true) or 取消.
void AnswerNextQuestion(bool yes) {
    // Call this before the click that asks: the modal dialog runs its own event loop inside that
    // click, and the timer fires there after 200 ms. Queued afterwards, it would come too late to
    // end the dialog.
    QTimer::singleShot(200, [yes] {
        auto* dialog = qobject_cast<TfrmMessageDlg*>(QApplication::activeModalWidget());
        // Leaves only the lambda, not the test: the failure is recorded and the test body goes on.
        ASSERT_NE(dialog, nullptr);
        (yes ? dialog->btnYes : dialog->btnNo)->click();
    });
}

// Counts how often a widget is shown or hidden.
class VisibilityCounter : public QObject {
public:
    // The widget doesn't own the filter. Qt drops it when the counter is destroyed, so a counter
    // may live for a single loop round while its widget lives on.
    explicit VisibilityCounter(QWidget* widget) { widget->installEventFilter(this); }
    int changes = 0;

protected:
    // Returning false passes each event on, so counting doesn't change what the widget does.
    // Hiding and showing again counts as 2.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) ++changes;
        return false;
    }
};

// Each limit is tested with the value just above it, since the upper limits are inclusive: 500
// still gives 1 cell, 501 gives 2. Zero alone gives no cell, and the largest 32-bit rate stays at
// 8.
TEST(RateToCells, ScaleSteps) {
    const struct {
        std::uint32_t rate;
        int cells;
    } cases[] = {{0, 0},      {1, 1},      {500, 1},    {501, 2},    {1000, 2},      {1001, 3},
                 {5000, 3},   {5001, 4},   {10000, 4},  {10001, 5},  {50000, 5},     {50001, 6},
                 {200000, 6}, {200001, 7}, {500000, 7}, {500001, 8}, {0xFFFFFFFF, 8}};
    for (const auto& c : cases) EXPECT_EQ(RateToCells(c.rate), c.cells) << c.rate;
}

// Fixture with a started main form whose device path does not exist, and with the XDG folders
// moved into the test's own program folder, so that autostart entries of the machine play no part.
class ConsoleWithoutDaemon : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (host.folder.dir / "xdg").c_str(), 1);
        // No system autostart entry but the test's own.
        ::setenv("XDG_CONFIG_DIRS", (host.folder.dir / "xdg-system").c_str(), 1);
        // Comes after the variables are set, so that the main form finds the test's folders from
        // its start on.
        main = &host.Start();
        // With the flag set, showing the console opens the settings window at once, and tests that
        // expect a collapsed console would fail.
        main->Config()->VersionChanged = false;
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the console goes before the
        // main form it works with. Where a test has closed the console already, the pointer is
        // null and the delete does nothing.
        delete frmConsole;
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CONFIG_DIRS");
    }

    // Opens the console, or asks an open one again, and waits until it is exposed, because ClickAt
    // needs a native window on the screen.
    TfrmConsole* Open() {
        main->OpenConsole();
        EXPECT_NE(frmConsole, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(frmConsole));
        return frmConsole;
    }

    // Declared before `host`, so it is constructed first and destroyed last: it is in place when
    // the host starts and outlives it.
    test::DevicePath device{"/nonexistent/WALDR"};
    MainFormHost host;
    TfrmMain* main = nullptr;
};

TEST_F(ConsoleWithoutDaemon, OpensCentredAtAFifthOfTheScreenCollapsedWithItsVersion) {
    TfrmConsole* console = Open();
    // The positions below are worked out for this screen size, so a failure here explains theirs.
    EXPECT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1024, 768));
    // Works out to (297, 153): 512 - 215 across, and 768 / 5 rounded down.
    EXPECT_EQ(console->pos(), QPoint(1024 / 2 - 430 / 2, 768 / 5));
    EXPECT_EQ(console->size(), QSize(430, 130));
    EXPECT_FALSE(console->Expanded());
    EXPECT_EQ(console->lblVersion->text(), "(" + main->VersionText + QStringLiteral("稳定版") + ")");
    EXPECT_EQ(console->Timer->interval(), 543);
    EXPECT_TRUE(console->Timer->isActive());
    SaveScreenshot(QStringLiteral("console-collapsed"), console, 0);
    // The level labels explain their levels from the string table.
    EXPECT_TRUE(console->lblLow->toolTip().contains(QStringLiteral("安全级别：低")));
    EXPECT_TRUE(console->lblCustom->toolTip().contains(QStringLiteral("安全级别：自定义")));
    EXPECT_FALSE(console->lblCustom->toolTip().contains('\r'));
    // HELP opens the page the build puts into the program folder.
    const fs::path help = console->HelpPage().toStdString();
    // The path points into the test's program folder, while the file itself is looked for under
    // the same name in the build's folder. Together they show that the name the console uses is
    // one the build delivers.
    EXPECT_EQ(help.parent_path(), host.folder.dir);
    EXPECT_TRUE(fs::exists(fs::path(PAVISE_PROGRAM_DIR) / help.filename()));
}

// HELP that cannot show the page says why: the page is missing, or there is no
// xdg-open to show it with.
TEST_F(ConsoleWithoutDaemon, HelpSaysWhenThePageOrTheOpenerIsMissing) {
    TfrmConsole* console = Open();
    const fs::path help = console->HelpPage().toStdString();
    fs::remove(help);
    const std::size_t before = host.messages.size();
    console->VslBtnClick_Help();
    // Exactly one new message, so that back() below is the one this click caused.
    ASSERT_EQ(host.messages.size(), before + 1);
    EXPECT_NE(host.messages.back().find("帮助文件 " + help.string() + " 不存在"), std::string::npos)
        << host.messages.back();

    // The page exists again, which leaves the missing opener as the only reason for the second
    // message.
    std::ofstream(help) << "<html><title>help</title></html>\n";
    // Copied into a string, since the pointer from getenv may no longer hold after setenv. PATH is
    // put back right after the click and before the ASSERT, so a failure can't leave later tests
    // without it.
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", (host.folder.dir / "no-programs").c_str(), 1);
    console->VslBtnClick_Help();
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(host.messages.size(), before + 2);
    EXPECT_NE(host.messages.back().find("xdg-open"), std::string::npos) << host.messages.back();
    EXPECT_NE(host.messages.back().find("xdg-utils"), std::string::npos) << host.messages.back();
}

TEST_F(ConsoleWithoutDaemon, EachButtonEmbedsItsWindowAndItsButtonAgainChangesNothing) {
    TfrmConsole* console = Open();
    const struct {
        QAbstractButton* button;
        // The address of the global pointer, not its value: the windows don't exist yet when the
        // table is built, and `*w.form` reads the current one after every click.
        QWidget** form;
        const char* shot;
    } windows[] = {
        {console->btnAppRules, reinterpret_cast<QWidget**>(&frmAppRulesList), "console-app-rules"},
        {console->btnIPRules, reinterpret_cast<QWidget**>(&frmIPRulesList), "console-ip-rules"},
        {console->btnSysConfig, reinterpret_cast<QWidget**>(&frmConfig), "console-settings"},
        {console->epSpeedButton1, reinterpret_cast<QWidget**>(&frmTDIState), "console-usage"},
        {console->btnLog, reinterpret_cast<QWidget**>(&frmLog), "console-log"},
    };
    // Logged before the log window exists; the end of the test checks that the text survived the
    // memo's way into that window and back.
    main->AppendLogLine("13:05:07 一行日志");
    for (const auto& w : windows) {
        // Goes through global coordinates because a button's own geometry is relative to its
        // parent, while ClickAt wants a point of the console.
        ClickAt(console, console->mapFromGlobal(w.button->mapToGlobal(w.button->rect().center())));
        ASSERT_NE(*w.form, nullptr) << w.shot;
        EXPECT_EQ(console->ShownFunctionForm(), *w.form);
        EXPECT_TRUE(console->Expanded());
        EXPECT_EQ(console->size(), QSize(430, 480));
        // Fits the expanded console: it starts where the collapsed one ends, at 130, and leaves 4
        // pixels on the right (4 + 422 = 426 of 430) and at the bottom (130 + 346 = 476 of 480).
        EXPECT_EQ((*w.form)->geometry(), QRect(4, 130, 422, 346));
        EXPECT_TRUE((*w.form)->isVisible());
        EXPECT_TRUE(console->btnCloseFunctionForm->isVisible());
        SaveScreenshot(QString::fromLatin1(w.shot), console, 0);

        QWidget* before = *w.form;
        // Installed after the window has been shown, so it sees only what the second click does.
        // The same pointer with no change counted rules out both a new window and a hide followed
        // by a show.
        VisibilityCounter counter(before);
        ClickAt(console, console->mapFromGlobal(w.button->mapToGlobal(w.button->rect().center())));
        EXPECT_EQ(*w.form, before);
        EXPECT_EQ(counter.changes, 0) << w.shot;
    }
    // Switched-away windows were only hidden; the log memo shows in the log window.
    for (const auto& w : windows) EXPECT_NE(*w.form, nullptr);
    EXPECT_EQ(main->lsbLog->parentWidget(), frmLog);

    ClickAt(console, console->btnCloseFunctionForm->geometry().center());
    for (const auto& w : windows) EXPECT_EQ(*w.form, nullptr) << w.shot;
    EXPECT_FALSE(console->Expanded());
    EXPECT_EQ(console->size(), QSize(430, 130));
    // The memo must be handed back before the log window is deleted: Qt deletes child widgets with
    // their parent, and the log text would go with it.
    EXPECT_EQ(main->lsbLog->parentWidget(), main);
    EXPECT_EQ(main->lsbLog->toPlainText(), QStringLiteral("13:05:07 一行日志"));
}

TEST_F(ConsoleWithoutDaemon, SliderHotSpotsSetTheLevelAndCustomOpensTheIPRules) {
    TfrmConsole* console = Open();
    // Points inside the slider's hot spots that no level label covers.
    const struct {
        // The order is high, low, middle, so from the second click on the level differs from the
        // one before, and a click without effect is noticed.
        QPoint at;
        int level;
    } clicks[] = {{{172, 72}, store::slHigh}, {{102, 84}, store::slLow}, {{137, 70}, store::slMiddle}};
    for (const auto& c : clicks) {
        // Expands the console first; otherwise the check that a level collapses it would hold
        // without the click doing anything.
        console->btnLog->click();
        ASSERT_TRUE(console->Expanded());
        ClickAt(console, c.at);
        EXPECT_EQ(main->Config()->SaftyLevel, c.level);
        // A level collapses the console.
        EXPECT_FALSE(console->Expanded());
        EXPECT_EQ(frmLog, nullptr);
    }
    // The console is collapsed at this point, so the expansion and the rules window below come
    // from this click alone.
    ClickAt(console, {178, 99});
    EXPECT_EQ(main->Config()->SaftyLevel, store::slCustom);
    EXPECT_TRUE(console->Expanded());
    ASSERT_NE(frmIPRulesList, nullptr);
    EXPECT_EQ(console->ShownFunctionForm(), frmIPRulesList);
    SaveScreenshot(QStringLiteral("console-custom-level"), console, 0);

    // The labels choose the same levels.
    ClickAt(console, console->lblHigh->geometry().center());
    EXPECT_EQ(main->Config()->SaftyLevel, store::slHigh);
    EXPECT_EQ(frmIPRulesList, nullptr);
}

// A reload (SIGHUP, message 1025) closes the function windows. While the IP
// rule editor, a child of the list, is open in its own event loop, the reload
// waits: the editor returns into a list that still exists, and the reload
// follows at once.
TEST_F(ConsoleWithoutDaemon, AReloadWaitsForTheOpenIPRuleEditorThenClosesTheWindows) {
    TfrmConsole* console = Open();
    console->actShowIPRulesExecute();
    // A QPointer turns null when its object is deleted, so the test can ask whether the list still
    // exists without touching freed memory.
    QPointer<TfrmIPRulesList> list = frmIPRulesList;
    ASSERT_FALSE(list.isNull());
    // A second settings object on the same folder flips AppRuleSilent on disk only. The main form
    // keeps its old value until it reloads, so comparing the two tells whether the reload has
    // happened.
    store::TConfigData changed(host.folder.dir);
    changed.LoadConfig();
    changed.AppRuleSilent = !main->Config()->AppRuleSilent;
    changed.SaveConfig();

    // The starting values are the opposite of what is expected, so the test also fails if the
    // timer never fires.
    bool editorOpen = false, listDuringEditor = false, reloadedDuringEditor = true;
    // Queued before btnEditClick, which doesn't return while the editor is open; the lambda runs
    // inside the editor's event loop.
    QTimer::singleShot(300, [&] {
        editorOpen = list && list->Editor() && list->Editor()->isVisible();
        main->HandleMessage(1025);
        // Gives a reload that did not wait 600 ms of event loop in which to show itself.
        QTest::qWait(600);
        listDuringEditor = !list.isNull() && frmIPRulesList == list.data();
        reloadedDuringEditor = main->Config()->AppRuleSilent == changed.AppRuleSilent;
        // Ends the editor's event loop, so that btnEditClick returns below.
        if (list && list->Editor()) list->Editor()->reject();
    });
    list->btnEditClick();
    EXPECT_TRUE(editorOpen);
    EXPECT_TRUE(listDuringEditor);
    EXPECT_FALSE(reloadedDuringEditor);
    ASSERT_FALSE(list.isNull()) << "the editor returned into a deleted list";

    EXPECT_TRUE(QTest::qWaitFor([&] { return (main->Config()->AppRuleSilent) == (changed.AppRuleSilent); }));
    EXPECT_EQ(frmIPRulesList, nullptr);
    // The global pointer is already null here, but the object itself may go later, from the event
    // loop, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return list.isNull(); }));
    EXPECT_FALSE(console->Expanded());
}

TEST_F(ConsoleWithoutDaemon, HotSpotEdgesAreInclusiveAndTheCloseMarkClosesEverything) {
    TfrmConsole* console = Open();
    EXPECT_EQ(console->HotSpotAt({403, 3}), 0);
    // The far corner of the spot that begins at (403, 3): right and bottom edges belong to it,
    // while x = 414 below is already outside. In the same way x = 200 hits spot 5 and 201 misses.
    EXPECT_EQ(console->HotSpotAt({413, 13}), 0);
    EXPECT_EQ(console->HotSpotAt({104, 70}), 2);  // the first of two touching spots wins
    EXPECT_EQ(console->HotSpotAt({200, 100}), 5);
    EXPECT_EQ(console->HotSpotAt({420, 33}), 6);
    EXPECT_EQ(console->HotSpotAt({201, 100}), -1);
    EXPECT_EQ(console->HotSpotAt({414, 8}), -1);

    // Opens a function window first, to show that closing the console takes the embedded window
    // along.
    console->btnSysConfig->click();
    QPointer<TfrmConsole> guard(console);
    ClickAt(console, {420, 8});
    // Lets the event loop finish the closing before the guard is asked.
    QTest::qWait(50);
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(frmConsole, nullptr);
    EXPECT_EQ(frmConfig, nullptr);
    EXPECT_EQ(main->lsbLog->parentWidget(), main);
}

TEST_F(ConsoleWithoutDaemon, DraggingTheSkinMovesTheWindow) {
    TfrmConsole* console = Open();
    const QPoint start = console->pos();
    QWindow* window = console->windowHandle();
    QTest::mousePress(window, Qt::LeftButton, {}, {300, 40});
    // Window coordinates of the pointer as the window follows it.
    QTest::mouseMove(window, {330, 60});
    // The same window point as the press: the window has moved by (30, 20) under the pointer, so
    // what was (330, 60) in it is now (300, 40).
    QTest::mouseRelease(window, Qt::LeftButton, {}, {300, 40});
    QTest::qWait(100);
    EXPECT_EQ(console->pos() - start, QPoint(30, 20));
}

TEST_F(ConsoleWithoutDaemon, ShowingOpensSettingsAfterAVersionChangeElseTheLogWhileAlarmed) {
    // Set again for this test, since SetUp cleared it.
    main->Config()->VersionChanged = true;
    TfrmConsole* console = Open();
    EXPECT_EQ(console->ShownFunctionForm(), frmConfig);
    console->close();
    QTest::qWait(50);

    // Cleared so that only the alarm can decide what the reopened console shows.
    main->Config()->VersionChanged = false;
    main->TrayIcon->SetCycleIcons(true);
    console = Open();
    EXPECT_EQ(console->ShownFunctionForm(), frmLog);
    // An open console asked again while alarmed shows the log too.
    console->btnSysConfig->click();
    main->OpenConsole();
    EXPECT_EQ(console->ShownFunctionForm(), frmLog);
}

// ------------------------------------------------------------------ settings

class SettingsWindow : public ConsoleWithoutDaemon {
protected:
    // The settings must be closed when this is called: with the window already shown, its button
    // changes nothing and the old window would come back.
    TfrmConfig* OpenSettings() {
        Open()->btnSysConfig->click();
        EXPECT_NE(frmConfig, nullptr);
        return frmConfig;
    }
    // Reads the settings from disk into a fresh object, so that checks see what was written and
    // not what the main form holds in memory.
    std::unique_ptr<store::TConfigData> Saved() {
        auto saved = std::make_unique<store::TConfigData>(host.folder.dir);
        saved->LoadConfig();
        return saved;
    }
};

TEST_F(SettingsWindow, ConfirmStoresTheAddressAsTypedWithItsClassMaskAndCollapses) {
    const struct {
        QString typed;
        std::vector<std::string> ip, mask;
    } cases[] = {
        {QStringLiteral("192.168.0.5"), {"192.168.0.5"}, {"255.255.255.0"}},
        {QStringLiteral("10.0.0.1"), {"10.0.0.1"}, {"255.0.0.0"}},
        {QStringLiteral("172.16.0.1"), {"172.16.0.1"}, {"255.255.0.0"}},
        {QStringLiteral("0.0.0.0"), {}, {}},
        {QStringLiteral("255.255.255.255"), {}, {}},
        {QString(), {}, {}},
    };
    for (const auto& c : cases) {
        TfrmConfig* config = OpenSettings();
        config->edtRemoteIP->setText(c.typed);
        config->btnConfirm->click();
        QTest::qWait(20);
        EXPECT_EQ(frmConfig, nullptr);
        EXPECT_FALSE(frmConsole->Expanded());
        const auto saved = Saved();
        std::vector<std::string> ip;
        // Normalised so that the comparison is about the address and not about how its text is
        // written.
        for (const std::string& text : saved->LocalNetIP) ip.push_back(store::NormalizeIPText(text));
        EXPECT_EQ(ip, c.ip) << c.typed.toStdString();
        EXPECT_EQ(saved->LocalNetMask, c.mask) << c.typed.toStdString();
    }
}

TEST_F(SettingsWindow, ShowsTheSettingsAndWritesThemBackOnlyOnConfirm) {
    // Changes the main form's settings in memory without saving, so the window has to take its
    // values from there.
    main->Config()->LocalNetIP = {"192.168.1.9"};
    main->Config()->LocalNetMask = {"255.255.255.0"};
    main->Config()->AppRuleSilent = true;
    TfrmConfig* config = OpenSettings();
    EXPECT_TRUE(config->ckbAppRuleSilent->isChecked());
    EXPECT_FALSE(config->ckbRunAtStart->isChecked());
    EXPECT_EQ(store::NormalizeIPText(config->edtRemoteIP->displayText().toStdString()), "192.168.1.9");
    EXPECT_EQ(config->edtSoundFile->text().toStdString(), main->Config()->SoundFile);
    SaveScreenshot(QStringLiteral("settings-window"), frmConsole, 0);

    // 刷新 gives the machine's own address, or 0.0.0.0 without one.
    platform::InterfaceRecord found;
    // The test makes the same lookup itself, so it holds on machines with and without an address
    // of their own.
    const bool hasAddress = platform::FindLocalAddress(found);
    config->btnRefreshLocalNet->click();
    const std::string shown = store::NormalizeIPText(config->edtRemoteIP->displayText().toStdString());
    if (hasAddress)
        EXPECT_EQ(::inet_addr(shown.c_str()), found.Address);
    else
        EXPECT_EQ(shown, "0.0.0.0");

    config->ckbRunAtStart->setChecked(true);
    config->btnResetSounde->click();
    EXPECT_EQ(config->edtSoundFile->text().toStdString(), (host.folder.dir / "Sound" / "Alert.WAV").string());
    // Nothing is written before 确定; 取消 answered with 取消 keeps the edits.
    EXPECT_FALSE(main->Config()->RunAtStart);
    AnswerNextQuestion(false);
    config->btnCancel->click();
    EXPECT_TRUE(config->ckbRunAtStart->isChecked());
    // … answered with 确定, the settings come back and the window stays.
    AnswerNextQuestion(true);
    config->btnCancel->click();
    // Back to unticked, because the stored setting never changed: nothing has been confirmed yet.
    EXPECT_FALSE(config->ckbRunAtStart->isChecked());
    EXPECT_EQ(frmConfig, config);

    config->ckbRunAtStart->setChecked(true);
    config->ckbAppRuleSilent->setChecked(false);
    config->epShadowBtn1->click();
    config->btnConfirm->click();
    QTest::qWait(20);
    const fs::path entry = platform::AutostartDir() / platform::kDesktopEntryName;
    EXPECT_TRUE(fs::exists(entry));
    const auto saved = Saved();
    EXPECT_TRUE(saved->RunAtStart);
    EXPECT_FALSE(saved->AppRuleSilent);
    EXPECT_TRUE(saved->LocalNetIP.empty());

    // Reopened, it shows what was saved; unticking removes the autostart entry.
    config = OpenSettings();
    EXPECT_TRUE(config->ckbRunAtStart->isChecked());
    config->ckbRunAtStart->setChecked(false);
    config->btnConfirm->click();
    QTest::qWait(20);
    EXPECT_FALSE(fs::exists(entry));
}

// Installed, the system's entry starts the program for every user: the window
// shows that, unticking turns it off with the user's entry of the same name
// (no second entry), and an entry of the old name goes.
TEST_F(SettingsWindow, AnInstalledAutostartEntryIsShownAndTurnedOffByTheUsersCopy) {
    // The folder that SetUp named in XDG_CONFIG_DIRS, with the "autostart" subfolder of the XDG
    // autostart standard. The entry must exist before the window opens, as the tick is read from
    // it.
    const fs::path system = host.folder.dir / "xdg-system" / "autostart";
    fs::create_directories(system);
    std::ofstream(system / platform::kDesktopEntryName) << "[Desktop Entry]\nType=Application\nName=P\nExec=pavise\n";
    const fs::path old = platform::AutostartDir() / "QUARLE Personal FireWall.desktop";
    fs::create_directories(old.parent_path());
    std::ofstream(old) << "[Desktop Entry]\nType=Application\nName=P\nExec=pavise\n";

    TfrmConfig* config = OpenSettings();
    EXPECT_TRUE(config->ckbRunAtStart->isChecked());
    config->ckbRunAtStart->setChecked(false);
    config->btnConfirm->click();
    QTest::qWait(20);
    // The system's entry is still in place here. A user entry of the same file name takes
    // precedence over it, which is how one user can turn the start off for himself.
    EXPECT_FALSE(platform::RunsAtStart("pavise"));
    EXPECT_FALSE(fs::exists(old));
    // One file in the user's folder: the copy under the current name, with the old entry gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(platform::AutostartDir()), fs::directory_iterator()), 1);

    config = OpenSettings();
    EXPECT_FALSE(config->ckbRunAtStart->isChecked());
    config->ckbRunAtStart->setChecked(true);
    config->btnConfirm->click();
    QTest::qWait(20);
    EXPECT_TRUE(platform::RunsAtStart("pavise"));
}

TEST_F(SettingsWindow, ReloadedSettingsShowInAnOpenWindow) {
    TfrmConfig* config = OpenSettings();
    ASSERT_FALSE(config->ckbAppRuleSilent->isChecked());
    store::TConfigData changed(host.folder.dir);
    changed.LoadConfig();
    changed.AppRuleSilent = true;
    changed.SaveConfig();
    // The reload goes on to reapply the level, which closes the window: look
    // at it as the signal passes.
    bool shown = false;
    // The window is the context object, so the connection ends when the window is deleted. `shown`
    // is captured by reference and is set before ReloadSettings returns.
    QObject::connect(main, &TfrmMain::SettingsReloaded, config, [&] { shown = config->ckbAppRuleSilent->isChecked(); });
    main->ReloadSettings();
    EXPECT_TRUE(shown);
    EXPECT_EQ(frmConfig, nullptr);
}

TEST_F(SettingsWindow, ResettingTheIPRulesBringsBackTheShippedRules) {
    store::TDM& dm = *store::DM;
    dm.OpenIPRules();
    // The count is taken from the table and not written as a number, so the test needs no change
    // when rules are added to the shipped set.
    const int shipped = dm.tblIPRules.RecordCount();
    dm.tblIPRules.First();
    dm.tblIPRules.Delete();
    // Saves the shortened table, so that the reset has to restore the file as well as the records
    // in memory.
    dm.SaveIPRules();
    ASSERT_EQ(dm.tblIPRules.RecordCount(), shipped - 1);

    TfrmConfig* config = OpenSettings();
    // Declined first: the rule count must stay one short, which shows that the reset waits for the
    // answer.
    AnswerNextQuestion(false);
    config->btnResetIpRules->click();
    EXPECT_EQ(dm.tblIPRules.RecordCount(), shipped - 1);
    AnswerNextQuestion(true);
    config->btnResetIpRules->click();
    EXPECT_EQ(dm.tblIPRules.RecordCount(), shipped);
    // A second data module on the same folder reads the rules from disk, which shows that the
    // reset was saved.
    store::TDM reread(host.folder.dir);
    reread.OpenIPRules();
    EXPECT_EQ(reread.tblIPRules.RecordCount(), shipped);
}

// ------------------------------------------------------------------ news window

class NewsWindow : public testing::Test {
protected:
    QUrl Page(const std::string& title) {
        // The counter gives every page its own file. The case table builds its pages before the
        // first one loads, so a shared name would leave them all with the last title.
        const fs::path file = folder.dir / ("page" + std::to_string(pages++) + ".html");
        std::ofstream(file) << "<html><head><meta charset=\"utf-8\"><title>" << title
                            << "</title></head><body>新消息</body></html>";
        return QUrl::fromLocalFile(QString::fromStdString(file.string()));
    }
    // Creates a window for the page and waits for its verdict.
    std::unique_ptr<TForm1> Load(const QUrl& page, bool& accepted) {
        auto window = std::make_unique<TForm1>(nullptr, page, NewsMarkerTitle());
        // Attached after the constructor has returned, so the verdict has to come from the event
        // loop; without one the wait fails after 5 s and `accepted` becomes false.
        QSignalSpy checked(window.get(), &TForm1::PageChecked);
        EXPECT_TRUE(checked.wait(5000));
        accepted = !checked.isEmpty() && checked.first().first().toBool();
        return window;
    }

    test::ProgramFolder folder;
    int pages = 0;
};

TEST_F(NewsWindow, APageWithoutTheMarkerTitleNeverShows) {
    const QString marker = NewsMarkerTitle();
    ASSERT_EQ(marker.size(), 11);
    // Covers wrong titles and failed loads alike. The marker with one character more shows that
    // the title must match as a whole and not just begin with the marker.
    const struct {
        QUrl page;
        const char* what;
    } cases[] = {
        {Page("别的页面"), "another title"},
        {Page(marker.toStdString() + "!"), "the marker and one character more"},
        {Page(""), "no title"},
        {QUrl::fromLocalFile(QString::fromStdString((folder.dir / "missing.html").string())), "no page"},
        {QUrl(QStringLiteral("http://127.0.0.1:9/news.html")), "no connection"},
    };
    for (const auto& c : cases) {
        // Starts as true, so the check fails if Load does not set it.
        bool accepted = true;
        auto window = Load(c.page, accepted);
        EXPECT_FALSE(accepted) << c.what;
        EXPECT_FALSE(window->Timer1->isActive()) << c.what;
        // The window rises one pixel per 20 ms, so 100 ms would be enough for a rise begun by
        // mistake to show.
        QTest::qWait(100);
        EXPECT_FALSE(window->isVisible()) << c.what;
    }
}

TEST_F(NewsWindow, TheShippedPageRisesFromTheBottomRightCornerTo567) {
    const QUrl shipped = QUrl::fromLocalFile(QStringLiteral(PAVISE_PROGRAM_DIR "/news.html"));
    auto window = std::make_unique<TForm1>(nullptr, shipped, NewsMarkerTitle());
    // Starts just below the last screen row, 767, so nothing of it can be seen. From there to 567
    // are 201 steps of one pixel.
    EXPECT_EQ(window->pos(), QPoint(794, 768));
    EXPECT_FALSE(window->isVisible());
    QSignalSpy checked(window.get(), &TForm1::PageChecked);
    // Asserted, because without a verdict the spy's first() below would have nothing to return.
    ASSERT_TRUE(checked.wait(5000));
    ASSERT_TRUE(checked.first().first().toBool()) << window->PageTitle().toStdString();
    EXPECT_EQ(window->PageTitle(), NewsMarkerTitle());

    // One pixel per 20 ms: about four seconds to the top.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->y() == 567; }, 10000)) << window->y();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->x(), 794);
    EXPECT_TRUE(window->Timer2->isActive());
    // Ten more steps of 20 ms: a rise that did not stop would have reached about 557.
    QTest::qWait(200);
    EXPECT_EQ(window->y(), 567);
    SaveScreenshot(QStringLiteral("news-window"), window.get(), 4);
}

}  // namespace
}  // namespace pavise
