// The pavise program itself: a second copy, and a user's session end to end
// against a real waldr, driven by real X events; its windows on a Wayland
// desktop.
#include <sys/stat.h>
#include <unistd.h>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>
#include <csignal>

#include "DaemonFixture.h"
#include "app/SingleInstance.h"
#include "store/ConfigData.h"

namespace pavise {
namespace {

using pavise::harness::Process;
using pavise::harness::TestNetwork;

const QString kProgram = QStringLiteral(PAVISE_PROGRAM_DIR "/pavise");
// The alert's title, as the window manager shows it.
const QString kAlertTitle = QStringLiteral("应用程序访问网络");

// Runs a command to its end; its standard output, or nothing when it failed.
QString RunCommand(const QStringList& argv, int* exitCode = nullptr, int timeoutMs = 15000) {
    QProcess process;
    process.start(argv.first(), argv.mid(1));
    const bool finished = process.waitForFinished(timeoutMs);
    if (exitCode) *exitCode = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Ids of the visible windows whose name matches.
QStringList VisibleWindows(const QString& name) {
    return RunCommand({"xdotool", "search", "--onlyvisible", "--name", name}).split('\n', Qt::SkipEmptyParts);
}

QString WaitForWindow(const QString& name, int timeoutMs = 15000) {
    QString id;
    (void)QTest::qWaitFor(
        [&] {
            const QStringList ids = VisibleWindows(name);
            if (!ids.isEmpty()) id = ids.first();
            return !id.isEmpty();
        },
        timeoutMs);
    return id;
}

QRect WindowGeometry(const QString& id) {
    const QString text = RunCommand({"xdotool", "getwindowgeometry", "--shell", id});
    auto value = [&](const char* key) {
        return QRegularExpression(QString::fromLatin1(key) + "=(\\d+)").match(text).captured(1).toInt();
    };
    return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

// A real click at a point of a window, as the user's mouse makes it.
void Click(const QString& window, QPoint at, int button = 1) {
    RunCommand({"xdotool", "mousemove", "--window", window, QString::number(at.x()), QString::number(at.y()), "click",
                QString::number(button)});
}

// ---------------------------------------------------------------- second copy

class SecondCopy : public testing::Test {
protected:
    int RunSecondCopy(const QStringList& arguments) {
        QProcess copy;
        copy.start(kProgram, arguments);
        EXPECT_TRUE(copy.waitForFinished(10000));
        return copy.exitCode();
    }
};

TEST_F(SecondCopy, TellsTheRunningCopyAndExitsWithOne) {
    // This test holds the lock and listens: it is the running copy.
    TSingleInstance running;
    ASSERT_TRUE(running.Acquire());
    ASSERT_TRUE(running.Listen());
    std::vector<std::uint32_t> heard;
    QObject::connect(&running, &TSingleInstance::MessageReceived, [&](std::uint32_t m) { heard.push_back(m); });

    const struct {
        QStringList arguments;
        std::uint32_t message;
    } cases[] = {
        {{"unload"}, 0x0BD1}, {{"Unload"}, 0x0BD0}, {{" unload"}, 0x0BD0}, {{"unload", "now"}, 0x0BD0}, {{}, 0x0BD0},
    };
    for (const auto& c : cases) {
        heard.clear();
        EXPECT_EQ(RunSecondCopy(c.arguments), 1) << c.arguments.join('|').toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return (heard.size()) == (std::size_t(1)); }));
        EXPECT_EQ(heard.front(), c.message) << c.arguments.join('|').toStdString();
    }
}

TEST_F(SecondCopy, WithoutAWindowToTellItStillExitsWithOne) {
    TSingleInstance running;
    ASSERT_TRUE(running.Acquire());
    EXPECT_FALSE(TSingleInstance::Post(0x0BD0, 200));
    EXPECT_EQ(RunSecondCopy({"unload"}), 1);
}

// Stops a process the test started: asked first, then for good.
void End(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(3000)) process.kill();
    process.waitForFinished(3000);
}

