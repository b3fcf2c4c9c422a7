#include "app/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QChildEvent>
#include <QDateTime>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSoundEffect>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/AppAccess.h"
#include "app/KAInteractive.h"
#include "app/KernalCallBack.h"
#include "app/ModuleIcon.h"
#include "app/ModuleInfor.h"
#include "driverlink/DriverInterface.h"
#include "driverlink/FilterCreator.h"
#include "log/LogForm.h"
#include "log/PacketLogText.h"
#include "log/ProtocolDecoder.h"
#include "platform/Desktop.h"
#include "platform/DeviceFrame.h"
#include "platform/ProgramFolder.h"
#include "resources/StringTable.h"
#include "store/ConfigData.h"
#include "store/Dialogs.h"
#include "store/TDM.h"
#include "ui/About.h"
#include "ui/AdvertWindow.h"
#include "ui/AppRulesList.h"
#include "ui/ColourScheme.h"
#include "ui/Colours.h"
#include "ui/Console.h"
#include "ui/TrafficHistory.h"
#include "ui/CoolTrayIcon.h"
#include "ui/DanHint.h"
#include "ui/MessageDlg.h"
#include "ui/Pictures.h"
#include "ui/Texts.h"

namespace pavise {

TfrmMain* frmMain = nullptr;

namespace {

constexpr int kTextOpenFailed = 50003;
constexpr int kTextDeviceNotRoot = 50004;
constexpr int kTextControlHeldElsewhere = 50005;
constexpr int kTextNotInDeviceGroup = 50030;
// In the program folder: what decided the last refused open the user was told
// of, so that the autostart entry does not say it again at every log-in.
constexpr const char* kDeviceRefusedMarker = "DeviceRefused.txt";
// The group the packaged daemon admits to its device.
constexpr const char* kDeviceGroup = "waldr";
constexpr int kTextDamagedFileKept = 50011;
constexpr int kTextUpdateNotice = 30104;
constexpr int kTextNoTray = 50010;
constexpr int kTextKeptForRun = 50021;
constexpr std::uint32_t kMessageShow = 0x0BD0;
constexpr std::uint32_t kMessageUnload = 0x0BD1;
constexpr std::uint32_t kMessageReload = 1025;
constexpr std::uint8_t kAlertFlagAlarm = 0x04;
constexpr std::uint8_t kAlertFlagSound = 0x08;
// How often a reload asked for while a dialog is open looks again.
constexpr int kReloadRetryMs = 200;
// How often the way out ends event loops opened after it began.
constexpr int kEndRetryMs = 100;

// The driver interface's 500 ms collection, on the user-interface thread.
class TQtPollTimer : public TPollTimer {
public:
    TQtPollTimer(std::uint32_t intervalMs, std::function<void()> onTick) {
        timer_.setInterval(static_cast<int>(intervalMs));
        QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(onTick)] { tick(); });
        timer_.start();
    }
    void SetEnabled(bool enabled) override {
        if (enabled)
            timer_.start();
        else
            timer_.stop();
    }
    bool Enabled() const override { return timer_.isActive(); }
    std::uint32_t Interval() const override { return static_cast<std::uint32_t>(timer_.interval()); }

private:
    QTimer timer_;
};

}  // namespace

#ifndef PAVISE_BUILD_DAY
#error "PAVISE_BUILD_DAY: the build's day, seconds since the epoch"
#endif
const std::int64_t kBuildTime = PAVISE_BUILD_DAY;

std::uint32_t SystemTickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string UpdateAddress() {
    if (const char* address = std::getenv("PAVISE_UPDATE_ADDRESS"); address && *address) return address;
    return kDefaultUpdateAddress;
}

std::filesystem::path DefaultProgramDir() {
    if (const char* dir = std::getenv("PAVISE_PROGRAM_DIR"); dir && *dir) return dir;
    return platform::ProgramFolder();
}

// ------------------------------------------------------------------ creation

TfrmMain::TfrmMain(TMainFormSettings settings) : QWidget(nullptr), settings_(std::move(settings)) {
    if (settings_.ProgramDir.empty()) settings_.ProgramDir = DefaultProgramDir();
    if (!settings_.TickCount) settings_.TickCount = SystemTickCount;
    if (!settings_.TrayAvailable) settings_.TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    frmMain = this;
    BuildComponents();
    FormCreate();
}

