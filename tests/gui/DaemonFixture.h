// A main form over a real waldr in a test network, with a server on the LAN
// that the workstation's probe connects to.
#pragma once

#include <QCheckBox>
#include <QPlainTextEdit>

#include "MainFormSupport.h"
#include "WaldrNetwork.h"
#include "app/AppAccess.h"
#include "app/KAInteractive.h"
#include "app/KernalCallBack.h"
#include "driverlink/DriverInterface.h"

namespace pavise::test {

using pavise::harness::Millis;
using pavise::harness::Process;
using pavise::harness::TestNetwork;
using pavise::harness::TestProgram;

class MainFormWithDaemon : public integration::WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device_ = std::make_unique<DevicePath>(socket_);
        host_ = std::make_unique<MainFormHost>();
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), "8080", "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8080));
    }
    void TearDown() override {
        host_.reset();
        device_.reset();
        WaldrNetwork::TearDown();
    }

    TfrmMain& Start() {
        TfrmMain& main = host_->Start();
        EXPECT_TRUE(main.Started()) << testing::PrintToString(host_->messages);
        // The level's IP rules are not what these tests are about.
        main.DriverInterface()->SetPacketFilter(false);
        return main;
    }
    Process& Connect() {
        return net_->Spawn(net_->Workstation(),
                           {TestProgram("tcp_probe"), TestNetwork::kLanAddress, "8080", "--timeout", "8000"});
    }
    // The probe's exit code (0 connected, 1 refused), -1 when it did not end.
    static int Finished(Process& probe) { return probe.Wait(Millis(10000)).value_or(-1); }

    // A ping once the tables the program handed over are loaded: the level
    // changes run on a thread of their own.
    bool Ping(const std::string& from, const std::string& to) const {
        if (host_ && host_->main && host_->main->DriverInterface())
            host_->main->DriverInterface()->WaitForFilterTables();
        return WaldrNetwork::Ping(from, to);
    }

    TfrmKAInteractive* Alert() const { return host_->main->AlertDialog(); }
    bool AlertShowing() const { return Alert() && Alert()->isVisible(); }
    std::size_t Pending() const { return host_->main->EventChannel()->PendingCount(); }
    bool RuleFor(const std::string& path) { return host_->main->AppAccess()->FindAppRule(path); }
    store::TField& RuleField(const char* name) { return host_->dm->tblAppRules.FieldByName(name); }

    std::unique_ptr<DevicePath> device_;
    std::unique_ptr<MainFormHost> host_;
};

}  // namespace pavise::test