// An X server with a window manager and a session bus of its own, which a
// test can take away from under a program.
class OwnDesktop {
public:
    ~OwnDesktop() {
        for (QProcess* p : {&bus_, &wm_, &x_}) End(*p);
    }
    bool Start() {
        QTemporaryFile displayFile;
        if (!displayFile.open()) return false;
        x_.setStandardOutputFile(displayFile.fileName());
        x_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (!x_.waitForStarted() ||
            !QTest::qWaitFor([&] { return displayFile.size() > 0 || x_.state() == QProcess::NotRunning; }, 10000))
            return false;
        display_ = ":" + QString::fromUtf8(displayFile.readAll()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        wm_.setProcessEnvironment(env);
        wm_.start("jwm", {});
        bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!wm_.waitForStarted() || !bus_.waitForStarted() || !bus_.waitForReadyRead(10000)) return false;
        busAddress_ = QString::fromUtf8(bus_.readLine()).trimmed();
        return !busAddress_.isEmpty();
    }
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display_);
        env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress_);
        return env;
    }
    // Whether the program's alert is visible, found by its class and its fixed
    // size: without the tray's window manager xdotool does not match the Chinese title.
    bool AlertShown() const {
        const QStringList ids =
            RunCommand({"env", "DISPLAY=" + display_, "xdotool", "search", "--onlyvisible", "--class", "pavise"})
                .split('\n', Qt::SkipEmptyParts);
        return std::any_of(ids.begin(), ids.end(), [&](const QString& id) {
            return RunCommand({"env", "DISPLAY=" + display_, "xdotool", "getwindowgeometry", id})
                .contains(QStringLiteral("300x362"));
        });
    }
    // The session bus, the window manager and the X server end in turn;
    // true once the X server has gone.
    bool TearDown(int pauseMs) {
        for (QProcess* p : {&bus_, &wm_, &x_}) {
            p->terminate();
            QTest::qWait(pauseMs);
        }
        return x_.state() == QProcess::NotRunning || x_.waitForFinished(10000);
    }

private:
    QProcess x_, wm_, bus_;
    QString display_, busAddress_;
};

