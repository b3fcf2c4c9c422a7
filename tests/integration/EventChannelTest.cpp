// The program's own event channel against a real waldr: real programs connect
// from the workstation, the channel fetches the daemon's requests, the access
// decision judges them by the rules in the program folder, and whatever the
// rules do not settle waits in the queue for the user.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

#include "WaldrNetwork.h"
#include "app/AppAccess.h"
#include "app/KernalCallBack.h"
#include "driverlink/DriverInterface.h"
#include "store/RuleTables.h"
#include "store/TDM.h"

namespace integration {
namespace {

using pavise::harness::TestProgram;
using namespace std::chrono_literals;

// Wires the program's real rule store, access decision, driver link and event channel together and
// drives them with real connects. A connect from the workstation becomes a request that the
// channel passes to OnAppRequest, where the rules judge it; one they cannot settle goes to
// OnAskUser and stays pending. It leaves the queue when the test answers the head or deactivates
// the channel. SetUp must save the rules, open the device and install the callbacks before the
// channel is activated, and TearDown takes the channel down before the driver whose handle it
// uses.
constexpr int kPort = 8090;

// One row for the rule file: the program's path is the key, and the action says whether its
// network access is permitted or denied.
struct AppRule {
    std::string path;
    std::int32_t action;
};

// Writes the rules to the folder's rule file the way the rule editor saves them.
void WriteAppRules(const fs::path& programDir, const std::vector<AppRule>& rules) {
    fs::create_directories(programDir / "rules");
    store::TDM dm(programDir);
    std::ofstream(dm.AppRulePath).close();
    auto& t = dm.tblAppRules;
    for (const auto& r : rules) {
        t.Append();
        t.FieldByName("cAppModuleName").SetAsString(r.path);
        t.FieldByName("nActionWhenAccessNet").SetAsInteger(r.action);
        // Of the protocol rights only connecting is set, for any port, and whatever the row does
        // not match is denied.
        t.FieldByName("bTCPConnect").SetAsBoolean(true);
        t.FieldByName("nTCPConnectPortType").SetAsInteger(store::ptAnyPort);
        t.FieldByName("nActionWhenNotMatch").SetAsInteger(pavise::kDecisionDenied);
        t.Post();
    }
    // A failed assertion only returns from this function, so the caller has to look at
    // HasFatalFailure before going on.
    ASSERT_TRUE(dm.SaveAppRules());
}

// The main form's start-up without the window: rules read from the program
// folder, the device opened, per-program control on, the channel active with
// the user-interface hop made a direct call.
class EventChannel : public WaldrNetwork {
protected:
    void SetUp() override {
        WaldrNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        allowedProgram_ = fs::canonical(TestProgram("tcp_probe")).string();
        deniedProgram_ = CopyProbe("denied_probe");
        unknownProgram_ = CopyProbe("unknown_probe");
        const fs::path programDir = dir_ / "program";
        fs::create_directories(programDir);
        fs::copy_file(Program("Protocol.dat"), programDir / "Protocol.dat");
        WriteAppRules(programDir, {{allowedProgram_, store::aanPermit}, {deniedProgram_, store::aanDeny}});
        ASSERT_FALSE(HasFatalFailure());

        dm_ = std::make_unique<store::TDM>(programDir);
        dm_->OpenAppRules();
        ASSERT_EQ(dm_->tblAppRules.RecordCount(), 2);
        access_ = std::make_unique<pavise::TAppAccess>(*dm_, rulesLock_, moduleInfor_);

        ::setenv("WALDR_DEVICE", socket_.c_str(), 1);
        driver_ = std::make_unique<pavise::TDriverInterface>(nullptr);
        ASSERT_TRUE(driver_->DeviceOpened) << driver_->LastError;
        ASSERT_EQ(driver_->SetAppControl(true), 0u);

        channel_ = std::make_unique<pavise::TKernalCallBack>(queueLock_);
        channel_->SetDeviceHandle(driver_->DeviceHandle);
        channel_->Synchronize = [](const std::function<void()>& call) { call(); };
        channel_->OnAppRequest = [this](const pavise::TAppQuestion& q) { return access_->RulesAnswer(q); };
        channel_->OnAskUser = [this](const pavise::TAppQuestion& q) {
            std::lock_guard lock(askedLock_);
            asked_.push_back(q.Record);  // the alert is up; the user has not answered yet
        };
        channel_->SetActive(true);
        ASSERT_TRUE(channel_->Active());
    }

