// The main form: never shown, it owns the program's objects (settings, driver
// interface, event channel, decoder), the tray icon and the log memo, runs the
// start-up and shut-down, and serves the other windows (TProgramServices).
#pragma once

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/shared/DriverRecords.h"
#include "driverlink/ServiceControl.h"
#include "ui/ProgramServices.h"

class QAction;
class QMenu;
class QPlainTextEdit;
class QSoundEffect;
class QTimer;
class TPacketLogText;
class TProtocolDecoder;

namespace store {
class TConfigData;
}

namespace pavise {

class TAppAccess;
class TCoolTrayIcon;
class TDanHint;
class TDriverInterface;
class TfrmTrafficHistory;
class TFilterCreator;
class TForm1;
class TKernalCallBack;
class TModuleInfor;
struct TAppQuestion;
struct TUserAnswer;
class TfrmKAInteractive;
class TfrmMessage;

// The day this program was built, seconds since the epoch.
extern const std::int64_t kBuildTime;
inline constexpr std::int64_t kDefaultUpdatePeriod = 365 * 24 * 3600;

// Milliseconds of a steadily running clock that wraps at 2^32.
using TTickCount = std::function<std::uint32_t()>;
std::uint32_t SystemTickCount();

// Where the program lives and the parts of the system it talks to; tests give
// their own.
struct TMainFormSettings {
    // Settings, rules, sounds; the running program's folder when empty.
    std::filesystem::path ProgramDir;
    ServiceControlSettings Service;
    TTickCount TickCount = SystemTickCount;
    // The moment the update notice compares with; the local clock when unset.
    std::function<std::int64_t()> SecondsSinceEpoch;
    // The update notice shows once the program is older than UpdatePeriod
    // seconds counted from BuildTime (seconds since the epoch).
    std::int64_t BuildTime = kBuildTime;
    std::int64_t UpdatePeriod = kDefaultUpdatePeriod;
    // Whether the tray host is there; asked once at start-up.
    std::function<bool()> TrayAvailable;
};

// Where the update notice sends the user: $PAVISE_UPDATE_ADDRESS, else this.
inline constexpr const char* kDefaultUpdateAddress = "https://www.cuiyuan.example/download";
std::string UpdateAddress();

// The program folder: $PAVISE_PROGRAM_DIR, else the build's own folder or the
// installed user's folder (platform::ProgramFolder).
std::filesystem::path DefaultProgramDir();

class TfrmMain : public QWidget, public TProgramServices {
    Q_OBJECT
public:
    static constexpr std::uint32_t kRequiredDriverVersion = 0x02000406;
    static constexpr int kLogLineLimit = 4000;
    static constexpr std::uint32_t kSoundPause = 5000;

    // Runs FormCreate, the start-up sequence. Started() tells whether the
    // system runs; when not, the caller ends the program.
    explicit TfrmMain(TMainFormSettings settings = {});
    // FormDestroy: ShutdownCore unless it already ran.
    ~TfrmMain() override;

    bool Started() const { return started_; }

    // ---- operations of every window ----
    static void ApplyColourScheme(QWidget* form);
    // 6 for 确定, 7 for 取消, 2 when the dialog was closed otherwise.
    int AskConfirm(const QString& text) override;
    void ShowNote(const QString& text, QWidget* owner = nullptr);
    void ShowAbout() override;
    // One traffic history window: shown again, with `program` chosen, while it is open.
    void ShowTrafficHistory(const std::string& program) override;
    // Creates and shows the console, or shows the log of an existing console
    // while alarms are pending; brings the program to the front.
    void OpenConsole();
    // Compiles the configured level's rules and hands them to the driver
    // interface's loading thread; always true. FilterTableLoaded follows.
    bool ApplyFilterLevel();
    // Loads the one-record table that blocks every received IPv4 packet, the
    // same way.
    void DisconnectNetwork();
    // The configured level, or the cut network while the user switched it off.
    void ApplyChosenLevel() override;
    // Chooses a level: saved at once, then applied as ApplyChosenLevel does.
    void ChooseLevel(int level) override;
    bool NetConnected = true;
    bool NetworkOn() const override { return NetConnected; }
    void SwitchNetwork(bool on) override;
    QString VersionText;

    // ---- the log ----
    // The memo collecting the log lines; function windows show it by making
    // themselves its parent and give it back (Restore…) before they go.
    QPlainTextEdit* lsbLog = nullptr;
    QPlainTextEdit* LogMemo() const override { return lsbLog; }
    void RestoreLogMemo() override;
    QWidget* MakeLogWindow(QWidget* parent) override;
    // More than kLogLineLimit lines empty the memo first; a piece with line
    // breaks adds several lines.
    void AppendLogLine(const std::string& text);
    int LogLineCount() const;
    // The packet log sink: records of waldr::kPacketLogRecordSize bytes.
    // `addresses`, when given, names each record's packet by its full addresses.
    void LogPacketRecords(const std::uint8_t* records, std::uint32_t count,
                          const waldr::PacketAddresses* addresses = nullptr);
    // At most one sound per kSoundPause ms; the sound file is the configuration's.
    void PlayAlertSound();
    int SoundsPlayed() const { return soundsPlayed_; }
    QSoundEffect* AlertSound() const { return sound_; }

    // ---- pictures ----
    QList<QIcon> img32;  // the four alarm frames of the tray icon

