// The IP rule editor: a modal dialog over the current record of tblIPRules.
// Showing copies the record into the controls; 确定 writes them back and
// posts, 退出 cancels the record's pending edit or insert.
#pragma once

#include <QDialog>
#include <QTabBar>

#include "ui/Buttons.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QPlainTextEdit;
class QTabWidget;

namespace store {
class TdxMemData;
}

namespace pavise {

class TzhFomrSkin;

// The protocol pages' tabs, drawn by the dialog: the style's tab outline,
// filled with the dialog's colour, the caption at (left + 5, top + 3).
class TIPTabBar : public QTabBar {
    Q_OBJECT
public:
    using QTabBar::QTabBar;

protected:
    void paintEvent(QPaintEvent*) override;
};

class TfrmIPRulesEdit : public QDialog {
    Q_OBJECT
public:
    // Page indexes of pgcIP.
    enum TPage { pgIP, pgTCP, pgUDP, pgICMP, pgIGMP };

    explicit TfrmIPRulesEdit(QWidget* owner = nullptr);
    ~TfrmIPRulesEdit() override;

    void btnSaveClick();
    void btnCloseClick();
    // Closing the dialog any other way (Escape) is 退出 too, so the table is
    // never left in edit state behind a closed editor.
    void reject() override;
    void cbbRemoteIPTypeChange();
    void edtRemoteIPExit();
    void edtRemoteIPMaskExit();
    void ckbTCPValidPortClick();
    void ckbUDPValidPortClick();
    void ckbActionLogClick();
    // The number edits' shared handlers; `edit` is the control that changed.
    void edtTCPLocalPortChange(QLineEdit* edit);

    QLabel* Image1;
    TLabel* lblTitle;
    QGroupBox* gpbDesc;
    QLineEdit* edtName;
    QPlainTextEdit* mmoDesc;
    QGroupBox* gpbDirection;
    QComboBox* cbbDirection;
    QGroupBox* gpbIPAddress;
    QComboBox* cbbRemoteIPType;
    QLabel* lblIP;
    TMaskEdit* edtRemoteIP;
    QLabel* lblIPMask;
    TMaskEdit* edtRemoteIPMask;
    QTabWidget* pgcIP;
    QWidget* tbsIP;
    QWidget* tbsTCP;
    QWidget* tbsUDP;
    QWidget* tbsICMP;
    QWidget* tbsIGMP;
    QCheckBox* ckbTCPValidPort;
    TMaskEdit* edtTCPLocalPort;
    TMaskEdit* edtTCPLocalPort2;
    TMaskEdit* edtTCPRemotePort;
    TMaskEdit* edtTCPRemotePort2;
    QCheckBox* ckbFIN;
    QCheckBox* ckbSYN;
    QCheckBox* ckbRST;
    QCheckBox* ckbACK;
    QCheckBox* ckbPSH;
    QCheckBox* ckbURG;
    QCheckBox* ckbUDPValidPort;
    TMaskEdit* edtUDPLocalPort;
    TMaskEdit* edtUDPLocalPort2;
    TMaskEdit* edtUDPRemotePort;
    TMaskEdit* edtUDPRemotePort2;
    TMaskEdit* edtICMPType;
    TMaskEdit* edtICMPCode;
    QGroupBox* gpbAction;
    QComboBox* cbbAction;
    QCheckBox* ckbActionLog;
    QCheckBox* ckbActionAlert;
    QCheckBox* ckbActionSound;
    TepShadowBtn* epShadowBtn3;
    TepShadowBtn* epShadowBtn4;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildRuleGroups();
    void BuildProtocolPages();
    void BuildActionGroup();
    QWidget* BuildPortPage(QCheckBox*& validPort, TMaskEdit*& local, TMaskEdit*& local2, TMaskEdit*& remote,
                           TMaskEdit*& remote2);
    TMaskEdit* NumberEdit(QWidget* parent, int limit);
    QComboBox* ImageList(QWidget* parent, int tag, const QStringList& items);
    void FormCreate();
    void FormDestroy();
    void FormShow();
    void LoadPorts(QCheckBox* validPort, TMaskEdit* local, TMaskEdit* local2, TMaskEdit* remote, TMaskEdit* remote2);
    void SavePorts(QCheckBox* validPort, TMaskEdit* local, TMaskEdit* local2, TMaskEdit* remote, TMaskEdit* remote2);
    store::TdxMemData& Table() const;

    TzhFomrSkin* skin_ = nullptr;
};

}  // namespace pavise
