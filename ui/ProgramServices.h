// What the windows may ask of the program: each window is handed these at
// creation and knows nothing else of the main form, so that a window can be
// made, shown and tested over any implementation (the main form is the
// program's).
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <string>

class QObject;
class QPlainTextEdit;
class TProtocolDecoder;

namespace store {
class TConfigData;
}

namespace pavise {

class TAppAccess;

class TProgramServices {
public:
    virtual ~TProgramServices() = default;

    // ---- dialogs ----
    // The confirmation dialog: 6 for 确定, 7 for 取消, 2 when it was closed otherwise.
    virtual int AskConfirm(const QString& text) = 0;
    virtual void ShowAbout() = 0;
    // The traffic history window, brought up with `program` (a path) shown
    // alone, or every program for an empty path.
    virtual void ShowTrafficHistory(const std::string& program) = 0;

    // ---- settings ----
    // Null while the program has none (its start-up failed or it is ending).
    virtual store::TConfigData* Config() const = 0;
    virtual const std::filesystem::path& ProgramDir() const = 0;
    // `call` runs after every reload of the settings from the file while `receiver` lives.
    virtual void WatchSettingsReloaded(QObject* receiver, std::function<void()> call) = 0;

    // ---- levels ----
    // Saves the level at once, then applies it as ApplyChosenLevel does.
    virtual void ChooseLevel(int level) = 0;
    // The configured level, or the cut network while the user switched it off.
    virtual void ApplyChosenLevel() = 0;
    virtual bool NetworkOn() const = 0;
    // Cuts the network or gives it back, then applies the chosen level.
    virtual void SwitchNetwork(bool on) = 0;

    // ---- the log ----
    // The memo collecting the log lines; a window shows it by becoming its
    // parent and gives it back with RestoreLogMemo before it goes.
    virtual QPlainTextEdit* LogMemo() const = 0;
    virtual void RestoreLogMemo() = 0;
    // True while alarms wait to be looked at.
    virtual bool TrayCycling() const = 0;

    // ---- the system's objects (null while the program has none) ----
    virtual TProtocolDecoder* ProtocolDecoder() const = 0;
    virtual TAppAccess* AppAccess() const = 0;
};

}  // namespace pavise
