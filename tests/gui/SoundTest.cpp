// The alert sound really plays: into a null sink of a PulseAudio server that
// this test starts for itself.
#include <QProcess>
#include <QSoundEffect>

#include "MainFormSupport.h"

namespace pavise {
namespace {

// Runs a PulseAudio process with its own home and runtime folder, then follows the main form's
// QSoundEffect from playing to stopped. The server must be built before the main form and outlive
// it, because its constructor sets PULSE_SERVER for this process and its destructor clears it;
// local objects are destroyed in reverse order, which keeps that rule.
class PrivateSoundServer {
public:
    PrivateSoundServer() {
        socket_ = QString::fromStdString((dir_.dir / "native").string());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(dir_.dir.string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir_.dir.string()));
        server_.setProcessEnvironment(env);
        server_.start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-L",
                                     "module-null-sink sink_name=pavise_test", "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket_});
        ::setenv("PULSE_SERVER", ("unix:" + socket_).toUtf8().constData(), 1);
        // A started process does not yet listen, so the socket file must also appear within 10
        // seconds before a client can connect.
        ready_ = server_.waitForStarted() &&
                 QTest::qWaitFor([&] { return std::filesystem::exists(socket_.toStdString()); }, 10000);
    }
    ~PrivateSoundServer() {
        server_.terminate();
        if (!server_.waitForFinished(5000)) server_.kill();
        ::unsetenv("PULSE_SERVER");
    }
    bool Ready() const { return ready_; }

private:
    test::ProgramFolder dir_;
    QString socket_;
    QProcess server_;
    bool ready_ = false;
};

TEST(AlertSound, PlaysTheConfiguredSoundToItsEnd) {
    PrivateSoundServer server;
    ASSERT_TRUE(server.Ready());
    test::DevicePath device("/nonexistent/WALDR");
    test::MainFormHost host;
    TfrmMain& main = host.Start();
    main.PlayAlertSound();
    QSoundEffect* sound = main.AlertSound();
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->source().toLocalFile().endsWith(QStringLiteral("/Sound/Alert.WAV")));
    // Playing has to be seen first: a sound that never began would also satisfy the wait for
    // silence below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sound->isPlaying(); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sound->isPlaying(); }, 10000));
    EXPECT_EQ(sound->status(), QSoundEffect::Ready);
}

}  // namespace
}  // namespace pavise
