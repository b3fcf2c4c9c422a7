// The window that asks whether a program may use the network: what it wants
// to do, which program it is, 允许 or 禁止, and whether to remember the choice.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <functional>
#include <memory>

#include "app/KernalCallBack.h"
#include "app/ModuleInfor.h"
#include "ui/Buttons.h"

namespace pavise {

class TProgramServices;
class TWindowDragger;
class TzhFomrSkin;

class TfrmKAInteractive : public QDialog {
    Q_OBJECT
public:
    // The port names are `services`'.
    TfrmKAInteractive(TProgramServices& services, QWidget* owner);
    ~TfrmKAInteractive() override;

    // Shows what `question` asks; ModuleInfor() then describes its program.
    void FillAlert(const TAppQuestion& question);
    // Hands OnAnswer the user's answer to the question shown; without a
    // handler the window just closes.
    void btnPermitClick(QAbstractButton* sender);
    // Closes the window without an answer: once no question is left to show,
    // or on the program's way out, whose shut-down answers what is pending.
    void Dismiss();
    const TModuleInfor& ModuleInfor() const { return *moduleInfor_; }

    std::function<void(TUserAnswer)> OnAnswer;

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
    bool answering_ = false;
};

}  // namespace pavise
