#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "app/AppAccess.h"
#include "app/KernalCallBack.h"
#include "driver/shared/ControlCodes.h"
#include "driverlink/DriverInterface.h"
#include "tests/driverlink/InProcessDevice.h"

extern char** environ;

namespace {

using pavise::TAnswer;
using pavise::TDriverInterface;
using pavise::TKernalCallBack;
using std::vector;
using namespace std::chrono_literals;

class ScopedOs {
public:
    explicit ScopedOs(const char* version) { setenv("PAVISE_OS_VERSION", version, 1); }
    ~ScopedOs() { unsetenv("PAVISE_OS_VERSION"); }
};

bool Contains(const vector<std::uint32_t>& v, std::uint32_t code) {
    return std::find(v.begin(), v.end(), code) != v.end();
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The device, the driver interface with per-application control on, and a
// channel on its handle, as the main form sets them up.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        di = std::make_unique<TDriverInterface>(nullptr);
        ASSERT_TRUE(di->DeviceOpened);
        ASSERT_EQ(di->SetAppControl(true), 0u);
        device.ClearCodes();
    }
    void TearDown() override {
        channel.reset();
        di.reset();
    }
    void MakeChannel() {
        channel = std::make_unique<TKernalCallBack>(queueLock);
        channel->SetDeviceHandle(di->DeviceHandle);
    }
    // Asks from a thread of its own, as another program's connect would (the
    // firewall's own calls are never asked about).
    std::future<bool> AskAsync(std::uint16_t port, std::uint32_t op = waldr::kOpTcpConnect) {
        return std::async(std::launch::async, [this, port, op] { return device.Ask(op, kOtherPid, port); });
    }
    static constexpr std::uint32_t kOtherPid = 31337;

    testdevice::InProcessDevice device;
    std::unique_ptr<TDriverInterface> di;
    std::mutex queueLock;
    std::unique_ptr<TKernalCallBack> channel;
};

std::size_t ThreadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

std::size_t Reads(const vector<std::uint32_t>& codes) {
    return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), waldr::CTL_READ_REQUEST_WHOLE));
}

// No worker is started: no thread more, and no device call.
TEST_F(ChannelTest, WithoutDeviceHandleTheChannelStaysOff) {
    const std::size_t threads = ThreadCount();
    TKernalCallBack idle(queueLock);
    idle.SetActive(true);
    EXPECT_FALSE(idle.Active());
    EXPECT_EQ(idle.RequestEvent(), nullptr);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_TRUE(device.Codes().empty());
}

TEST_F(ChannelTest, EventsAreRegisteredAsEachFamilyExpects) {
    struct Case {
        const char* os;
        vector<std::uint32_t> codes;
    } cases[] = {
        {"nt:5.0", {waldr::CTL_SET_REQUEST_EVENT, waldr::CTL_SET_CLIENT_PROCESS}},
        {"nt:6.0", {waldr::CTL_SET_REQUEST_EVENT, waldr::CTL_SET_CLIENT_PROCESS}},
        {"9x:4.10", {waldr::CTL_SET_REQUEST_EVENT, waldr::CTL_SET_ANSWER_EVENT, waldr::CTL_SET_CLIENT_PROCESS}},
        {"win32s:3.1", {waldr::CTL_SET_CLIENT_PROCESS}},
    };
    for (const auto& c : cases) {
        ScopedOs os(c.os);
        device.ClearCodes();
        MakeChannel();
        channel->SetActive(true);
        EXPECT_TRUE(channel->Active());
        auto codes = device.Codes();
        codes.erase(std::remove(codes.begin(), codes.end(), waldr::CTL_READ_REQUEST_WHOLE), codes.end());
        EXPECT_EQ(codes, c.codes) << c.os;
        EXPECT_NE(device.driver().Requests().RequestEvent(), 0u) << c.os;
        // The driver now turns its process handles into our pid.
        EXPECT_EQ(device.driver().Key().ProcessIdOf(vxd::ProcessHandleFromPid(getpid())), std::uint32_t(getpid()));
        channel->SetActive(false);
        channel.reset();
    }
}

