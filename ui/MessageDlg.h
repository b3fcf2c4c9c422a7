// The two small skinned message dialogs: a question with 确定 and 取消, and a
// note with 确定.
#pragma once

#include <QDialog>

#include "ui/Buttons.h"
#include "ui/FormSkin.h"

namespace pavise {

inline constexpr int kResultOk = 6;
inline constexpr int kResultCancel = 7;
inline constexpr int kResultClosed = 2;

class TfrmMessageDlg : public QDialog {
    Q_OBJECT
public:
    explicit TfrmMessageDlg(QWidget* owner = nullptr);
    ~TfrmMessageDlg() override;

    void btnYesClick();
    void btnNoClick();

    // 2 until a button is clicked: closing the dialog any other way is no answer.
    int Result = kResultClosed;

    QLabel* Image1;
    TLabel* lblTitle;
    QLabel* lblMsg;
    TepShadowBtn* btnYes;
    TepShadowBtn* btnNo;

private:
    void FormCreate();
    TzhFomrSkin* skin_ = nullptr;
};

class TfrmMessage : public QDialog {
    Q_OBJECT
public:
    explicit TfrmMessage(QWidget* owner = nullptr);
    ~TfrmMessage() override;

    void btnYesClick();

    QLabel* Image1;
    TLabel* lblTitle;
    QLabel* lblMsg;
    TepShadowBtn* btnYes;

private:
    void FormCreate();
    TzhFomrSkin* skin_ = nullptr;
};

// The white bold caption of the green shadow buttons.
void StyleShadowButton(TepShadowBtn* button, const QString& caption);

}  // namespace pavise
