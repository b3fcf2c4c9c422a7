/*
 * Builds the settings window, fills its controls from the services' configuration and, on
 * confirmation, writes them back and saves. Data comes in through LoadControls and goes out
 * through btnConfirmClick with StoreLocalNet; in between, edits live only in the controls. The LAN
 * mask is never typed: it is derived from the address in the edit and from knownNet_, the pair
 * last loaded or detected, so knownNet_ has to be set before the edit's text. The rule reset
 * stands apart, since it acts without waiting for confirmation.
 */
#include "ui/Config.h"

#include <arpa/inet.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>
#include <filesystem>

#include "platform/Desktop.h"
#include "store/ConfigData.h"
#include "store/Dialogs.h"
#include "store/TDM.h"
#include "store/Utilities.h"
#include "ui/Colours.h"
#include "ui/Console.h"
#include "ui/ProgramServices.h"
#include "ui/Tag.h"
#include "ui/Texts.h"

namespace pavise {

TfrmConfig* frmConfig = nullptr;

namespace {

constexpr int kTextResetRulesQuestion = 30003;
constexpr int kTextCancelQuestion = 40002;
constexpr int kAnswerYes = 6;
// The name earlier versions gave the user's autostart entry.
constexpr const char* kOldRunValueName = "QUARLE Personal FireWall";
constexpr int kTextSoundFileTitle = 50043;

TepShadowBtn* RoundButton(QWidget* parent, const QString& caption, int left, int top, int width, int height) {
    auto* button = new TepShadowBtn(parent);
    button->setText(caption);
    button->Radius = 10;
    button->Colour = BandColour();
    button->ShadowOffset = 3;
    button->setFont(FormFont(12, true));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(palette);
    Place(button, left, top, width, height);
    return button;
}

QGroupBox* Group(QWidget* parent, const QString& caption, int left, int top, int width, int height) {
    auto* group = new QGroupBox(caption, parent);
    Place(group, left, top, width, height);
    return group;
}

}  // namespace

TfrmConfig::TfrmConfig(TProgramServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    setObjectName(QStringLiteral("frmConfig"));
    setWindowTitle(QStringLiteral("系统设置"));
    resize(424, 348);
    setFont(FormFont(12));
    setAutoFillBackground(true);
    // Comes before the watch below, because LoadControls writes to the controls made here.
    BuildComponents();
    // Settings reloaded from the file show at once.
    services_.WatchSettingsReloaded(this, [this] { LoadControls(); });
}

TfrmConfig::~TfrmConfig() {
    // By the time a deferred deletion gets here the variable may be null or point to a newer
    // window, so only this window's own entry is cleared.
    if (frmConfig == this) frmConfig = nullptr;
}

void TfrmConfig::BuildComponents() {
    Panel2 = new TPanel(this);
    Place(Panel2, 0, 0, 424, 22);
    Panel2->setFont(FormFont(12, true));
    Panel2->SetCaption(QStringLiteral("系统设置"));
    SetTag(Panel2, 1);

    GroupBox1 = Group(this, QStringLiteral(" 启动 "), 8, 28, 250, 52);
    ckbRunAtStart = new QCheckBox(QStringLiteral("开机后自动启动防火墙"), GroupBox1);
    Place(ckbRunAtStart, 12, 22, 230, 20);

    GroupBox2 = Group(this, QStringLiteral("防火墙自定义规则"), 266, 28, 150, 52);
    btnResetIpRules = RoundButton(GroupBox2, QStringLiteral("重置"), 40, 17, 70, 30);
    connect(btnResetIpRules, &QAbstractButton::clicked, this, &TfrmConfig::btnResetIpRulesClick);

    GroupBox5 = Group(this, QStringLiteral(" 应用程序权限 "), 8, 86, 408, 52);
    ckbAppRuleSilent = new QCheckBox(QStringLiteral("允许所有的应用程序访问网络,并在规则记录这些程序"), GroupBox5);
    Place(ckbAppRuleSilent, 12, 22, 390, 20);

    GroupBox3 = Group(this, QStringLiteral("局域网地址设定"), 8, 144, 408, 76);
    Label1 = new QLabel(QStringLiteral("局域网地址"), GroupBox3);
    Place(Label1, 12, 25, 66, 18);
    edtRemoteIP = new QLineEdit(GroupBox3);
    Place(edtRemoteIP, 82, 22, 140, 24);
    QFont courier(QStringLiteral("Courier New"));
    courier.setStyleHint(QFont::TypeWriter);
    courier.setPixelSize(13);
    edtRemoteIP->setFont(courier);
    edtRemoteIP->setInputMask(QStringLiteral("999.999.999.999; "));
    // Fires for setText as well as for typing, which is how loading, refreshing and clearing the
    // address also update the mask label.
    connect(edtRemoteIP, &QLineEdit::textChanged, this, &TfrmConfig::ShowLocalNetMask);
    Label3 = new QLabel(QStringLiteral("子网掩码"), GroupBox3);
    Place(Label3, 12, 50, 66, 18);
    lblLocalNetMask = new QLabel(GroupBox3);
    Place(lblLocalNetMask, 86, 50, 140, 18);
    lblLocalNetMask->setFont(courier);
    lblLocalNetMask->setTextInteractionFlags(Qt::TextSelectableByMouse);
    btnRefreshLocalNet = RoundButton(GroupBox3, QStringLiteral("刷新"), 240, 18, 70, 30);
    epShadowBtn1 = RoundButton(GroupBox3, QStringLiteral("清空"), 322, 18, 70, 30);
    connect(btnRefreshLocalNet, &QAbstractButton::clicked, this, &TfrmConfig::btnRefreshIPClick);
    connect(epShadowBtn1, &QAbstractButton::clicked, this, &TfrmConfig::epShadowBtn1Click);

    GroupBox4 = Group(this, QStringLiteral(" 报警声音"), 8, 226, 408, 56);
    Label2 = new QLabel(QStringLiteral("文件"), GroupBox4);
    Place(Label2, 12, 25, 30, 18);
    edtSoundFile = new QLineEdit(GroupBox4);
    Place(edtSoundFile, 44, 22, 178, 24);
    btnBrowse = RoundButton(GroupBox4, QStringLiteral("浏览"), 240, 18, 70, 30);
    btnResetSounde = RoundButton(GroupBox4, QStringLiteral("重置"), 322, 18, 70, 30);
    connect(btnBrowse, &QAbstractButton::clicked, this, &TfrmConfig::btnBrowseClick);
    connect(btnResetSounde, &QAbstractButton::clicked, this, &TfrmConfig::btnResetSoundClick);

    btnConfirm = RoundButton(this, QStringLiteral("确定"), 108, 298, 85, 35);
    btnCancel = RoundButton(this, QStringLiteral("取消"), 232, 298, 85, 35);
    connect(btnConfirm, &QAbstractButton::clicked, this, &TfrmConfig::btnConfirmClick);
    connect(btnCancel, &QAbstractButton::clicked, this, &TfrmConfig::btnCancelClick);

    dlgOpen = new QFileDialog(this);
    dlgOpen->setWindowTitle(LoadText(kTextSoundFileTitle));
    dlgOpen->setAcceptMode(QFileDialog::AcceptOpen);
    dlgOpen->setFileMode(QFileDialog::ExistingFile);
    dlgOpen->setDefaultSuffix(QStringLiteral("wav"));
    dlgOpen->setNameFilter(QStringLiteral("wav (*.wav)"));
    dlgOpen->selectFile(QStringLiteral("*.wav"));
    dlgOpen->setOption(QFileDialog::DontUseNativeDialog);
}

void TfrmConfig::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, for example after minimising, and must not
    // overwrite edits in progress. A show by the program, such as a return from another function
    // window, does reload the controls and drops unconfirmed edits.
    if (!event->spontaneous()) LoadControls();
}