TfrmMain::~TfrmMain() {
    if (!ShutdownDone) ShutdownCore();
    ReleaseCore();
    // The console and its windows use this form's services until they go: they
    // go while the form is whole, also when ReleaseCore left them to a call
    // still running.
    delete frmConsole;
    if (store::DM) store::DM->OnDamagedFileKept = nullptr;
    delete updateNotice_.data();
    delete alert_;
    alert_ = nullptr;
    if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::BuildComponents() {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(LoadText(10001));
    resize(379, 160);
    setFont(FormFont(13));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    lsbLog = new QPlainTextEdit(this);
    lsbLog->setObjectName(QStringLiteral("lsbLog"));
    lsbLog->setReadOnly(true);
    lsbLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lsbLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    QPalette palette = lsbLog->palette();
    palette.setColor(QPalette::Base, MainColour());
    lsbLog->setPalette(palette);
    layout->addWidget(lsbLog);

    img32 = AlarmFrames();

    ppmTrayIcon = new QMenu(this);
    ppmTrayIcon->setObjectName(QStringLiteral("ppmTrayIcon"));
    nniAdvanceSet = ppmTrayIcon->addAction(QStringLiteral("系统设置"));
    nniHistory = ppmTrayIcon->addAction(LoadText(50060));
    ppmTrayIcon->addSeparator();
    nniAbout = ppmTrayIcon->addAction(QStringLiteral("关于"));
    ppmTrayIcon->addSeparator();
    nniQuit = ppmTrayIcon->addAction(QStringLiteral("退出"));
    // Queued: the menu closes before a dialog opens or the program ends.
    connect(nniAdvanceSet, &QAction::triggered, this, &TfrmMain::nniAdvanceSetClick, Qt::QueuedConnection);
    connect(nniAbout, &QAction::triggered, this, &TfrmMain::nniAboutClick, Qt::QueuedConnection);
    connect(nniHistory, &QAction::triggered, this, [this] { ShowTrafficHistory({}); }, Qt::QueuedConnection);
    connect(nniQuit, &QAction::triggered, this, &TfrmMain::nniQuitClick, Qt::QueuedConnection);

    TrayIcon = new TCoolTrayIcon(this);
    TrayIcon->SetStaticIcon(QIcon(TrayStaticPicture()));
    TrayIcon->SetIconList(img32);
    TrayIcon->SetCycleInterval(500);
    TrayIcon->SetIconIndex(0);
    TrayIcon->SetPopupMenu(ppmTrayIcon);
    TrayIcon->SetHint(LoadText(10001));
    connect(TrayIcon, &TCoolTrayIcon::MouseUp, this, &TfrmMain::TrayIconMouseUp);

    endTimer_ = new QTimer(this);
    endTimer_->setInterval(kEndRetryMs);
    connect(endTimer_, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });
    reloadTimer_ = new QTimer(this);
    reloadTimer_->setSingleShot(true);
    reloadTimer_->setInterval(kReloadRetryMs);
    connect(reloadTimer_, &QTimer::timeout, this, &TfrmMain::ReloadSettings);
}

void TfrmMain::FormCreate() {
    ShutdownDone = false;
    config_ = std::make_unique<store::TConfigData>(settings_.ProgramDir);
    config_->LoadConfig();
    WatchDamagedRuleFiles();
    if (!StartCore()) return;
    ApplyColourScheme(this);
    VersionText = QString::fromStdString(platform::GetExeVersionText());
    const bool trayHost = settings_.TrayAvailable();
    TrayIcon->SetIconVisible(true);
    ApplyFilterLevel();
    started_ = true;
    if (config_->VersionChanged) {
        // The opener would report a missing file; a missing file shows nothing.
        const std::filesystem::path tendril = settings_.ProgramDir / "Tendril.Exe";
        if (std::error_code error; std::filesystem::exists(tendril, error)) platform::RunProgram(tendril.string());
        OpenConsole();
    }
    if (!trayHost) {
        // Without a tray the icon cannot be clicked: say so once and give the
        // user a window instead.
        QTimer::singleShot(0, this, [this] {
            ShowNote(LoadText(kTextNoTray));
            OpenConsole();
        });
    }
    ShowUpdateNotice();
}

