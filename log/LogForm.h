// The log window: shows the program's log memo while the memo is its child,
// and saves or clears it.
#pragma once

#include <QString>
#include <QWidget>

#include "ui/Buttons.h"

class QFileDialog;
class QPlainTextEdit;
class QVBoxLayout;

namespace pavise {

class TProgramServices;

class TfrmLog : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console (made through TProgramServices::MakeLogWindow,
    // held in the console's frmLog). The memo is `services`' (LogMemo).
    TfrmLog(TProgramServices& services, QWidget* parent);
    ~TfrmLog() override;

    void btnSaveClick();
    void btnClearClick();

    // Writes the memo's lines as GBK text, each line ending in CR LF. Throws
    // std::system_error naming the file, platform::EncodingError for a line
    // with no GBK form.
    static void SaveLog(const QPlainTextEdit& memo, const QString& fileName);

    TPanel* Panel1;
    TepShadowBtn* btnSave;
    TepShadowBtn* btnClear;
    QFileDialog* dlgSaveLog;

protected:
    void childEvent(QChildEvent* event) override;

private:
    TProgramServices& services_;
    QVBoxLayout* layout_;
};

}  // namespace pavise