// A Wayland desktop of its own: weston on its headless back end, drawing in
// memory so that it can take screenshots, with XWayland for X clients. Weston
// has no tray, and its own X window manager leaves no room for one with a tray
// (jwm refuses a display already managed), so the tray host is trayer, a
// plain X window on XWayland.
class WaylandDesktop {
public:
    ~WaylandDesktop() {
        for (QProcess* p : {&tray_, &weston_}) End(*p);
    }
    // The first tool this desktop needs that is not installed, or nothing.
    // Without Qt's Wayland platform Qt itself would fall back to X11, and the
    // program's own choice would go unchecked.
    static QString Missing() {
        for (const char* tool : {"weston", "Xwayland", "weston-screenshooter", "trayer", "xwininfo"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return QString::fromLatin1(tool);
        const QString wayland = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so";
        return QFile::exists(wayland) ? QString() : wayland;
    }
    // Weston starts XWayland when the first X client connects; the tray host
    // is that client, and the desktop is ready once its window is up.
    bool Start() {
        if (!dir_.isValid()) return false;
        socket_ = QStringLiteral("pavise-weston-%1").arg(::getpid());
        const QString log = dir_.filePath(QStringLiteral("weston.log"));
        weston_.setProcessChannelMode(QProcess::MergedChannels);
        weston_.setStandardOutputFile(dir_.filePath(QStringLiteral("weston.out")));
        weston_.start("weston",
                      {"--backend=headless-backend.so", "--use-pixman", "--width=1024", "--height=768", "--xwayland",
                       "--debug", "--no-config", "--idle-time=0", "--socket=" + socket_, "--log=" + log});
        const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
        const bool up = QTest::qWaitFor(
            [&] {
                QFile file(log);
                if (file.open(QIODevice::ReadOnly))
                    display_ = listening.match(QString::fromUtf8(file.readAll())).captured(1);
                return !display_.isEmpty() || weston_.state() == QProcess::NotRunning;
            },
            15000);
        if (!up || display_.isEmpty()) return false;
        tray_.setProcessEnvironment(Environment());
        tray_.setProcessChannelMode(QProcess::MergedChannels);
        tray_.setStandardOutputFile(dir_.filePath(QStringLiteral("trayer.out")));
        // Weston places it as any window, wherever its edge options ask.
        tray_.start("trayer", {"--widthtype", "request", "--height", "32"});
        return QTest::qWaitFor([&] { return !Ids(QStringLiteral("trayer")).isEmpty(); }, 15000);
    }
    // What weston and its clients said, for a failure's message.
    std::string Log() const {
        std::string text;
        for (const char* name : {"weston.log", "weston.out", "trayer.out"}) {
            QFile file(dir_.filePath(QString::fromLatin1(name)));
            if (file.open(QIODevice::ReadOnly)) text += file.readAll().toStdString();
        }
        return text;
    }
    // What a program started on this desktop sees: a Wayland session whose X
    // server is XWayland, with no Qt platform asked for.
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("WAYLAND_DISPLAY", socket_);
        env.insert("DISPLAY", display_);
        return env;
    }
    // The X window tree under `id` (the root when empty), one window a line.
    QString Tree(const QString& id = {}) const {
        const QStringList where = id.isEmpty() ? QStringList{"-root"} : QStringList{"-id", id};
        return RunCommand(QStringList{"xwininfo", "-display", display_, "-tree"} + where);
    }
    // The X windows whose name or class holds `text`.
    QStringList Ids(const QString& text, const QString& under = {}) const {
        QStringList ids;
        for (const QString& line : Tree(under).split('\n'))
            if (line.contains(text, Qt::CaseInsensitive))
                ids << QRegularExpression(QStringLiteral("0x[0-9a-f]+")).match(line).captured(0);
        return ids;
    }
    // Whether the program's alert (300x362; xwininfo -name does not read its
    // Chinese title, compound text) is mapped and on screen.
    bool AlertViewable() const {
        const QStringList ids = Ids(QStringLiteral("300x362"));
        return std::any_of(ids.begin(), ids.end(), [&](const QString& id) {
            return RunCommand({"xwininfo", "-display", display_, "-id", id}).contains("IsViewable");
        });
    }
    // A window of `program` inside the tray host's: its icon, docked.
    bool Docked(const QString& program) const {
        const QStringList hosts = Ids(QStringLiteral("trayer"));
        return std::any_of(hosts.begin(), hosts.end(),
                           [&](const QString& host) { return !Ids('"' + program + '"', host).isEmpty(); });
    }
    // What the compositor shows, saved as NAME.png under build/screenshots.
    QImage Screenshot(const QString& name) const {
        QProcess shooter;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WAYLAND_DISPLAY", socket_);
        shooter.setProcessEnvironment(env);
        shooter.setWorkingDirectory(dir_.path());
        shooter.start("weston-screenshooter", {});
        if (!shooter.waitForFinished(15000) || shooter.exitCode() != 0) return {};
        const QStringList shots = QDir(dir_.path()).entryList({"wayland-screenshot-*.png"}, QDir::Files, QDir::Time);
        if (shots.isEmpty()) return {};
        const QString saved = test::ScreenshotPath(name);
        QFile::remove(saved);
        QFile::rename(dir_.filePath(shots.first()), saved);
        return QImage(saved);
    }

private:
    QTemporaryDir dir_;
    QProcess weston_, tray_;
    QString socket_, display_;
};

// ----------------------------------------------------------------- end to end

// Who holds per-program control, as the daemon answers pavisectl ("out=..").
std::string ControlHolder(const std::string& socket) {
    QProcess ctl;
    ctl.start(QString::fromStdString(integration::Program("pavisectl")),
              {"device", "--device", QString::fromStdString(socket), "CTL_QUERY_APP_CONTROL", "--out", "4"});
    ctl.waitForFinished(10000);
    const QString text = QString::fromUtf8(ctl.readAllStandardOutput());
    return QRegularExpression("out=(\\S+)").match(text).captured(1).toLower().toStdString();
}

class Session : public test::MainFormWithDaemon {
protected:
    void SetUp() override {
        MainFormWithDaemon::SetUp();
        // The program runs as its own process here, not as the fixture's form.
        host_.reset();
        if (IsSkipped() || HasFatalFailure()) return;
        folder_ = std::make_unique<test::ProgramFolder>();
    }
    void TearDown() override {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
        folder_.reset();
        MainFormWithDaemon::TearDown();
    }
    void StartProgram(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
        env.insert("PAVISE_PROGRAM_DIR", QString::fromStdString(folder_->dir.string()));
        env.insert("WALDR_DEVICE", QString::fromStdString(socket_));
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
        program_.start(kProgram, {});
        ASSERT_TRUE(program_.waitForStarted());
    }
    int Curl() {
        return net_
            ->Exec(net_->Workstation(), {"curl", "-s", "-o", "/dev/null", "--max-time", "8",
                                         "http://" + std::string(TestNetwork::kLanAddress) + ":8080/"})
            .exitCode;
    }
    // The program's per-program control is in force: it holds control and the
    // daemon's chain queues the workstation's packets. The daemon names the
    // holder before it rewrites the chain for it, and a connect made in
    // between passes without a question.
    bool ControlInForce() const {
        return ControlHolder(socket_) == "02000000" &&
               Ws({"iptables", "-S", "WALDR"}).out.find("NFQUEUE") != std::string::npos;
    }
    std::string DumpAppRules() {
        return net_
            ->Exec("", {integration::Program("pavisectl"), "rules", "dump",
                        (folder_->dir / "rules" / "AppRule.dat").string()})
            .out;
    }

