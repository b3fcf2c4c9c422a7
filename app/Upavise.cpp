// The entry routine of the desktop program: one copy per user, the splash,
// the data module and the main form, and the message loop.
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>

#include "app/MainForm.h"
#include "app/QtPlatform.h"
#include "app/SingleInstance.h"
#include "resources/StringTable.h"
#include "store/Dialogs.h"
#include "store/TDM.h"
#include "ui/About.h"
#include "ui/AdvertWindow.h"

using namespace pavise;

namespace {

constexpr std::uint32_t kMessageShow = 0x0BD0;
constexpr std::uint32_t kMessageUnload = 0x0BD1;
constexpr int kTextTitle = 10001;

// Signals become bytes on a socket the message loop watches, so their work
// runs on the user-interface thread like any other event.
int signalSocket[2] = {-1, -1};

void OnSignal(int signal) {
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] auto written = write(signalSocket[0], &byte, 1);
    errno = savedErrno;
}

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

void OnBrokenPipe(int) {}

// A write to a peer that went away (the X server under Qt) fails with
// EPIPE, which Qt takes as the end of its connection and ends the program in
// order, instead of SIGPIPE killing it on the spot. A handler, not SIG_IGN:
// the programs this one starts get the default action back when they exec.
void SurviveBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = OnBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

// Signals that come before the message loop's object exists wait for it:
// until then their default action would end the program without its shut-down.
void HoldSignals() {
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchSignals(QObject* parent, const std::function<void(int)>& handle) {
    const sigset_t set = WatchedSignals();
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSocket) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    auto* notifier = new QSocketNotifier(signalSocket[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [handle] {
        char byte = 0;
        if (read(signalSocket[1], &byte, 1) == 1) handle(byte);
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The command line after the program's name, as one text.
std::string CommandLine(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += (i > 1 ? " " : "") + std::string(argv[i]);
    return text;
}

// The store's messages while the program starts (a damaged rule file the data
// module reads) wait: a box open then would hold back the tray, the device and
// the daemon's questions. A start that succeeded shows them without holding the
// program; one that failed shows them, in order, before it ends.
struct HeldMessage {
    QMessageBox::Icon icon;
    QString text;
};
bool holdMessages = true;
std::vector<HeldMessage> heldMessages;

void Tell(QMessageBox::Icon icon, const std::string& text) {
    const QString shown = QString::fromStdString(text);
    if (holdMessages) {
        heldMessages.push_back({icon, shown});
        return;
    }
    QMessageBox(icon, QApplication::applicationDisplayName(), shown, QMessageBox::Ok).exec();
}

void ShowHeldMessages(bool started) {
    holdMessages = false;
    for (const HeldMessage& held : std::exchange(heldMessages, {})) {
        auto* box = new QMessageBox(held.icon, QApplication::applicationDisplayName(), held.text, QMessageBox::Ok);
        if (!started) {
            box->exec();
            delete box;
            continue;
        }
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
}

void SetDialogHooks() {
    store::TDialogHooks& hooks = store::DialogHooks();
    hooks.ShowMessage = [](const std::string& text) { Tell(QMessageBox::Information, text); };
    hooks.ShowError = [](const std::string& text) { Tell(QMessageBox::Critical, text); };
    hooks.AskConfirm = [](const std::string& text) {
        return frmMain ? frmMain->AskConfirm(QString::fromStdString(text)) : store::kAnswerClosed;
    };
}

// Qt ends the process with exit(1) when its X server goes away, from inside
// the event loop: the main form is still on the stack and the worker thread
// still polls the device while the static objects are destroyed. The worker
// ends first, and the process without running more destructors under the
// form's threads. The settings were saved when they changed.
void EndedFromOutside() {
    if (!frmMain) return;
    frmMain->StopWorker();
    std::_Exit(1);
}

// What the signals ask for before the main form can do it itself.
bool stopAsked = false;
bool reloadAsked = false;

// SIGTERM and SIGINT end the program whatever window is open, also while it
// starts; SIGHUP reloads the settings, once the program runs.
void HandleSignal(int signal) {
    if (signal == SIGHUP) {
        if (frmMain && frmMain->Started())
            frmMain->ReloadSettings();
        else
            reloadAsked = true;
    } else if (frmMain) {
        frmMain->EndProgram();
    } else {
        stopAsked = true;
        QCoreApplication::exit(0);
    }
}

int Run(TSingleInstance& instance) {
    ShowSplash();
    if (stopAsked) return 0;
    QApplication::setApplicationDisplayName(QString::fromStdString(LoadStr(kTextTitle)));
    SetDialogHooks();
    store::TDM dm(DefaultProgramDir());
    store::DM = &dm;
    {
        TfrmMain main;
        ShowHeldMessages(main.Started() && !main.Ending());
        if (main.Started() && !main.Ending()) {
            Form1 = new TForm1(&main, main.ProgramDir());
            instance.Listen();
            QObject::connect(&instance, &TSingleInstance::MessageReceived, &main, &TfrmMain::HandleMessage);
            if (reloadAsked) main.ReloadSettings();
            // Logging off ends the program without a question.
            QObject::connect(qApp, &QGuiApplication::commitDataRequest, &main,
                             [&main](QSessionManager&) { main.ShutdownCore(); });
            QObject::connect(qApp, &QCoreApplication::aboutToQuit, &main, &TfrmMain::ShutdownCore);
            // Registered last, it runs before the destructors of the static
            // objects the start-up made.
            std::atexit(EndedFromOutside);
            QApplication::exec();
        }
    }
    store::DM = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    TSingleInstance instance;
    if (!instance.Acquire()) {
        TSingleInstance::Post(CommandLine(argc, argv) == "unload" ? kMessageUnload : kMessageShow);
        return 1;
    }
    HoldSignals();
    SurviveBrokenPipes();
    if (const std::string platform = ChosenQtPlatform(); !platform.empty())
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    WatchSignals(&app, HandleSignal);
    try {
        return Run(instance);
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), QString::fromUtf8(error.what()));
        return 0;
    }
}