TEST_F(ChannelTest, RuleDecisionsAreAnsweredAtOnce) {
    MakeChannel();
    channel->OnAppRequest = [](const pavise::TAppQuestion& q) {
        return q.Record.Port == 80 ? TAnswer::Allow : TAnswer::Deny;
    };
    int asked = 0;
    channel->OnAskUser = [&](const pavise::TAppQuestion&) { ++asked; };
    // Told of each rule answer once it has reached the driver.
    std::mutex mu;
    std::vector<std::tuple<std::uint16_t, TAnswer, std::size_t>> told;  // port, answer, answers the driver had then
    channel->OnRuleAnswered = [&](const pavise::TAppQuestion& q, TAnswer answer) {
        std::lock_guard lock(mu);
        told.emplace_back(q.Record.Port.get(), answer, device.Answers().size());
    };
    channel->SetActive(true);
    EXPECT_TRUE(AskAsync(80).get());
    EXPECT_FALSE(AskAsync(25).get());
    EXPECT_EQ(asked, 0);
    // Nobody sees these questions: no host name is read for them.
    EXPECT_FALSE(Contains(device.Codes(), waldr::CTL_READ_HOST_NAMES));
    const auto answers = device.Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].AnsweredByRule, 1);
    // As the rules' own, which the daemon may then give again itself.
    const auto codes = device.Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), waldr::CTL_ANSWER_BY_RULES), 2);
    EXPECT_EQ(answers[0].Port.get(), 80);
    channel->SetActive(false);
    channel.reset();  // joins the worker, which tells after answering
    std::lock_guard lock(mu);
    EXPECT_EQ(told, (std::vector<std::tuple<std::uint16_t, TAnswer, std::size_t>>{{80, TAnswer::Allow, 1},
                                                                                  {25, TAnswer::Deny, 2}}));
}

// The program and the whole address come with the record, read while the
// daemon still holds the request, to the decision and to the queued copy the
// alert shows.
TEST_F(ChannelTest, QuestionsCarryTheirProgramAndAddress) {
    MakeChannel();
    std::mutex mu;
    std::vector<pavise::TAppQuestion> decided;
    channel->OnAppRequest = [&](const pavise::TAppQuestion& q) -> std::optional<TAnswer> {
        std::lock_guard lock(mu);
        decided.push_back(q);
        return std::nullopt;
    };
    const pavise::TAppQuestion* asked = nullptr;
    channel->OnAskUser = [&](const pavise::TAppQuestion& q) { asked = &q; };
    channel->SetActive(true);
    const identity::ProcessIdentity nobody{
        .pid = 4321, .uid = 65534, .startTime = 77, .device = 5, .inode = 9, .path = "/opt/tool/Tool"};
    const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    auto waiting = std::async(std::launch::async, [&] { return device.AskAs(waldr::kOpTcpConnect, nobody, 443, v6); });
    ASSERT_TRUE(WaitUntil([&] { return channel->PendingCount() == 1; }));
    const std::vector<std::uint32_t> codes = device.Codes();
    // One call brings the question, its program and its address.
    EXPECT_NE(std::find(codes.begin(), codes.end(), waldr::CTL_READ_REQUEST_WHOLE), codes.end());
    for (const std::uint32_t separate :
         {waldr::CTL_READ_REQUEST, waldr::CTL_READ_REQUEST_IDENTITY, waldr::CTL_READ_REQUEST_ADDRESS})
        EXPECT_EQ(std::find(codes.begin(), codes.end(), separate), codes.end()) << std::hex << separate;
    // The user is asked: the host name of its address is read once, on the
    // worker (none is known here).
    EXPECT_EQ(std::count(codes.begin(), codes.end(), waldr::CTL_READ_HOST_NAMES), 1);
    EXPECT_EQ(channel->PeekPending()->HostName, "");
    // The ask handler is handed the queued question itself, which the user's
    // answer then names.
    EXPECT_EQ(asked, channel->PeekPending());
    for (const pavise::TAppQuestion* q : {static_cast<const pavise::TAppQuestion*>(&decided.at(0)), asked}) {
        EXPECT_EQ(q->Identity, nobody);
        ASSERT_TRUE(q->Address);
        EXPECT_TRUE(std::equal(q->Address->begin(), q->Address->end(), v6));
        EXPECT_EQ(q->Record.Port.get(), 443);
    }
    channel->SetActive(false);
    EXPECT_FALSE(waiting.get());
}