    // ---- tray ----
    TCoolTrayIcon* TrayIcon = nullptr;
    QMenu* ppmTrayIcon = nullptr;
    QAction* nniAdvanceSet = nullptr;
    QAction* nniAbout = nullptr;
    QAction* nniHistory = nullptr;
    QAction* nniQuit = nullptr;
    // True once a packet with the alert flag arrived: alarms not looked at.
    bool TrayCycling() const override;
    void TrayIconMouseUp(Qt::MouseButton button);
    void nniAdvanceSetClick();
    void nniAboutClick();
    void nniQuitClick();
    // Ends the program whatever window is open: every event loop ends without
    // asking the windows (the alert refuses to close without an answer), and
    // the shut-down answers the pending questions as the program leaves.
    void EndProgram();
    bool Ending() const { return ending_; }

    // ---- the objects the windows use (null when the start-up did not make them) ----
    store::TConfigData* Config() const override { return config_.get(); }
    TDriverInterface* DriverInterface() const { return driver_.get(); }
    TProtocolDecoder* ProtocolDecoder() const { return decoder_.get(); }
    TFilterCreator* FilterCreator() const { return filterCreator_.get(); }
    TKernalCallBack* EventChannel() const { return channel_.get(); }
    TAppAccess* AppAccess() const { return appAccess_.get(); }
    TfrmKAInteractive* AlertDialog() const { return alert_; }
    const std::filesystem::path& ProgramDir() const override { return settings_.ProgramDir; }
    TTickCount TickCount() const { return settings_.TickCount; }

    // ---- names and programs for the windows ----
    std::string PortText(std::uint16_t port) const override;
    TProgramFile ProgramFile(const std::string& path) const override;
    QIcon ProgramIcon(const std::string& iconName) const override;
    std::string ProcessPath(std::uint32_t processId) const override;

    // ---- start-up, shut-down, messages ----
    bool StartCore();
    // Runs once; every later call does nothing.
    void ShutdownCore();
    // For a process ended from outside the event loop (exit() while the form
    // still exists): ends the event channel's worker thread, touching no
    // window. The daemon drops a client's control when its connection goes.
    void StopWorker();
    bool ShutdownDone = false;
    // Set when another program held per-program control at the start: the
    // shut-down then leaves the daemon alone too.
    bool ControlHeldElsewhere = false;
    // Waits while a modal dialog is open: the reload may close the windows under it.
    void ReloadSettings();
    void WatchSettingsReloaded(QObject* receiver, std::function<void()> call) override;
    bool UpdateNoticeDue() const;
    // A window of its own, after the start-up: protection never waits for it.
    void ShowUpdateNotice();
    TfrmMessage* UpdateNotice() const;
    // The store copies a damaged rule file aside at its first save; the user is told once.
    void WatchDamagedRuleFiles();
    // The event channel's ask handler (user-interface thread), `question`
    // queued: in silent mode it is allowed at once and its program's rule
    // recorded; otherwise the alert shows the oldest question.
    void AskUser(const TAppQuestion& question);
    // Messages a second copy sends (0x0BD0, 0x0BD1 "unload") and 1025.
    void HandleMessage(std::uint32_t message);

    int TrayClickCount = 0;

signals:
    // After ReloadSettings reloaded the configuration: an open settings
    // window shows the values again.
    void SettingsReloaded();
    // A table ApplyFilterLevel or DisconnectNetwork handed over was loaded
    // (result 0) or was not (the device's error).
    void FilterTableLoaded(quint32 result);

protected:
    bool event(QEvent* event) override;

private:
    void FormCreate();
    void BuildComponents();
    void StartSynchronizing();
    void StopSynchronizing();
    void Synchronize(const std::function<void()>& call);
    // Control and filter off, settings saved, the event channel stopped.
    void StopCore();
    // Compiles the application rules and loads them into the daemon.
    void LoadAppTable();
    // Lets the objects of the start-up go; waits while a window's call runs.
    void ReleaseCore();
    std::vector<std::string> RemoteHostNames(const waldr::PacketAddresses* addresses, std::uint32_t count);
    // False when the rule could not be recorded: the user is asked instead.
    bool AnswerSilently(const TAppQuestion& question);
    // Shows the oldest question unless the alert is up; closes it when none waits.
    void ShowAlert();
    // The user's answer to the question the alert shows (the oldest).
    void AnswerAlert(TUserAnswer answer);

    TMainFormSettings settings_;
    bool started_ = false;
    std::unique_ptr<store::TConfigData> config_;
    std::unique_ptr<std::mutex> queueLock_;
    std::unique_ptr<TFilterCreator> filterCreator_;
    std::unique_ptr<TProtocolDecoder> decoder_;
    std::unique_ptr<TPacketLogText> logText_;
    std::unique_ptr<TDriverInterface> driver_;
    std::unique_ptr<TModuleInfor> moduleInfor_;
    std::unique_ptr<TAppAccess> appAccess_;
    std::unique_ptr<TKernalCallBack> channel_;
    TDanHint* hint_ = nullptr;
    TfrmKAInteractive* alert_ = nullptr;
    QPointer<TForm1> trayAdvert_;
    QPointer<TfrmMessage> updateNotice_;
    QPointer<TfrmTrafficHistory> trafficHistory_;
    bool ending_ = false;
    QTimer* endTimer_ = nullptr;
    QTimer* reloadTimer_ = nullptr;
    // Calls from the worker running on this thread, maybe inside a dialog.
    int synchronizedCalls_ = 0;
    QSoundEffect* sound_ = nullptr;
    std::uint32_t lastSoundTime_ = 0;
    bool soundPlayedOnce_ = false;
    int soundsPlayed_ = 0;
    // Hand-over of asks from the worker thread; given up once shutting down.
    std::mutex syncMutex_;
    std::condition_variable syncDone_;
    bool syncStopping_ = false;
};

// The program's main form; null while there is none. The other windows'
// variables are declared with their classes, in ui/ and log/.
extern TfrmMain* frmMain;

}  // namespace pavise
