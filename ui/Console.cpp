#include "ui/Console.h"

#include <QPlainTextEdit>

#include "app/MainForm.h"
#include "log/LogForm.h"

namespace pavise {

TfrmConsole::TfrmConsole(QWidget* owner) : QWidget(owner, Qt::Window) {
    setObjectName(QStringLiteral("frmConsole"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("翠垣防火墙个人版"));
    setFixedSize(430, 480);
    lblVersion = new QLabel(this);
    lblVersion->setGeometry(262, 2, 160, 17);
}

TfrmConsole::~TfrmConsole() {
    if (frmLog) {
        frmMain->RestoreLogMemo();
        delete frmLog;
    }
    frmConsole = nullptr;
}

void TfrmConsole::SecurityLevelChanged() { frmMain->ApplyFilterLevel(); }

void TfrmConsole::actShowLogExecute() {
    if (!frmLog) {
        frmLog = new TfrmLog(this);
        TfrmMain::ApplyColourScheme(frmLog);
        frmLog->setGeometry(4, 130, 422, 346);
    }
    frmMain->lsbLog->setParent(frmLog);
    frmLog->show();
}

}  // namespace pavise
