// The program's services to its windows without the main form: real settings
// in a program folder, a real port-name decoder over the data module, the
// program's own readers of program files, the log memo in a holder window of
// its own with the real log window, and a record of what the windows asked.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "app/ModuleIcon.h"
#include "app/ModuleInfor.h"
#include "log/LogForm.h"
#include "log/ProtocolDecoder.h"
#include "store/ConfigData.h"
#include "store/Dialogs.h"
#include "store/TDM.h"
#include "ui/ProgramServices.h"

namespace pavise::test {

class ServicesStandIn : public TProgramServices {
public:
    // What ApplyChosenLevel records while the network is cut.
    static constexpr int kNetworkCut = -1;

    // The settings of `programDir`; port names from `protocols` (the data
    // module's tblProtocol) when given.
    explicit ServicesStandIn(std::filesystem::path programDir, store::TdxMemData* protocols = nullptr)
        : dir_(std::move(programDir)), config_(dir_) {
        config_.LoadConfig();
        decoder_.SetProtocolTable(protocols);
        memo_ = new QPlainTextEdit(&memoHome);
    }

    int AskConfirm(const QString& text) override {
        questions.push_back(text);
        return answer;
    }
    void ShowAbout() override { ++aboutShown; }
    void ShowTrafficHistory(const std::string& program) override { historyShown.push_back(program); }

    store::TConfigData* Config() const override { return &config_; }
    const std::filesystem::path& ProgramDir() const override { return dir_; }
    void WatchSettingsReloaded(QObject* receiver, std::function<void()> call) override {
        watchers_.emplace_back(receiver, std::move(call));
    }
    // Reads the settings file again and tells the windows still there.
    void ReloadSettings() {
        config_.LoadConfig();
        for (auto& [receiver, call] : watchers_)
            if (receiver) call();
    }

    void ChooseLevel(int level) override {
        config_.SaftyLevel = level;
        config_.SaveConfig();
        ApplyChosenLevel();
    }
    void ApplyChosenLevel() override { applied.push_back(networkOn_ ? config_.SaftyLevel : kNetworkCut); }
    bool NetworkOn() const override { return networkOn_; }
    void SwitchNetwork(bool on) override {
        networkOn_ = on;
        ApplyChosenLevel();
    }

    QPlainTextEdit* LogMemo() const override { return memo_; }
    void RestoreLogMemo() override { memo_->setParent(&memoHome); }
    bool TrayCycling() const override { return alarms; }
    QWidget* MakeLogWindow(QWidget* parent) override { return new TfrmLog(*this, parent); }

    std::string PortText(std::uint16_t port) const override { return decoder_.PortText(port); }
    TProgramFile ProgramFile(const std::string& path) const override { return ReadProgramFile(path); }
    QIcon ProgramIcon(const std::string& iconName) const override { return IconOfName(iconName); }
    std::string ProcessPath(std::uint32_t processId) const override { return TModuleInfor().GetProcessPath(processId); }

    // The answer every confirmation gets, and the questions asked.
    int answer = store::kAnswerCancel;
    std::vector<QString> questions;
    int aboutShown = 0;
    // The programs the traffic history was asked for.
    std::vector<std::string> historyShown;
    // The levels applied, kNetworkCut for the cut network.
    std::vector<int> applied;
    bool alarms = false;
    // Where the memo lives while no window shows it.
    QWidget memoHome;

private:
    std::filesystem::path dir_;
    mutable store::TConfigData config_;
    mutable TProtocolDecoder decoder_;
    bool networkOn_ = true;
    QPlainTextEdit* memo_;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> watchers_;
};

}  // namespace pavise::test