TEST_F(ChannelTest, UndecidedRequestsQueueInOrderAndAreFlushedAsDenied) {
    MakeChannel();
    channel->OnAppRequest = [](const pavise::TAppQuestion&) { return std::optional<TAnswer>(); };
    std::atomic<int> synchronised{0};
    channel->Synchronize = [&](const std::function<void()>& call) {
        ++synchronised;
        call();
    };
    channel->SetActive(true);
    auto first = AskAsync(1001);
    ASSERT_TRUE(WaitUntil([&] { return channel->PendingCount() == 1; }));
    auto second = AskAsync(1002);
    ASSERT_TRUE(WaitUntil([&] { return channel->PendingCount() == 2; }));
    auto third = AskAsync(1003, waldr::kOpUdpSend);
    ASSERT_TRUE(WaitUntil([&] { return channel->PendingCount() == 3; }));
    EXPECT_EQ(synchronised.load(), 3);
    EXPECT_EQ(channel->PeekPending()->Record.Port.get(), 1001);

    const pavise::TAppQuestion& firstAsked = *channel->PeekPending();
    EXPECT_TRUE(channel->Answer(firstAsked, TAnswer::Allow));  // the user permits the first
    EXPECT_TRUE(first.get());
    EXPECT_EQ(channel->PeekPending()->Record.Port.get(), 1002);
    EXPECT_EQ(device.Answers().size(), 1u);  // the second waits for the user
    // Once answered a question is no longer queued: a second answer to it
    // (a double click) reaches no other question.
    const pavise::TAppQuestion answeredAlready;
    EXPECT_FALSE(channel->Answer(answeredAlready, TAnswer::Deny));
    EXPECT_EQ(channel->PendingCount(), 2u);

    channel->SetActive(false);  // shut-down: the rest are denied
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(third.get());
    EXPECT_EQ(channel->PendingCount(), 0u);
    const auto answers = device.Answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].AnsweredByRule, 0);
    for (int i : {1, 2}) {
        EXPECT_EQ(answers[i].AnsweredByRule, 1);
        EXPECT_EQ(answers[i].Verdict.get(), waldr::kVerdictDeny);
    }
    EXPECT_EQ(answers[2].Operation.get(), waldr::kOpUdpSend);
}

// Silent mode: the ask handler answers the question it is handed at once,
// also while an earlier question waits for the user.
TEST_F(ChannelTest, AskHandlerMayAnswerItsQuestionAtOnce) {
    MakeChannel();
    channel->OnAppRequest = [](const pavise::TAppQuestion&) { return std::optional<TAnswer>(); };
    bool silent = false;
    channel->OnAskUser = [&](const pavise::TAppQuestion& q) {
        if (silent) {
            EXPECT_TRUE(channel->Answer(q, TAnswer::Allow));
        }
    };
    channel->SetActive(true);
    auto waiting = AskAsync(1001);
    ASSERT_TRUE(WaitUntil([&] { return channel->PendingCount() == 1; }));
    silent = true;
    EXPECT_TRUE(AskAsync(443).get());
    ASSERT_EQ(channel->PendingCount(), 1u);
    EXPECT_EQ(channel->PeekPending()->Record.Port.get(), 1001);
    const auto answers = device.Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].AnsweredByRule, 0);  // the user's answer, given in advance
    channel->SetActive(false);
    EXPECT_FALSE(waiting.get());
}