    void TearDown() override {
        // The channel goes first because it works on the driver's device handle, which must not be
        // closed under it. The base class takes the network down only after both are gone.
        channel_.reset();
        driver_.reset();
        ::unsetenv("WALDR_DEVICE");
        WaldrNetwork::TearDown();
    }

    std::string CopyProbe(const std::string& name) {
        const fs::path copy = dir_ / name;
        fs::copy_file(TestProgram("tcp_probe"), copy);
        return copy.string();
    }

    void ServeOnLan() {
        net_->Spawn(net_->Lan(), {TestProgram("tcp_sink"), std::to_string(kPort), "--echo", "--quiet"});
        ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), kPort));
    }

    Argv ProbeArgs(const std::string& program, int timeoutMs) const {
        return {program, TestNetwork::kLanAddress, std::to_string(kPort), "--timeout", std::to_string(timeoutMs)};
    }

    // Returns a copy made under the lock, so a test can examine it while further requests are
    // being recorded.
    std::vector<waldr::AppRequest> Asked() {
        std::lock_guard lock(askedLock_);
        return asked_;
    }

    std::string allowedProgram_, deniedProgram_, unknownProgram_;
    std::recursive_mutex rulesLock_;
    pavise::TModuleInfor moduleInfor_{pavise::CurrentSystemKind()};
    std::unique_ptr<store::TDM> dm_;
    std::unique_ptr<pavise::TAppAccess> access_;
    std::unique_ptr<pavise::TDriverInterface> driver_;
    std::mutex queueLock_;
    std::unique_ptr<pavise::TKernalCallBack> channel_;
    std::mutex askedLock_;
    std::vector<waldr::AppRequest> asked_;
};

TEST_F(EventChannel, RulesAnswerAllowedAndDeniedProgramsAtOnce) {
    ServeOnLan();
    auto allowed = ProbeArgs(allowedProgram_, 3000);
    // Sending 1000 bytes and waiting for the echo makes exit code 0 cover the data as well as the
    // handshake.
    allowed.insert(allowed.end(), {"--send", "1000", "--recv"});
    const auto connected = Ws(allowed);
    EXPECT_EQ(connected.exitCode, 0) << connected.out;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Ws(ProbeArgs(deniedProgram_, 3000)).exitCode, 1) << "connection refused expected";
    // The probe's own timeout is 3000 ms, so ending within 2 s shows a refusal and not packets
    // silently dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    EXPECT_TRUE(Asked().empty());
    EXPECT_EQ(channel_->PendingCount(), 0u);
}

TEST_F(EventChannel, ProgramWithoutRuleWaitsForTheUserUntilShutDownDeniesIt) {
    ServeOnLan();
    auto& parked = net_->Spawn(net_->Workstation(), ProbeArgs(unknownProgram_, 20000));
    ASSERT_TRUE(pavise::harness::WaitFor([&] { return channel_->PendingCount() > 0; }, Millis(5000)))
        << parked.Output();
    const auto asked = Asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].Operation.get(), waldr::kOpTcpConnect);
    EXPECT_EQ(asked[0].ProcessId.get(), static_cast<std::uint32_t>(parked.Pid()));
    EXPECT_EQ(asked[0].Port.get(), kPort);
    EXPECT_EQ(channel_->PeekPending()->Record.ProcessId.get(), static_cast<std::uint32_t>(parked.Pid()));
    EXPECT_FALSE(parked.Wait(Millis(500))) << "the connect must stay parked while the user decides";

    channel_->SetActive(false);
    EXPECT_EQ(channel_->PendingCount(), 0u);
    EXPECT_EQ(parked.Wait(Millis(2000)), std::optional<int>(1)) << parked.Output();
}

TEST_F(EventChannel, UsersPermissionReleasesTheParkedConnect) {
    ServeOnLan();
    auto& parked = net_->Spawn(net_->Workstation(), ProbeArgs(unknownProgram_, 20000));
    ASSERT_TRUE(pavise::harness::WaitFor([&] { return channel_->PendingCount() > 0; }, Millis(5000)))
        << parked.Output();
    EXPECT_TRUE(channel_->Answer(*channel_->PeekPending(), pavise::TAnswer::Allow));
    EXPECT_EQ(parked.Wait(Millis(5000)), std::optional<int>(0)) << parked.Output();
}

}  // namespace
}  // namespace integration
