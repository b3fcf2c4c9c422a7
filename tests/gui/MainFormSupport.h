// A main form over a program folder of its own, with the daemon missing or a
// real waldr in a test network.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QPlainTextEdit>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "app/MainForm.h"
#include "store/Dialogs.h"
#include "store/TDM.h"

namespace pavise::test {

namespace fs = std::filesystem;

// Nothing that could start a real daemon: no systemd, no driver file.
inline ServiceControlSettings NoService(const fs::path& dir) {
    ServiceControlSettings s;
    s.UnitFolder = dir / "units";
    s.Systemctl = {"/bin/false"};
    s.SystemdRunFolder = dir / "no-systemd";
    s.ProgramFolder = dir / "no-driver";
    s.SystemDriverFolder = dir / "no-driver";
    s.PidFolder = dir;
    return s;
}

// Owns the data module and the main form the way the entry routine does, and
// catches the store's message boxes.
class MainFormHost {
public:
    MainFormHost() {
        store::DialogHooks().ShowMessage = [this](const std::string& text) { messages.push_back(text); };
        store::DialogHooks().ShowError = [this](const std::string& text) { messages.push_back(text); };
        dm = std::make_unique<store::TDM>(folder.dir);
        store::DM = dm.get();
    }
    ~MainFormHost() {
        Close();
        store::DM = nullptr;
        dm.reset();
        store::DialogHooks() = {};
    }

    TMainFormSettings Settings() {
        TMainFormSettings s;
        s.ProgramDir = folder.dir;
        s.Service = NoService(folder.dir);
        s.TickCount = [this] { return tick; };
        return s;
    }
    TfrmMain& Start() { return Start(Settings()); }
    TfrmMain& Start(TMainFormSettings settings) {
        main = std::make_unique<TfrmMain>(std::move(settings));
        return *main;
    }
    void Close() { main.reset(); }

    ProgramFolder folder;
    std::unique_ptr<store::TDM> dm;
    std::unique_ptr<TfrmMain> main;
    std::vector<std::string> messages;
    std::uint32_t tick = 100000;
};

// The device path set for the program side for as long as the object lives.
class DevicePath {
public:
    explicit DevicePath(const std::string& path) {
        if (const char* old = ::getenv("WALDR_DEVICE")) old_ = old;
        ::setenv("WALDR_DEVICE", path.c_str(), 1);
    }
    ~DevicePath() {
        if (old_.empty())
            ::unsetenv("WALDR_DEVICE");
        else
            ::setenv("WALDR_DEVICE", old_.c_str(), 1);
    }

private:
    std::string old_;
};

}  // namespace pavise::test