void TfrmMain::WatchDamagedRuleFiles() {
    if (!store::DM) return;
    // The store calls this in the middle of a save: the message waits until the save is done.
    store::DM->OnDamagedFileKept = [this](const std::filesystem::path& file, const std::filesystem::path& copy) {
        const std::string text = LoadFmtStr(kTextDamagedFileKept, {file.string(), copy.string()});
        QTimer::singleShot(0, this, [text] { store::ShowMessage(text); });
    };
}

bool TfrmMain::StartCore() {
    channel_.reset();
    driver_.reset();
    moduleInfor_.reset();
    frmConsole = nullptr;
    NetConnected = true;

    queueLock_ = std::make_unique<std::mutex>();
    store::AppRulesLock = std::make_unique<std::recursive_mutex>();

    hint_ = new TDanHint(this);
    hint_->HintHidePause = 60000;
    hint_->SetHintColor(ColourFromValue(0xD3EFC3));
    hint_->SetHintTextColor(Qt::black);

    store::TDM& dm = *store::DM;
    filterCreator_ = std::make_unique<TFilterCreator>();
    filterCreator_->SetLocalNetIP(&config_->LocalNetIP);
    filterCreator_->SetLocalNetMask(&config_->LocalNetMask);
    filterCreator_->SetIPRules(&dm.tblIPRules, [&dm] { dm.OpenIPRules(); });
    filterCreator_->SetDefaultIPRules(&dm.tblDefaultIPRules, [&dm] { dm.OpenDefaultIPRules(); });

    decoder_ = std::make_unique<TProtocolDecoder>();
    decoder_->SetProtocolTable(&dm.tblProtocol);
    logText_ = std::make_unique<TPacketLogText>(*decoder_, [this](const std::string& line) { AppendLogLine(line); });

    driver_ = std::make_unique<TDriverInterface>(
        [](std::uint32_t interval, std::function<void()> tick) {
            return std::make_unique<TQtPollTimer>(interval, std::move(tick));
        },
        settings_.Service);
    const std::filesystem::path refusedMarker = settings_.ProgramDir / kDeviceRefusedMarker;
    // Refused for want of the daemon's group: told once, not at every log-in.
    if (!driver_->DeviceOpened && driver_->LastError == win32::ERROR_ACCESS_DENIED) {
        if (const platform::GroupAccess access = platform::DescribeGroupAccess(kDeviceGroup); access.Missing) {
            if (platform::StateChangedSinceTold(refusedMarker, access.State))
                store::ShowMessage(LoadFmtStr(kTextNotInDeviceGroup, {access.User, access.User}));
            return false;
        }
    }
    if (!driver_->DeviceOpened) {
        // An impostor serving the socket is not a missing daemon: the user must know which.
        store::ShowMessage(driver_->LastError == win32::ERROR_DEVICE_NOT_ROOT
                               ? LoadFmtStr(kTextDeviceNotRoot, {devlink::DevicePath()})
                               : LoadStr(kTextOpenFailed));
        return false;
    }
    // Opened: a later refusal is news again.
    std::error_code ignored;
    std::filesystem::remove(refusedMarker, ignored);
    if (driver_->DriverVersion != kRequiredDriverVersion) {
        store::ShowMessage(VersionMismatchText(driver_->DriverVersion));
        return false;
    }
    // Another desktop user's program drives the daemon: loading our table or
    // taking the questions would fight it, so this copy leaves everything as it is.
    if (driver_->AppControlHeldElsewhere()) {
        ControlHeldElsewhere = true;
        store::ShowMessage(LoadStr(kTextControlHeldElsewhere));
        return false;
    }
    driver_->OnPacketLog = [this](const std::uint8_t* records, const waldr::PacketAddresses* addresses,
                                  std::uint32_t n) { LogPacketRecords(records, n, addresses); };
    moduleInfor_ = std::make_unique<TModuleInfor>();
    appAccess_ = std::make_unique<TAppAccess>(dm, *store::AppRulesLock, *moduleInfor_);
    channel_ = std::make_unique<TKernalCallBack>(*queueLock_);
    channel_->SetDeviceHandle(driver_->DeviceHandle);
    channel_->OnAppRequest = [this](const TAppQuestion& q) { return appAccess_->RulesAnswer(q); };
    appAccess_->OnRulesChanged = [this] { LoadAppTable(); };
    channel_->OnAskUser = [this](const TAppQuestion& q) { AskUser(q); };
    StartSynchronizing();
    channel_->Synchronize = [this](const std::function<void()>& call) { Synchronize(call); };
    // The daemon keeps nothing of a connection that broke: the new one gets
    // the events, the table and per-program control again. The reopen may
    // happen on the thread that loads the tables; the work is done on this one.
    driver_->OnDeviceReopened = [this](win32::HANDLE handle) {
        QMetaObject::invokeMethod(
            this,
            [this, handle] {
                if (!driver_ || ShutdownDone) return;
                if (channel_) channel_->SetDeviceHandle(handle);
                ApplyChosenLevel();
                LoadAppTable();
                driver_->SetAppControl(true);
            },
            Qt::QueuedConnection);
    };
    driver_->OnFilterTableLoaded = [this](std::uint32_t result) {
        QMetaObject::invokeMethod(
            this, [this, result] { emit FilterTableLoaded(result); }, Qt::QueuedConnection);
    };
    channel_->SetActive(true);
    LoadAppTable();
    driver_->SetAppControl(true);
    return true;
}

