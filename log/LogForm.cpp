#include "log/LogForm.h"

#include <QChildEvent>
#include <QDir>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QVBoxLayout>

#include "platform/AtomicFile.h"
#include "platform/Gbk.h"
#include "store/Dialogs.h"
#include "ui/Colours.h"
#include "ui/Pictures.h"
#include "ui/ProgramServices.h"
#include "ui/Tag.h"

namespace pavise {

namespace {

TepShadowBtn* GlyphButton(QWidget* parent, const QPixmap& glyph, const QString& hint) {
    auto* button = new TepShadowBtn(parent);
    button->Glyph = glyph;
    button->Radius = 6;
    button->ShadowOffset = 3;
    button->Colour = MainColour();
    button->setToolTip(hint);
    return button;
}

}  // namespace

TfrmLog::TfrmLog(TProgramServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    setObjectName(QStringLiteral("frmLog"));
    setWindowTitle(QStringLiteral("日志"));
    resize(488, 417);
    setFont(FormFont(13));
    setAutoFillBackground(true);

    layout_ = ColumnLayout(this);
    Panel1 = TitleStrip(this, layout_);
    Panel1->setFont(FormFont(12, true));
    Panel1->SetCaption(QStringLiteral("日志"));

    btnSave = GlyphButton(Panel1, SaveGlyph(), QStringLiteral("保存日志"));
    Place(btnSave, 9, -1, 41, 26);
    btnClear = GlyphButton(Panel1, ClearGlyph(), QStringLiteral("清除日志"));
    Place(btnClear, 57, -1, 41, 26);
    connect(btnSave, &QAbstractButton::clicked, this, &TfrmLog::btnSaveClick);
    connect(btnClear, &QAbstractButton::clicked, this, &TfrmLog::btnClearClick);

    dlgSaveLog = new QFileDialog(this);
    dlgSaveLog->setWindowTitle(btnSave->toolTip());
    dlgSaveLog->setAcceptMode(QFileDialog::AcceptSave);
    dlgSaveLog->setDefaultSuffix(QStringLiteral("txt"));
    dlgSaveLog->setNameFilter(QStringLiteral("*.txt"));
    dlgSaveLog->setOption(QFileDialog::DontUseNativeDialog);
    dlgSaveLog->setSizeGripEnabled(true);
}

TfrmLog::~TfrmLog() {
    // The memo belongs to the program and outlives this window.
    if (services_.LogMemo() && services_.LogMemo()->parent() == this) services_.RestoreLogMemo();
}

void TfrmLog::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // The memo shows below the title strip, filling the rest, whenever it
    // is made a child of this window.
    if (event->added()) {
        // Children still under construction arrive as plain objects and fail this cast; a finished
        // memo moved here by setParent passes it.
        if (auto* memo = qobject_cast<QPlainTextEdit*>(event->child())) {
            layout_->addWidget(memo);
            // Changing the parent hides a widget, so it has to be shown again.
            memo->show();
        }
    }
}

void TfrmLog::btnClearClick() {
    if (services_.LogMemo()) services_.LogMemo()->clear();
}

void TfrmLog::btnSaveClick() {
    if (!services_.LogMemo()) return;
    dlgSaveLog->setDirectory(QDir::homePath());
    dlgSaveLog->selectFile(QStringLiteral("log.txt"));
    if (dlgSaveLog->exec() != QDialog::Accepted || dlgSaveLog->selectedFiles().isEmpty()) return;
    // SaveLog reports failure by throwing, and an exception must not escape into Qt's event loop.
    try {
        SaveLog(*services_.LogMemo(), dlgSaveLog->selectedFiles().constFirst());
    } catch (const std::exception& error) {
        store::ShowError(error);
    }
}

void TfrmLog::SaveLog(const QPlainTextEdit& memo, const QString& fileName) {
    std::string text;
    // An empty document still holds one block, which would otherwise be written as a lone CR LF.
    if (!memo.document()->isEmpty()) {
        for (QTextBlock block = memo.document()->begin(); block.isValid(); block = block.next())
            text += platform::Utf8ToGbk(block.text().toStdString()) + "\r\n";
    }
    // Reached only once each line has been converted, so a line with no GBK form leaves an
    // existing file untouched.
    platform::WriteFileAtomically(fileName.toStdString(), text);
}

}  // namespace pavise