void TfrmConfig::LoadControls() {
    const store::TConfigData* config = services_.Config();
    if (!config) return;
    // Whether it really starts at log-in: an installed entry starts it for
    // every user until the user turns it off.
    ckbRunAtStart->setChecked(platform::RunsAtStart(kRunValueName));
    edtSoundFile->setText(QString::fromStdString(config->SoundFile));
    ckbAppRuleSilent->setChecked(config->AppRuleSilent);
    knownNet_ = {};
    if (config->LocalNetIP.empty()) {
        edtRemoteIP->setText({});
        return;
    }
    const std::string& text = config->LocalNetIP.front();
    const std::string stored = config->LocalNetMask.empty() ? std::string() : config->LocalNetMask.front();
    const std::uint32_t address = ::inet_addr(store::NormalizeIPText(text).c_str());
    // Must precede the setText below: its textChanged signal runs ShowLocalNetMask, which compares
    // the edit with knownNet_.
    knownNet_ = {address, store::LocalNetMaskOf(address, stored)};
    edtRemoteIP->setText(QString::fromStdString(text));
}

void TfrmConfig::btnRefreshIPClick() {
    platform::InterfaceRecord found;
    if (!platform::FindLocalAddress(found)) {
        edtRemoteIP->setText(QStringLiteral("0.0.0.0"));
        return;
    }
    knownNet_ = {found.Address, store::LocalNetMaskOf(found.Address, store::DottedText(found.Mask))};
    edtRemoteIP->setText(QString::fromStdString(store::DottedText(found.Address)));
}