// The daemon decides what the rules settle by this table, also once this
// program is gone: it must hold the rules of this moment.
void TfrmMain::LoadAppTable() {
    if (!channel_ || !appAccess_) return;
    const auto table = appAccess_->CompileAppTable();
    if (table && !channel_->LoadAppTable(*table))
        std::fprintf(stderr, "pavise: the daemon did not take the application rules (%zu rules)\n", table->Size());
}

// ------------------------------------------------------------------ shut-down

void TfrmMain::ShutdownCore() {
    if (ShutdownDone) return;
    StopCore();
    if (alert_) alert_->Dismiss();
    ReleaseCore();
}

void TfrmMain::StopWorker() {
    if (!channel_) return;
    StopSynchronizing();
    channel_.reset();
}

void TfrmMain::StopCore() {
    ShutdownDone = true;
    // The IP rules stay in force after the program ends: the daemon keeps
    // filtering with the last table until a program loads another one.
    if (driver_ && !ControlHeldElsewhere) driver_->SetAppControl(false);
    if (config_) {
        try {
            config_->SaveConfig();
        } catch (const std::exception& error) {
            store::ShowError(error);
        }
    }
    if (channel_) {
        // The worker may be waiting for this thread to take an ask: it gives up.
        StopSynchronizing();
        channel_->SetActive(false);
    }
}

void TfrmMain::ReleaseCore() {
    // A call of the worker still runs below on this thread (a dialog it
    // opened ran the shut-down): its objects stay until the form goes.
    if (synchronizedCalls_ > 0) return;
    config_.reset();
    filterCreator_.reset();
    channel_.reset();
    appAccess_.reset();
    moduleInfor_.reset();
    queueLock_.reset();
    store::AppRulesLock.reset();
    delete frmConsole;
    delete trafficHistory_;  // its reading uses the driver interface
    driver_.reset();
    logText_.reset();
    decoder_.reset();
}

// --------------------------------------------------------- worker hand-over

void TfrmMain::StartSynchronizing() {
    std::lock_guard lock(syncMutex_);
    syncStopping_ = false;
}

void TfrmMain::StopSynchronizing() {
    {
        std::lock_guard lock(syncMutex_);
        syncStopping_ = true;
    }
    syncDone_.notify_all();
}