    std::unique_ptr<test::ProgramFolder> folder_;
    QProcess program_;
};

TEST_F(Session, DenyAlwaysFromTheAlertThenQuitFromTheTray) {
    StartProgram();
    // A program just built starts without the update notice.
    EXPECT_FALSE(QTest::qWaitFor([] { return !VisibleWindows(QStringLiteral("翠垣防火墙提示信息")).isEmpty(); }, 3000));

    // curl connects to the LAN: the program asks.
    int curlExit = -1;
    std::thread connect([&] { curlExit = Curl(); });
    const QString alert = WaitForWindow(kAlertTitle);
    ASSERT_FALSE(alert.isEmpty());
    const QRect frame = WindowGeometry(alert);
    EXPECT_EQ(frame.size(), QSize(300, 362));
    test::SaveScreenArea(QStringLiteral("session_alert"), frame.adjusted(-8, -8, 8, 8));
    Click(alert, {56 + 8, 304 + 8});     // 以后都按照这次的操作进行
    Click(alert, {176 + 42, 324 + 17});  // 禁止
    connect.join();
    EXPECT_EQ(curlExit, 7) << "curl's connect refused expected";
    EXPECT_TRUE(QTest::qWaitFor([&] { return VisibleWindows(kAlertTitle).isEmpty(); }, 5000));

    const std::string rules = DumpAppRules();
    EXPECT_NE(rules.find("/usr/bin/curl"), std::string::npos) << rules;

    // The rule refuses the next run at once, without a window.
    EXPECT_EQ(Curl(), 7);
    EXPECT_TRUE(VisibleWindows(kAlertTitle).isEmpty());

    // 退出 from the tray menu: the right button, then the menu's last item.
    const QScreen* screen = QGuiApplication::primaryScreen();
    test::SaveScreenArea(QStringLiteral("session_tray"), QRect(0, screen->size().height() - 40, 300, 40));
    RunCommand({"xdotool", "mousemove", "20", QString::number(screen->size().height() - 17), "click", "3"});
    QTest::qWait(500);
    RunCommand({"xdotool", "key", "Up", "Return"});
    ASSERT_TRUE(program_.waitForFinished(10000));
    EXPECT_EQ(program_.exitCode(), 0);

    // The daemon goes on deciding by the rules: curl stays refused, and a
    // program without a rule, which needs a person, is refused while nobody
    // answers (the test daemon fails closed).
    EXPECT_EQ(Curl(), 7) << "the program denied always connected once its user quit";
    EXPECT_EQ(Connect().Wait(harness::Millis(10000)).value_or(-1), 1);
}

// A user's session: the tray icon opens the console, the level slider changes
// what a peer's ping meets, an alert is answered for curl, the log and usage
// windows open from the console, and 退出 in the tray menu ends it all.
TEST_F(Session, TrayConsoleLevelsAlertLogUsageAndQuit) {
    StartProgram();
    const int screenHeight = QGuiApplication::primaryScreen()->size().height();
    auto screenshot = [](const QString& name, const QString& window) {
        QTest::qWait(400);
        test::SaveScreenArea(name, WindowGeometry(window).adjusted(-2, -2, 2, 2));
    };

    // The tray icon's left button opens the console (the first start of this
    // version may have opened it already).
    auto console = [] {
        for (const QString& id : VisibleWindows(QStringLiteral("^翠垣防火墙个人版")))
            if (WindowGeometry(id).width() == 430) return id;
        return QString();
    };
    RunCommand({"xdotool", "mousemove", "20", QString::number(screenHeight - 17), "click", "1"});
    QString consoleId;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(consoleId = console()).isEmpty(); }, 10000));

    // The slider: 高 stops a peer's ping, 低 lets it through.
    Click(consoleId, {172, 72});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Ping(net_->Lan(), TestNetwork::kWorkstationAddress); }, 5000));
    screenshot(QStringLiteral("e2e_console_high"), consoleId);
    Click(consoleId, {102, 84});
    EXPECT_TRUE(QTest::qWaitFor([&] { return Ping(net_->Lan(), TestNetwork::kWorkstationAddress); }, 5000));

    // A real program asks to connect; 允许 once lets it.
    Process& probe = Connect();
    const QString alert = WaitForWindow(kAlertTitle);
    ASSERT_FALSE(alert.isEmpty());
    screenshot(QStringLiteral("e2e_alert"), alert);
    Click(alert, {150, 160});  // the first click brings the window to the front
    Click(alert, {48 + 42, 324 + 17});
    EXPECT_TRUE(QTest::qWaitFor([&] { return VisibleWindows(kAlertTitle).isEmpty(); }, 5000));
    EXPECT_EQ(probe.Wait(harness::Millis(10000)).value_or(-1), 0);

    // The log and the usage view open inside the console.
    Click(consoleId, {296, 77});
    screenshot(QStringLiteral("e2e_console_log"), consoleId);
    Click(consoleId, {241, 77});
    screenshot(QStringLiteral("e2e_console_usage"), consoleId);

    // 退出 from the tray menu.
    RunCommand({"xdotool", "mousemove", "20", QString::number(screenHeight - 17), "click", "3"});
    QTest::qWait(500);
    RunCommand({"xdotool", "key", "Up", "Return"});
    ASSERT_TRUE(program_.waitForFinished(10000));
    EXPECT_EQ(program_.exitCode(), 0);
    // Nobody answers now: a program without a rule is refused (fail closed).
    EXPECT_EQ(Connect().Wait(harness::Millis(10000)).value_or(-1), 1);
}