void TfrmConfig::epShadowBtn1Click() { edtRemoteIP->setText({}); }

std::uint32_t TfrmConfig::TypedAddress() const {
    const std::uint32_t address = ::inet_addr(store::NormalizeIPText(edtRemoteIP->displayText().toStdString()).c_str());
    return address == INADDR_NONE ? 0 : address;
}

std::uint32_t TfrmConfig::LocalNetMask() const {
    const std::uint32_t address = TypedAddress();
    if (address == 0) return 0;
    return address == knownNet_.address ? knownNet_.mask : store::ClassfulMask(address);
}

void TfrmConfig::ShowLocalNetMask() {
    const std::uint32_t mask = LocalNetMask();
    lblLocalNetMask->setText(mask == 0 ? QString() : QString::fromStdString(store::DottedText(mask)));
}

void TfrmConfig::btnBrowseClick() {
    // The empty test guards constFirst, which needs at least one element. Leaving the dialog
    // without a choice keeps the path in the edit.
    if (dlgOpen->exec() != QDialog::Accepted || dlgOpen->selectedFiles().isEmpty()) return;
    edtSoundFile->setText(dlgOpen->selectedFiles().constFirst());
}

void TfrmConfig::btnResetSoundClick() {
    edtSoundFile->setText(Q((services_.ProgramDir() / "Sound" / "Alert.WAV").string()));
}

// Takes effect without 确定 and is not undone by 取消, which reloads only the controls. If restoring
// fails, the error is shown and the level is not applied again.
void TfrmConfig::btnResetIpRulesClick() {
    if (services_.AskConfirm(LoadText(kTextResetRulesQuestion)) != kAnswerYes) return;
    try {
        store::DM->RestoreDefaultIPRules();
    } catch (const std::exception& error) {
        store::ShowError(error);
        return;
    }
    services_.ApplyChosenLevel();
}

// Keeps the two lists in step: both end up empty or both hold one entry, which LoadControls reads
// with front(). Needs a configuration; btnConfirmClick checks for one before calling.
void TfrmConfig::StoreLocalNet() {
    store::TConfigData& config = *services_.Config();
    config.LocalNetIP.clear();
    config.LocalNetMask.clear();
    if (TypedAddress() == 0) return;
    config.LocalNetIP.push_back(edtRemoteIP->displayText().toStdString());
    config.LocalNetMask.push_back(store::DottedText(LocalNetMask()));
}

void TfrmConfig::btnConfirmClick() {
    store::TConfigData* config = services_.Config();
    if (!config) return;
    config->RunAtStart = ckbRunAtStart->isChecked();
    config->AppRuleSilent = ckbAppRuleSilent->isChecked();
    config->SoundFile = edtSoundFile->text().toStdString();
    StoreLocalNet();
    platform::SetRunAtStart(config->RunAtStart, kRunValueName);
    // Left in place it would start a second copy.
    std::error_code ignored;
    // The error code overload reports failure without throwing, so an entry that cannot be removed
    // does not stop the save.
    std::filesystem::remove(platform::AutostartDir() / (std::string(kOldRunValueName) + ".desktop"), ignored);
    try {
        config->SaveConfig();
    } catch (const std::exception& error) {
        // The window stays, with the user's values, so nothing typed is lost.
        store::ShowError(error);
        return;
    }
    // Cleared before the calls below, so that a request for the settings from here on makes a new
    // window and does not reuse the one about to go.
    frmConfig = nullptr;
    // Only shrinks the console: CloseFunctionForms would also retire the other function windows
    // that are merely hidden.
    if (frmConsole) frmConsole->CollapseConsole();
    services_.ApplyChosenLevel();
    close();
    // Deletion waits for the event loop, because the click of a child button is still being
    // delivered.
    deleteLater();
}

// Undoes edits by loading the settings again, and only after a yes. The window stays open with
// either answer.
void TfrmConfig::btnCancelClick() {
    if (services_.AskConfirm(LoadText(kTextCancelQuestion)) == kAnswerYes) LoadControls();
}

}  // namespace pavise
