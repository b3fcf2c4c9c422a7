// The pavise program itself: a second copy, and a user's session end to end
// against a real waldr, driven by real X events.
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <csignal>

#include "DaemonFixture.h"
#include "app/SingleInstance.h"

namespace pavise {
namespace {

using pavise::harness::Process;
using pavise::harness::TestNetwork;

const QString kProgram = QStringLiteral(PAVISE_PROGRAM_DIR "/pavise");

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
    (void)QTest::qWaitFor([&] {
        const QStringList ids = VisibleWindows(name);
        if (!ids.isEmpty()) id = ids.first();
        return !id.isEmpty();
    }, timeoutMs);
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
        {{"unload"}, 0x0BD1},
        {{"Unload"}, 0x0BD0},
        {{" unload"}, 0x0BD0},
        {{"unload", "now"}, 0x0BD0},
        {{}, 0x0BD0},
    };
    for (const auto& c : cases) {
        heard.clear();
        EXPECT_EQ(RunSecondCopy(c.arguments), 1) << c.arguments.join('|').toStdString();
        QTRY_COMPARE(heard.size(), std::size_t(1));
        EXPECT_EQ(heard.front(), c.message) << c.arguments.join('|').toStdString();
    }
}

TEST_F(SecondCopy, WithoutAWindowToTellItStillExitsWithOne) {
    TSingleInstance running;
    ASSERT_TRUE(running.Acquire());
    EXPECT_FALSE(TSingleInstance::Post(0x0BD0, 200));
    EXPECT_EQ(RunSecondCopy({"unload"}), 1);
}

// ----------------------------------------------------------------- end to end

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
    void StartProgram() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PAVISE_PROGRAM_DIR", QString::fromStdString(folder_->dir.string()));
        env.insert("WALDR_DEVICE", QString::fromStdString(socket_));
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
        program_.start(kProgram, {});
        ASSERT_TRUE(program_.waitForStarted());
    }
    int Curl() {
        return net_->Exec(net_->Workstation(), {"curl", "-s", "-o", "/dev/null", "--max-time", "8",
                                                "http://" + std::string(TestNetwork::kLanAddress) + ":8080/"})
            .exitCode;
    }
    std::string DumpAppRules() {
        return net_->Exec("", {integration::Program("pavisectl"), "rules", "dump",
                               (folder_->dir / "rules" / "AppRule.dat").string()})
            .out;
    }

    std::unique_ptr<test::ProgramFolder> folder_;
    QProcess program_;
};

TEST_F(Session, DenyAlwaysFromTheAlertThenQuitFromTheTray) {
    StartProgram();
    // Every start after mid-2003 begins with the update notice.
    const QString notice = WaitForWindow(QStringLiteral("翠垣防火墙提示信息"));
    ASSERT_FALSE(notice.isEmpty());
    Click(notice, {126 + 32, 112 + 15});
    QTRY_VERIFY_WITH_TIMEOUT(VisibleWindows(QStringLiteral("翠垣防火墙提示信息")).isEmpty(), 5000);

    // curl connects to the LAN: the program asks.
    int curlExit = -1;
    std::thread connect([&] { curlExit = Curl(); });
    const QString alert = WaitForWindow(QStringLiteral("frmKAInteractive"));
    ASSERT_FALSE(alert.isEmpty());
    const QRect frame = WindowGeometry(alert);
    EXPECT_EQ(frame.size(), QSize(300, 362));
    test::SaveScreenArea(QStringLiteral("session_alert"), frame.adjusted(-8, -8, 8, 8));
    Click(alert, {56 + 8, 304 + 8});     // 以后都按照这次的操作进行
    Click(alert, {176 + 42, 324 + 17});  // 禁止
    connect.join();
    EXPECT_EQ(curlExit, 7) << "curl's connect refused expected";
    QTRY_VERIFY_WITH_TIMEOUT(VisibleWindows(QStringLiteral("frmKAInteractive")).isEmpty(), 5000);

    const std::string rules = DumpAppRules();
    EXPECT_NE(rules.find("/usr/bin/curl"), std::string::npos) << rules;

    // The rule refuses the next run at once, without a window.
    EXPECT_EQ(Curl(), 7);
    EXPECT_TRUE(VisibleWindows(QStringLiteral("frmKAInteractive")).isEmpty());

    // 退出 from the tray menu: the right button, then the menu's last item.
    const QScreen* screen = QGuiApplication::primaryScreen();
    test::SaveScreenArea(QStringLiteral("session_tray"), QRect(0, screen->size().height() - 40, 300, 40));
    RunCommand({"xdotool", "mousemove", "20", QString::number(screen->size().height() - 17), "click", "3"});
    QTest::qWait(500);
    RunCommand({"xdotool", "key", "Up", "Return"});
    ASSERT_TRUE(program_.waitForFinished(10000));
    EXPECT_EQ(program_.exitCode(), 0);

    // Per-program control is off and nothing is parked: connects go straight through.
    EXPECT_EQ(Connect().Wait(harness::Millis(10000)).value_or(-1), 0);
}

TEST_F(Session, SignalsReloadOrEndTheProgramWithItsShutDown) {
    StartProgram();
    const QString notice = WaitForWindow(QStringLiteral("翠垣防火墙提示信息"));
    ASSERT_FALSE(notice.isEmpty());
    Click(notice, {126 + 32, 112 + 15});
    const auto config = folder_->dir / "config.ini";
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(config), 5000);
    std::filesystem::remove(config);

    // A reload, by signal and by message, leaves the program running.
    ::kill(static_cast<pid_t>(program_.processId()), SIGHUP);
    EXPECT_TRUE(TSingleInstance::Post(1025));
    EXPECT_FALSE(program_.waitForFinished(1000));

    ::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
    ASSERT_TRUE(program_.waitForFinished(10000));
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
    // The shut-down saved the settings on the way out.
    EXPECT_TRUE(std::filesystem::exists(config));
    EXPECT_GT(std::filesystem::file_size(config), 0u);
}

}  // namespace
}  // namespace pavise
