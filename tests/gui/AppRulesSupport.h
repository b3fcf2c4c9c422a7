// What the application-rule and network-usage tests share: a stand-in for the
// console that embeds a function window where the console does, rules written
// through the editing table, answering modal dialogs, and a main form talking
// to a real waldr in a test network.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "DaemonFixture.h"
#include "app/MainForm.h"
#include "store/RuleTables.h"
#include "store/TDM.h"
#include "ui/Console.h"
#include "ui/MessageDlg.h"

namespace pavise::test {

// A top-level window of the expanded console's size holding `form`, made over
// the main form's services, at the place and size the console gives its
// function windows.
class ConsoleStandIn {
public:
    ConsoleStandIn() {
        frame.setFixedSize(430, 480);
        frame.move(100, 100);
        frame.show();
    }
    template <typename Form>
    Form* Embed() {
        auto* form = new Form(*frmMain, &frame);
        TfrmMain::ApplyColourScheme(form);
        form->setGeometry(4, 130, 422, 346);
        form->show();
        QTest::qWait(50);
        return form;
    }
    QWidget frame;
};

struct RuleSpec {
    std::string path, desc, version = "( 无 )";
    int action = store::aanPermit;
    bool tcpConnect = true, tcpListen = false, udpSend = false, udpReceive = false;
};

// Appends a rule to the editing table and posts it, which saves AppRule.dat
// and reloads the live rules.
inline void AddRule(const RuleSpec& rule) {
    store::TdxMemData& t = store::DM->tblAppRulesEdit;
    if (!t.Active()) store::DM->OpenAppRulesEdit();
    t.Append();
    t.FieldByName("cAppModuleName").SetAsString(rule.path);
    t.FieldByName("cAppDesc").SetAsString(rule.desc);
    t.FieldByName("cAppVer").SetAsString(rule.version);
    t.FieldByName("bTCPConnect").SetAsBoolean(rule.tcpConnect);
    t.FieldByName("bTCPListen").SetAsBoolean(rule.tcpListen);
    t.FieldByName("bUDPSend").SetAsBoolean(rule.udpSend);
    t.FieldByName("bUDPReceive").SetAsBoolean(rule.udpReceive);
    t.FieldByName("nTCPConnectPortType").SetAsInteger(store::ptAnyPort);
    t.FieldByName("nActionWhenNotMatch").SetAsInteger(store::anmAsk);
    t.FieldByName("nActionWhenAccessNet").SetAsInteger(rule.action);
    t.Post();
}

// The live rule of `path` (tblAppRules, as the access decision reads it).
inline int LiveAction(const std::string& path) {
    store::TdxMemData& live = store::DM->tblAppRules;
    if (!live.Locate("cAppModuleName", path, store::loCaseInsensitive)) return -1;
    return live.FieldByName("nActionWhenAccessNet").AsInteger();
}

// Runs `act` on the first modal dialog of type Dialog that appears while the
// caller's own event loop (a modal exec or a wait) runs. `done` tells when it ran.
template <typename Dialog>
void WhenModal(std::function<void(Dialog*)> act, bool* done = nullptr) {
    auto* poll = new QTimer;
    auto* started = new QElapsedTimer;
    started->start();
    QObject::connect(poll, &QTimer::timeout, [poll, started, act, done] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog && started->elapsed() < 10000) return;
        poll->stop();
        poll->deleteLater();
        delete started;
        if (dialog) {
            act(dialog);
            if (done) *done = true;
        }
    });
    poll->start(30);
}

inline void AnswerConfirm(bool yes, bool* asked = nullptr) {
    WhenModal<TfrmMessageDlg>(
        [yes](TfrmMessageDlg* d) { QTest::mouseClick(yes ? d->btnYes : d->btnNo, Qt::LeftButton); }, asked);
}

// Waits while the event loop runs until `ready` holds (false after `ms`).
inline bool WaitUntil(const std::function<bool()>& ready, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
        if (timer.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

inline std::string TestProgramPath(const char* name) { return std::filesystem::canonical(TestProgram(name)).string(); }

// The main form started on a real waldr in the workstation of a test network
// (at its configured level), the store's questions going to its confirmation dialog
// as in the program.
class MainFormOnWaldr : public MainFormWithDaemon {
protected:
    void SetUp() override {
        MainFormWithDaemon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        store::DialogHooks().AskConfirm = [](const std::string& text) {
            return frmMain->AskConfirm(QString::fromStdString(text));
        };
        ASSERT_TRUE(host_->Start().Started()) << testing::PrintToString(host_->messages);
        // A first start opens the console; these tests show their window alone.
        delete frmConsole;
    }

    // Runs a program in the workstation while the event loop goes on, so
    // that a question for the user could show; its exit code, -1 on time-out.
    int RunInWorkstation(const pavise::harness::Argv& argv, int ms = 10000) {
        auto& process = net_->Spawn(net_->Workstation(), argv);
        std::optional<int> code;
        WaitUntil([&] { return (code = process.Wait(Millis(0))).has_value(); }, ms);
        return code.value_or(-1);
    }
};

}  // namespace pavise::test
