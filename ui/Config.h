// The settings window, embedded in the console: start at log-in, silent mode,
// the LAN address and its mask, the alarm sound and the reset of the IP rules. Only 确定
// writes the controls back into the settings and saves them.
#pragma once

#include <QWidget>
#include <cstdint>

#include "ui/Buttons.h"

class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLineEdit;

namespace pavise {

class TProgramServices;

class TfrmConfig : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console; clears frmConfig when destroyed.
    TfrmConfig(TProgramServices& services, QWidget* parent);
    ~TfrmConfig() override;

    // Shows the settings' values in the controls.
    void LoadControls();

    void btnRefreshIPClick();
    void epShadowBtn1Click();
    void btnBrowseClick();
    void btnResetSoundClick();
    void btnResetIpRulesClick();
    void btnConfirmClick();
    void btnCancelClick();

    TPanel* Panel2;
    QGroupBox* GroupBox1;
    QCheckBox* ckbRunAtStart;
    QGroupBox* GroupBox2;
    TepShadowBtn* btnResetIpRules;
    QGroupBox* GroupBox5;
    QCheckBox* ckbAppRuleSilent;
    QGroupBox* GroupBox3;
    QLabel* Label1;
    QLineEdit* edtRemoteIP;
    QLabel* Label3;
    // The mask the LAN address is matched with, as it will be stored.
    QLabel* lblLocalNetMask;
    TepShadowBtn* btnRefreshLocalNet;
    TepShadowBtn* epShadowBtn1;
    QGroupBox* GroupBox4;
    QLabel* Label2;
    QLineEdit* edtSoundFile;
    TepShadowBtn* btnBrowse;
    TepShadowBtn* btnResetSounde;
    TepShadowBtn* btnConfirm;
    TepShadowBtn* btnCancel;
    QFileDialog* dlgOpen;

    // The name of the autostart entry: the installed one's, so that the
    // user's entry overrides it.
    static constexpr const char* kRunValueName = "pavise";

protected:
    void showEvent(QShowEvent* event) override;

private:
    void BuildComponents();
    // The LAN address and the mask shown into the settings, or neither.
    void StoreLocalNet();
    // The address in the edit; 0 when it is none (empty, 0.0.0.0 or not an address).
    std::uint32_t TypedAddress() const;
    // The mask of the address in the edit: the known network's when it is
    // that network's address, else its class mask (a typed address says
    // nothing of its network); 0 without an address.
    std::uint32_t LocalNetMask() const;
    void ShowLocalNetMask();

    TProgramServices& services_;
    // The address and mask (network order) last read from the settings or the interface.
    struct {
        std::uint32_t address = 0;
        std::uint32_t mask = 0;
    } knownNet_;
};

// The settings window while it exists.
extern TfrmConfig* frmConfig;

}  // namespace pavise