void TfrmMain::Synchronize(const std::function<void()>& call) {
    struct Handover {
        bool done = false;
        bool abandoned = false;
    };
    auto handover = std::make_shared<Handover>();
    {
        std::lock_guard lock(syncMutex_);
        if (syncStopping_) return;
    }
    // The call is copied: it may open a dialog whose event loop outlives the
    // worker's wait, and the copy lives as long as the call runs.
    QMetaObject::invokeMethod(
        this,
        [this, handover, call] {
            {
                std::lock_guard lock(syncMutex_);
                // The worker gave up waiting: the program is on its way out.
                if (handover->abandoned) return;
            }
            ++synchronizedCalls_;
            call();
            --synchronizedCalls_;
            {
                std::lock_guard lock(syncMutex_);
                handover->done = true;
            }
            syncDone_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(syncMutex_);
    syncDone_.wait(lock, [&] { return handover->done || syncStopping_; });
    if (!handover->done) handover->abandoned = true;
}

// ------------------------------------------------------------------ operations

void TfrmMain::ApplyColourScheme(QWidget* form) { pavise::ApplyColourScheme(form); }

int TfrmMain::AskConfirm(const QString& text) {
    TfrmMessageDlg dialog(nullptr);
    dialog.lblMsg->setText(text);
    ApplyColourScheme(&dialog);
    dialog.exec();
    return dialog.Result;
}

void TfrmMain::ShowNote(const QString& text, QWidget* owner) {
    TfrmMessage dialog(owner);
    dialog.lblMsg->setText(text);
    ApplyColourScheme(&dialog);
    dialog.exec();
}

void TfrmMain::ShowAbout() {
    TfrmAbout about(nullptr);
    about.exec();
}

void TfrmMain::ShowTrafficHistory(const std::string& program) {
    if (!trafficHistory_) {
        trafficHistory_ = new TfrmTrafficHistory(driver_.get(), this);
        trafficHistory_->setAttribute(Qt::WA_DeleteOnClose);
    }
    trafficHistory_->ChooseProgram(program.empty() ? std::nullopt : std::optional(program));
    trafficHistory_->show();
    trafficHistory_->raise();
    trafficHistory_->activateWindow();
}

void TfrmMain::OpenConsole() {
    if (!frmConsole) {
        frmConsole = new TfrmConsole(*this, this);
        frmConsole->SetDriverInterface(driver_.get());
        frmConsole->show();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QSize size = screen->size();
            frmConsole->move(size.width() / 2 - frmConsole->width() / 2, size.height() / 5);
        }
        frmConsole->lblVersion->setText(VersionText);
        frmConsole->lblVersion->setText("(" + VersionText + QStringLiteral("稳定版") + ")");
    } else if (TrayCycling()) {
        frmConsole->actShowLogExecute();
    }
    frmConsole->raise();
    frmConsole->activateWindow();
}

void TfrmMain::ApplyChosenLevel() {
    if (NetConnected)
        ApplyFilterLevel();
    else
        DisconnectNetwork();
}

void TfrmMain::SwitchNetwork(bool on) {
    NetConnected = on;
    ApplyChosenLevel();
}

void TfrmMain::ChooseLevel(int level) {
    if (!config_) return;
    config_->SaftyLevel = level;
    // A crash or a reload must not take the user's choice back.
    try {
        config_->SaveConfig();
    } catch (const std::exception& error) {
        store::ShowError(error);
    }
    ApplyChosenLevel();
}

bool TfrmMain::ApplyFilterLevel() {
    if (!filterCreator_ || !driver_ || !config_) return true;
    filterCreator_->SetFilterLevel(static_cast<TSaftyLevel>(config_->SaftyLevel));
    const auto* records = reinterpret_cast<const waldr::FilterRecord*>(filterCreator_->Records());
    driver_->QueueFilterTable({records, records + filterCreator_->RecordCount()});
    return true;
}

void TfrmMain::DisconnectNetwork() {
    if (!driver_) return;
    // Every IPv4 frame matches a record whose other fields are all zero.
    waldr::FilterRecord record;
    std::memset(&record, 0, sizeof record);
    record.EtherType.setHost(waldr::kEtherTypeIPv4);
    driver_->QueueFilterTable({record});
}

// ------------------------------------------------------------------ the log

void TfrmMain::RestoreLogMemo() {
    lsbLog->setParent(this);
    layout()->addWidget(lsbLog);
    lsbLog->show();
}

QWidget* TfrmMain::MakeLogWindow(QWidget* parent) { return new TfrmLog(*this, parent); }

int TfrmMain::LogLineCount() const { return lsbLog->document()->isEmpty() ? 0 : lsbLog->document()->blockCount(); }

void TfrmMain::AppendLogLine(const std::string& text) {
    if (LogLineCount() > kLogLineLimit) lsbLog->clear();
    QString line = QString::fromStdString(text);
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (line.endsWith('\n')) line.chop(1);
    lsbLog->appendPlainText(line);
}

void TfrmMain::LogPacketRecords(const std::uint8_t* records, std::uint32_t count,
                                const waldr::PacketAddresses* addresses) {
    if (!records || count == 0 || !logText_) return;
    lsbLog->setUpdatesEnabled(false);
    struct Resume {
        QPlainTextEdit* memo;
        ~Resume() {
            memo->setUpdatesEnabled(true);
            memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum());
        }
    } resume{lsbLog};
    const std::vector<std::string> hosts = RemoteHostNames(addresses, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        waldr::PacketLogRecord record;
        std::memcpy(&record, records + i * waldr::kFilterRecordSize, sizeof record);
        if (addresses)
            logText_->FormatPacketRecord(record, addresses[i], hosts[i]);
        else
            logText_->FormatPacketRecord(record);
        if (record.AlertType & kAlertFlagAlarm) TrayIcon->SetCycleIcons(true);
        if (record.AlertType & kAlertFlagSound) PlayAlertSound();
    }
}

