// What the windows may ask of the program: each window is handed these at
// creation and knows nothing else of the main form, so that a window can be
// made, shown and tested over any implementation (the main form is the
// program's).
#pragma once

#include <QIcon>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

class QObject;
class QPlainTextEdit;
class QWidget;

namespace store {
class TConfigData;
}

namespace pavise {

// What the system's package records say of a program file.
struct TProgramFile {
    // False when no package holds the file: it has no description or version.
    bool Packaged = false;
    std::string Description;
    std::string Version;
    // The icon its desktop entry names (a theme name or a file); empty when none.
    std::string IconName;
};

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
    // The log window over these services, made a child of `parent`.
    virtual QWidget* MakeLogWindow(QWidget* parent) = 0;

    // ---- names ----
    // A port's service name and number, or the number alone.
    virtual std::string PortText(std::uint16_t port) const = 0;

    // ---- programs ----
    // What the package records say of the file at `path`; safe on any thread
    // (the usage view asks on a thread of its own).
    virtual TProgramFile ProgramFile(const std::string& path) const = 0;
    // The icon `iconName` (TProgramFile::IconName) gives; null when none.
    virtual QIcon ProgramIcon(const std::string& iconName) const = 0;
    // The program a process runs, as this user's /proc shows it; empty when unreadable.
    virtual std::string ProcessPath(std::uint32_t processId) const = 0;
};

}  // namespace pavise