// A damaged rule file at start: the message about it waits for the tray and
// the device, and holds nothing back while it stays open: the program has
// taken per-program control and asks about a connect meanwhile.
TEST_F(Session, ADamagedRuleFileIsToldWithoutHoldingTheStartBack) {
    const auto file = folder_->dir / "rules" / "AppRule.dat";
    const auto size = std::filesystem::file_size(file);
    ASSERT_GT(size, 64u);
    std::filesystem::resize_file(file, size / 2);
    StartProgram();
    // The message box carries the program's name; the console (430 wide) may have the same.
    auto message = [] {
        for (const QString& id : VisibleWindows(QStringLiteral("^翠垣防火墙个人版$")))
            if (WindowGeometry(id).width() != 430) return id;
        return QString();
    };
    QString messageId;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(messageId = message()).isEmpty(); }, 15000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ControlInForce(); }, 10000));
    // The message as the user sees it, above the console the first start opens.
    RunCommand({"xdotool", "windowraise", messageId});
    QTest::qWait(300);
    test::SaveScreenArea(QStringLiteral("damaged_rules_message"), WindowGeometry(messageId).adjusted(-8, -30, 8, 8));

    Process& probe = Connect();
    const QString alert = WaitForWindow(kAlertTitle);
    ASSERT_FALSE(alert.isEmpty()) << "the question waits for the message to be closed";
    EXPECT_EQ(message(), messageId) << "the message is still open";
    Click(alert, {150, 160});
    Click(alert, {48 + 42, 324 + 17});  // 允许
    EXPECT_EQ(probe.Wait(harness::Millis(10000)).value_or(-1), 0);
}