// One call for the whole batch: the host names local programs looked up for
// the records' remote addresses ("" where none is known or nothing says).
std::vector<std::string> TfrmMain::RemoteHostNames(const waldr::PacketAddresses* addresses, std::uint32_t count) {
    if (!addresses || !driver_) return std::vector<std::string>(count);
    std::vector<TDriverInterface::Address16> remotes(count);
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(remotes[i].data(), addresses[i].remote, remotes[i].size());
    return driver_->ReadHostNames(remotes);
}

void TfrmMain::PlayAlertSound() {
    const std::uint32_t now = settings_.TickCount();
    if (soundPlayedOnce_ && now - lastSoundTime_ < kSoundPause && now > lastSoundTime_) return;
    soundPlayedOnce_ = true;
    lastSoundTime_ = now;
    ++soundsPlayed_;
    if (!config_ || config_->SoundFile.empty()) return;
    if (!sound_) sound_ = new QSoundEffect(this);
    const QUrl source = QUrl::fromLocalFile(QString::fromStdString(config_->SoundFile));
    // A sound still playing goes on; the new one starts over it when it can.
    if (sound_->source() != source) sound_->setSource(source);
    sound_->play();
}

// ------------------------------------------------------------------ tray

bool TfrmMain::TrayCycling() const { return TrayIcon && TrayIcon->CycleIcons(); }

void TfrmMain::TrayIconMouseUp(Qt::MouseButton button) {
    if (TrayClickCount == 0) {
        TrayClickCount = 1;
        trayAdvert_ = new TForm1(nullptr, ProgramDir());
        trayAdvert_->raise();
    }
    if (button == Qt::LeftButton) OpenConsole();
}

void TfrmMain::nniAdvanceSetClick() { OpenConsole(); }

void TfrmMain::nniAboutClick() { ShowAbout(); }

void TfrmMain::nniQuitClick() { EndProgram(); }

void TfrmMain::EndProgram() {
    ending_ = true;
    delete trayAdvert_.data();
    QCoreApplication::exit(0);
    // A dialog opened on the way out starts a loop of its own: it ends too.
    endTimer_->start();
}

// ------------------------------------------------------------------ messages

void TfrmMain::HandleMessage(std::uint32_t message) {
    switch (message) {
        case kMessageShow: OpenConsole(); break;
        case kMessageUnload: nniQuitClick(); break;
        case kMessageReload: ReloadSettings(); break;
        default: break;
    }
}

void TfrmMain::ReloadSettings() {
    if (!config_ || ending_) return;
    if (QApplication::activeModalWidget()) {
        reloadTimer_->start();
        return;
    }
    try {
        config_->LoadConfig();
        emit SettingsReloaded();
        store::DM->ReloadAppRules();
        if (frmAppRulesList) store::DM->OpenAppRulesEdit();
    } catch (const std::exception& error) {
        store::ShowError(error);
    }
    if (frmConsole)
        frmConsole->SecurityLevelChanged();
    else
        ApplyChosenLevel();
}

void TfrmMain::WatchSettingsReloaded(QObject* receiver, std::function<void()> call) {
    connect(this, &TfrmMain::SettingsReloaded, receiver, std::move(call));
}

bool TfrmMain::UpdateNoticeDue() const {
    const std::int64_t now =
        settings_.SecondsSinceEpoch ? settings_.SecondsSinceEpoch() : QDateTime::currentSecsSinceEpoch();
    return now - settings_.BuildTime > settings_.UpdatePeriod;
}