TEST_F(ChannelTest, DeliveredOrShortRecordsAreDroppedWithoutAnswer) {
    struct Case {
        const char* name;
        std::function<void(vxd::DIOCParams&)> alter;
    } cases[] = {
        {"delivered", [](vxd::DIOCParams& p) { p.lpvOutBuffer[4] = 1; }},
        {"short", [](vxd::DIOCParams& p) { *p.lpcbBytesReturned = 10; }},
    };
    for (const auto& c : cases) {
        std::atomic<bool> altered{false};
        device.AlterReadRequest([&](vxd::DIOCParams& p) {
            c.alter(p);
            altered = true;
        });
        MakeChannel();
        std::atomic<int> handled{0};
        channel->OnAppRequest = [&](const pavise::TAppQuestion&) {
            ++handled;
            return std::optional(TAnswer::Allow);
        };
        channel->SetActive(true);
        auto asked = AskAsync(80);
        // The worker reads, handles and only then reads again: a read after
        // the altered one shows it is done with that record.
        ASSERT_TRUE(WaitUntil([&] { return altered.load(); })) << c.name;
        const std::size_t readsThen = Reads(device.Codes());
        ASSERT_TRUE(WaitUntil([&] { return Reads(device.Codes()) > readsThen; })) << c.name;
        EXPECT_EQ(handled.load(), 0) << c.name;
        EXPECT_TRUE(device.Answers().empty()) << c.name;
        device.AlterReadRequest(nullptr);
        channel->SetActive(false);
        di->SetAppControl(false);  // releases the parked asker as allowed
        EXPECT_TRUE(asked.get()) << c.name;
        channel.reset();
        di->SetAppControl(true);
    }
}