// A second desktop user starts the program while the first one's drives the
// daemon: it says so and leaves the filter table and the questions alone.
TEST_F(Session, ASecondUsersProgramSaysAnotherDrivesTheDaemonAndTouchesNothing) {
    constexpr uid_t kOtherUser = 65534;
    StartProgram();
    EXPECT_TRUE(QTest::qWaitFor([&] { return (ControlHolder(socket_)) == (std::string("02000000")); }, 10000));

    // The other user: a program folder and a runtime folder of its own, the
    // daemon's group for the device (root's group here, as the daemon runs it).
    test::ProgramFolder otherFolder;
    char runtimeTemplate[] = "/tmp/pavise-other-run-XXXXXX";
    const std::filesystem::path runtime = ::mkdtemp(runtimeTemplate);
    for (const auto& path : {otherFolder.dir, runtime}) {
        ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
    QProcess other;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(otherFolder.dir.string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    env.insert("PAVISE_PROGRAM_DIR", QString::fromStdString(otherFolder.dir.string()));
    env.insert("WALDR_DEVICE", QString::fromStdString(socket_));
    other.setProcessEnvironment(env);
    other.setProcessChannelMode(QProcess::ForwardedChannels);
    other.start("setpriv", {"--reuid=65534", "--regid=65534", "--groups=0", kProgram});
    ASSERT_TRUE(other.waitForStarted());
    const QString pid = QString::number(other.processId());
    // The visible window of that program whose name does (or does not) hold `part`.
    auto otherWindow = [&](const QString& part, bool holds) {
        const QStringList ids =
            RunCommand({"xdotool", "search", "--onlyvisible", "--pid", pid}).split('\n', Qt::SkipEmptyParts);
        for (const QString& id : ids)
            if (RunCommand({"xdotool", "getwindowname", id}).contains(part) == holds) return id;
        return QString();
    };
    // The message box, titled with the program's name (the splash before it is not).
    QString message;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !(message = otherWindow(QStringLiteral("翠垣防火墙个人版"), true)).isEmpty(); }, 15000));
    const QRect box = WindowGeometry(message);
    QTest::qWait(300);
    test::SaveScreenArea(QStringLiteral("second_user_message"), box.adjusted(-8, -30, 8, 8));
    Click(message, {box.width() / 2, box.height() / 2});
    RunCommand({"xdotool", "key", "Return"});
    ASSERT_TRUE(other.waitForFinished(10000));
    EXPECT_EQ(other.exitCode(), 0);
    std::filesystem::remove_all(runtime);

    // The first user's program still holds control.
    EXPECT_EQ(ControlHolder(socket_), "02000000");
    EXPECT_EQ(program_.state(), QProcess::Running);
}

TEST_F(Session, SignalsReloadOrEndTheProgramWithItsShutDown) {
    StartProgram();
    const auto config = folder_->dir / "config.ini";
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(config); }, 5000));
    std::filesystem::remove(config);

    // A reload, by signal and by message, leaves the program running. A
    // signal that comes while it still starts waits for it.
    const auto pid = static_cast<pid_t>(program_.processId());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGHUP);
    // The message is taken once the program listens, when it has started.
    EXPECT_TRUE(QTest::qWaitFor([] { return TSingleInstance::Post(1025); }, 10000));
    EXPECT_FALSE(program_.waitForFinished(1000));

    ASSERT_EQ(program_.state(), QProcess::Running);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(program_.waitForFinished(10000));
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
    // The shut-down saved the settings on the way out.
    EXPECT_TRUE(std::filesystem::exists(config));
    EXPECT_GT(std::filesystem::file_size(config), 0u);
}

// The alert only closes by an answer, yet SIGTERM, SIGINT and 退出 (the
// "unload" message a second copy sends, as the tray menu's item does) end the
// program while it is open: the shut-down stops answering, the parked
// connect is refused by the daemon, which decides by the rules from then on.
TEST_F(Session, SignalsAndQuitEndTheProgramWhileTheAlertWaitsForAnAnswer) {
    const struct {
        const char* name;
        std::function<void(pid_t)> end;
    } ways[] = {
        {"SIGTERM", [](pid_t pid) { ::kill(pid, SIGTERM); }},
        {"SIGINT", [](pid_t pid) { ::kill(pid, SIGINT); }},
        {"unload", [](pid_t) { EXPECT_TRUE(TSingleInstance::Post(0x0BD1)); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        StartProgram();
        ASSERT_TRUE(QTest::qWaitFor([&] { return ControlInForce(); }, 10000));
        Process& probe = Connect();
        ASSERT_FALSE(WaitForWindow(kAlertTitle).isEmpty());
        way.end(static_cast<pid_t>(program_.processId()));
        ASSERT_TRUE(program_.waitForFinished(10000));
        EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program_.exitCode(), 0);
        // The parked connect, and the next one, need a person nobody is there
        // to be: refused (the test daemon fails closed), never left hanging.
        EXPECT_EQ(Finished(probe), 1);
        EXPECT_EQ(ControlHolder(socket_), "00000000");
        EXPECT_EQ(Connect().Wait(harness::Millis(10000)).value_or(-1), 1);
    }
}

// The desktop goes away around the program while its alert waits for an
// answer: the daemon, the session bus, the window manager and the X server
// end within a second. The program ends with them (Qt ends it when its X
// server is gone) and never crashes on the way out.
TEST_F(Session, TheDesktopEndingAroundAnOpenAlertEndsTheProgramWithoutACrash) {
    for (const int pauseMs : {0, 150, 300}) {
        SCOPED_TRACE(pauseMs);
        OwnDesktop desktop;
        ASSERT_TRUE(desktop.Start());
        StartProgram(desktop.Environment());
        ASSERT_TRUE(QTest::qWaitFor([&] { return ControlInForce(); }, 10000));
        Process& probe = Connect();
        EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.AlertShown(); }, 10000));
        daemon_->Signal(SIGTERM);
        QTest::qWait(pauseMs);
        ASSERT_TRUE(desktop.TearDown(pauseMs));
        // It may have ended while the X server went.
        ASSERT_TRUE(program_.state() == QProcess::NotRunning || program_.waitForFinished(15000));
        EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit) << "signal " << program_.exitCode();
        Finished(probe);
        daemon_->Stop();
        StartDaemon();
        ASSERT_FALSE(HasFatalFailure());
    }
}