TfrmMessage* TfrmMain::UpdateNotice() const { return updateNotice_.data(); }

void TfrmMain::ShowUpdateNotice() {
    if (updateNotice_ || !UpdateNoticeDue()) return;
    updateNotice_ = new TfrmMessage(nullptr);
    updateNotice_->setAttribute(Qt::WA_DeleteOnClose);
    // It holds nothing up: not the other windows, not a reload.
    updateNotice_->setWindowModality(Qt::NonModal);
    updateNotice_->lblMsg->setText(QString::fromStdString(LoadFmtStr(kTextUpdateNotice, {UpdateAddress()})));
    ApplyColourScheme(updateNotice_);
    updateNotice_->show();
}

bool TfrmMain::event(QEvent* event) {
    // The memo fills the form again whenever it comes back.
    if (event->type() == QEvent::ChildAdded) {
        auto* child = static_cast<QChildEvent*>(event)->child();
        if (child == lsbLog && layout()) layout()->addWidget(lsbLog);
    }
    return QWidget::event(event);
}

// ------------------------------------------------------------------ alert

void TfrmMain::AskUser(const TAppQuestion& question) {
    if (config_ && config_->AppRuleSilent && AnswerSilently(question)) return;
    ShowAlert();
}

// Silent mode answers as the alert with "always" ticked would: allowed, and
// the program's rule recorded (kept for the run where no rule can hold it).
bool TfrmMain::AnswerSilently(const TAppQuestion& question) {
    TModuleInfor info;
    info.Path = question.Identity ? question.Identity->path : std::string();
    info.ReadVersionInfo(info.Path);
    bool keptForRun = false;
    try {
        keptForRun = !appAccess_->RecordAppRule(TAnswer::Allow, info);
    } catch (const std::exception& error) {
        store::ShowError(error);
        return false;
    }
    channel_->Answer(question, TAnswer::Allow);
    if (keptForRun) store::ShowMessage(LoadFmtStr(kTextKeptForRun, {info.Path}));
    return true;
}

void TfrmMain::ShowAlert() {
    const TAppQuestion* head = channel_ ? channel_->PeekPending() : nullptr;
    if (!head) {
        if (alert_) alert_->Dismiss();
        return;
    }
    if (!alert_) {
        alert_ = new TfrmKAInteractive(*this, nullptr);
        alert_->OnAnswer = [this](TUserAnswer answer) { AnswerAlert(answer); };
    }
    if (alert_->isVisible()) return;
    alert_->FillAlert(*head);
    alert_->show();
}

void TfrmMain::AnswerAlert(TUserAnswer answer) {
    const TAppQuestion* head = channel_ ? channel_->PeekPending() : nullptr;
    if (!head) {
        alert_->Dismiss();
        return;
    }
    const TModuleInfor& program = alert_->ModuleInfor();
    const std::string path = program.Path;
    bool keptForRun = false;
    if (answer.Remember) {
        try {
            keptForRun = !appAccess_->RecordAppRule(answer.Answer, program,
                                                    [this] { alert_->ckbAlwaysPermit->setChecked(false); });
        } catch (const std::exception& error) {
            // The question stays at the head of the queue; the window stays up.
            store::ShowError(error);
            return;
        }
    }
    channel_->Answer(*head, answer.Answer);
    if (const TAppQuestion* next = channel_->PeekPending()) {
        alert_->FillAlert(*next);
        alert_->show();
    } else {
        alert_->Dismiss();
    }
    // Told after the answer, so the program does not wait for the reading.
    if (keptForRun) store::ShowMessage(LoadFmtStr(kTextKeptForRun, {path}));
}

// ------------------------------------------------------------------ names and programs

std::string TfrmMain::PortText(std::uint16_t port) const {
    return decoder_ ? decoder_->PortText(port) : std::to_string(port);
}

TProgramFile TfrmMain::ProgramFile(const std::string& path) const { return ReadProgramFile(path); }

QIcon TfrmMain::ProgramIcon(const std::string& iconName) const { return IconOfName(iconName); }

std::string TfrmMain::ProcessPath(std::uint32_t processId) const { return TModuleInfor().GetProcessPath(processId); }

}  // namespace pavise
