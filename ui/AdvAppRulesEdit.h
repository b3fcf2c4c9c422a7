// The advanced dialog of an application rule: which operations the program
// may do, the ports of its outgoing TCP connections and what happens when a
// request matches none of that. Edits the current record of the editing
// table through data-aware controls.
#pragma once

#include <QDialog>

#include "ui/Buttons.h"
#include "ui/DataAware.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;

namespace pavise {

class TzhFomrSkin;

class TfrmAdvAppRulesEdit : public QDialog {
    Q_OBJECT
public:
    // Edits the current record of store::DM->tblAppRulesEdit.
    explicit TfrmAdvAppRulesEdit(QWidget* owner = nullptr);
    ~TfrmAdvAppRulesEdit() override;

    void ckbTCPSendClick();
    void rdgPortChange();
    void epShadowBtn2Click();  // 确定
    void epShadowBtn1Click();  // 取消

    // Radio group ids are the field values.
    static constexpr int kPortAny = 0, kPortRange = 1, kPortList = 2;

    QLabel* Image1;
    TLabel* lblTitle;
    QPlainTextEdit* mmoAdvAppRulesEditTitle;
    QGroupBox* GroupBox1;
    QCheckBox* ckbTCPSend;
    QCheckBox* DBCheckBox2;
    QCheckBox* DBCheckBox3;
    QCheckBox* DBCheckBox4;
    QGroupBox* rdgPort;
    QButtonGroup* rdgPortButtons;
    QFrame* pnlPortRange;
    QLineEdit* DBEdit1;
    QLineEdit* DBEdit2;
    QPlainTextEdit* mmoPortList;
    QGroupBox* DBRadioGroup1;
    QButtonGroup* DBRadioGroup1Buttons;
    TepShadowBtn* epShadowBtn2;
    TepShadowBtn* epShadowBtn1;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void BuildControls();
    void UpdatePortControls();
    // Digits, carriage return and backspace pass; other typed characters are swallowed.
    static bool mmoPortListKeyPress(const QString& typed);
    bool PortListFits() const;

    TDataBinder* binder_;
    TzhFomrSkin* skin_ = nullptr;
};

}  // namespace pavise
