// The window that asks whether a program may use the network: what it wants
// to do, which program it is, 允许 or 禁止, and whether to remember the choice.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <memory>

#include "app/ModuleInfor.h"
#include "driver/shared/DriverRecords.h"
#include "ui/Buttons.h"

namespace pavise {

class TKernalCallBack;
class TProgramServices;
class TWindowDragger;
class TzhFomrSkin;

class TfrmKAInteractive : public QDialog {
    Q_OBJECT
public:
    // The port names and the access decision are `services`'.
    TfrmKAInteractive(TProgramServices& services, QWidget* owner);
    ~TfrmKAInteractive() override;

    void SetEventChannel(TKernalCallBack* channel) { channel_ = channel; }
    void FillAlert(const waldr::AppRequest& request);
    void btnPermitClick(QAbstractButton* sender);
    void AnswerAndAdvance(std::uint32_t verdict);
    // Closes the window without an answer: only for the program's way out,
    // whose shut-down answers what is pending.
    void Dismiss();
    TModuleInfor& ModuleInfor() { return *moduleInfor_; }

    QLabel* Image1;
    TLabel* lblTitle;
    QPlainTextEdit* mmoDesc;
    QLabel* Label3;
    QPlainTextEdit* mmoNetInfo;
    QLabel* Label1;
    QLabel* imgFileIcon;
    QPlainTextEdit* mmoFileInfo;
    QCheckBox* ckbAlwaysPermit;
    TepShadowBtn* btnPermit;
    TepShadowBtn* btnDeny;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void FormCreate();
    void FormDestroy();
    void FormShow();

    TProgramServices& services_;
    std::unique_ptr<TModuleInfor> moduleInfor_;
    TzhFomrSkin* skin_ = nullptr;
    TWindowDragger* titleDragger_ = nullptr;
    TKernalCallBack* channel_ = nullptr;
    bool answering_ = false;
};

}  // namespace pavise