// On a Wayland desktop, where nobody asked for a Qt platform, the program
// goes through XWayland on its own: its alert and its tray icon are X windows,
// the icon docked in the X tray host, and the compositor shows them. 退出 (the
// "unload" message) answers the open question on the way out.
TEST_F(Session, OnAWaylandDesktopTheAlertAndTheTrayIconGoThroughXWayland) {
    if (const QString missing = WaylandDesktop::Missing(); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString() << " is not installed";
    WaylandDesktop desktop;
    ASSERT_TRUE(desktop.Start()) << desktop.Log();
    // Not the first start of this version: the console stays closed and leaves the tray host in sight.
    store::TConfigData(folder_->dir).SaveConfig();
    StartProgram(desktop.Environment());
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.Docked(QStringLiteral("pavise")); }, 15000))
        << desktop.Tree().toStdString();

    Process& probe = Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktop.AlertViewable(); }, 15000)) << desktop.Tree().toStdString();
    QTest::qWait(500);  // the compositor draws the new window
    const QImage shot = desktop.Screenshot(QStringLiteral("wayland_alert_and_tray"));
    EXPECT_EQ(shot.size(), QSize(1024, 768));

    EXPECT_TRUE(TSingleInstance::Post(0x0BD1));
    ASSERT_TRUE(program_.waitForFinished(10000));
    EXPECT_EQ(program_.exitCode(), 0);
    EXPECT_EQ(Finished(probe), 1) << "the parked connect needs a person: refused once nobody answers";
}

// A start that cannot reach the daemon says so in a message box; SIGTERM and
// SIGINT still end the program there, as they do during the splash.
TEST_F(Session, SignalsEndTheProgramWhileItStarts) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PAVISE_PROGRAM_DIR", QString::fromStdString(folder_->dir.string()));
        env.insert("WALDR_DEVICE", QString::fromStdString((folder_->dir / "no-daemon").string()));
        program_.setProcessEnvironment(env);
        program_.start(kProgram, {});
        ASSERT_TRUE(program_.waitForStarted());
        // Signalled once the splash shows (a SIGINT the test's shell ignores
        // for its background jobs would be lost before the program watches it).
        const QStringList window{"xdotool", "search", "--onlyvisible", "--pid", QString::number(program_.processId())};
        EXPECT_TRUE(QTest::qWaitFor([&] { return !RunCommand(window).trimmed().isEmpty(); }, 10000));
        ::kill(static_cast<pid_t>(program_.processId()), signal);
        ASSERT_TRUE(program_.waitForFinished(10000)) << "the signal during the splash was not taken";

        // Past the one-second splash, the message waits for a click.
        program_.start(kProgram, {});
        ASSERT_TRUE(program_.waitForStarted());
        QTest::qWait(2500);
        ASSERT_EQ(program_.state(), QProcess::Running);
        ::kill(static_cast<pid_t>(program_.processId()), signal);
        ASSERT_TRUE(program_.waitForFinished(10000)) << "the signal during the start-up message was not taken";
        EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    }
}

}  // namespace
}  // namespace pavise