// A missing request event must not turn the worker's wait into a busy loop:
// its fourth read comes no sooner than three poll periods after the start.
TEST_F(ChannelTest, WorkerWithoutRequestEventStillPollsAtItsPace) {
    pavise::TThreadWait worker;
    worker.SetDeviceHandle(di->DeviceHandle);
    worker.RequestEvent = nullptr;
    const auto start = std::chrono::steady_clock::now();
    worker.Resume();
    ASSERT_TRUE(WaitUntil([&] { return Reads(device.Codes()) >= 4; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    worker.WaitFor();
    EXPECT_GE(elapsed, 3 * 100ms);
}

TEST_F(ChannelTest, ReopenedDeviceGetsTheEventsAgain) {
    MakeChannel();
    channel->SetActive(true);
    di->OnDeviceReopened = [&](win32::HANDLE h) { channel->SetDeviceHandle(h); };
    device.Stop();
    ASSERT_TRUE(device.Start());
    di->ReadCounters();
    device.ClearCodes();
    ASSERT_EQ(di->ReadCounters(), 0u);
    EXPECT_TRUE(Contains(device.Codes(), waldr::CTL_SET_REQUEST_EVENT));
    EXPECT_TRUE(Contains(device.Codes(), waldr::CTL_SET_CLIENT_PROCESS));
}

}  // namespace

namespace {

// The main form's start-up and shut-down without the windows: the driver
// interface, the channel and the decision against rules in a program folder
// of our own, with a real process whose path the rules name.
class StartupPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pavise-start-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        std::filesystem::create_directories(dir / "rules");
        dm = std::make_unique<store::TDM>(dir);
        std::ofstream(dm->AppRulePath).close();
        ASSERT_TRUE(dm->SaveAppRules());
        char* argv[] = {const_cast<char*>("/usr/bin/sleep"), const_cast<char*>("30"), nullptr};
        ASSERT_EQ(posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv, environ), 0);
    }
    void TearDown() override {
        kill(sleeper, SIGKILL);
        waitpid(sleeper, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    void AddRule(const std::string& path, int action) {
        auto& t = dm->tblAppRules;
        t.Append();
        t.FieldByName("cAppModuleName").SetAsString(path);
        t.FieldByName("nActionWhenAccessNet").SetAsInteger(action);
        t.FieldByName("bTCPConnect").SetAsBoolean(true);
        t.FieldByName("nTCPConnectPortType").SetAsInteger(0);
        t.FieldByName("nActionWhenNotMatch").SetAsInteger(1);
        t.Post();
    }

    testdevice::InProcessDevice device;
    std::filesystem::path dir;
    std::unique_ptr<store::TDM> dm;
    pid_t sleeper = -1;
};

TEST_F(StartupPathTest, RulesAnswerAtOnceAndTheRestWaitForTheUser) {
    std::recursive_mutex appRulesLock;
    std::mutex queueLock;
    pavise::TModuleInfor moduleInfor;
    pavise::TAppAccess access(*dm, appRulesLock, moduleInfor);

    TDriverInterface di(nullptr);
    ASSERT_TRUE(di.DeviceOpened);
    ASSERT_EQ(di.DriverVersion, waldr::kInterfaceVersion);
    TKernalCallBack channel(queueLock);
    channel.SetDeviceHandle(di.DeviceHandle);
    channel.OnAppRequest = [&](const pavise::TAppQuestion& q) { return access.RulesAnswer(q); };
    channel.OnAskUser = [](const pavise::TAppQuestion&) {};  // the alert leaves it queued
    access.OnRulesChanged = [&] {
        if (const auto table = access.CompileAppTable()) {
            EXPECT_TRUE(channel.LoadAppTable(*table));
        }
    };
    channel.SetActive(true);
    ASSERT_EQ(di.SetAppControl(true), 0u);
    const std::vector<waldr::FilterRecord> none;
    ASSERT_EQ(di.LoadFilterTable(none.data(), 0), 0u);

    auto ask = [&](std::uint32_t pid) {
        return std::async(std::launch::async, [&, pid] { return device.Ask(waldr::kOpTcpConnect, pid, 80); });
    };
    // The daemon names the program; what the pid runs is never looked at.
    {
        std::lock_guard lock(appRulesLock);
        AddRule("/usr/bin/program-" + std::to_string(sleeper), 0);
    }
    EXPECT_TRUE(ask(sleeper).get());
    EXPECT_EQ(channel.PendingCount(), 0u) << "the daemon's table answers it";
    // A question the daemon leaves to the program (no table of its own here),
    // about a program the program cannot read: refused despite its rule.
    device.driver().Requests().SetAppTable(nullptr);
    device.FailIdentityReads(true);
    EXPECT_FALSE(ask(sleeper).get());
    device.FailIdentityReads(false);
    {
        std::lock_guard lock(appRulesLock);
        dm->tblAppRules.Edit();
        dm->tblAppRules.FieldByName("nActionWhenAccessNet").SetAsInteger(2);
        dm->tblAppRules.Post();
    }
    EXPECT_FALSE(ask(sleeper).get());
    EXPECT_EQ(channel.PendingCount(), 0u);

    {
        std::lock_guard lock(appRulesLock);
        dm->tblAppRules.Delete();
    }
    const std::size_t answered = device.Answers().size();
    auto waiting = ask(sleeper);
    ASSERT_TRUE(WaitUntil([&] { return channel.PendingCount() == 1; }));
    EXPECT_EQ(device.Answers().size(), answered);  // parked for the user

    // Shut-down: stopping control releases the parked program; the queue is
    // then refused.
    EXPECT_EQ(di.SetAppControl(false), 0u);
    di.SetPacketFilter(false);
    channel.SetActive(false);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(channel.PendingCount(), 0u);
    EXPECT_EQ(device.Answers().back().Verdict.get(), waldr::kVerdictDeny);
    EXPECT_EQ(device.Answers().back().AnsweredByRule, 1);
}

}  // namespace
