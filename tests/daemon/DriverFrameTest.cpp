// The driver frame and the request queue, run in this process behind a real
// device socket and driven through the client library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "DeviceTestSupport.h"
#include "driver/Driver.h"
#include "driver/shared/AppTable.h"
#include "platform/DeviceFrame.h"
#include "platform/identity/Establish.h"
#include "platform/vxd/DeviceSocket.h"

using namespace devicetest;
using namespace waldr;

namespace {

class DriverFrame : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("WALDR_DEVICE", (dir.path / "WALDR").c_str(), 1);
        // Counts the handle closes that reached the driver.
        counting = {"WALDR   ", 1, 0, 0x0400, 0, 0x54000000, [this](std::uint32_t m, vxd::DIOCParams* p) {
                        const std::uint32_t status = driver.ControlProcedure(m, p);
                        if (m == vxd::W32_DEVICEIOCONTROL && p && p->dwIoControlCode == CTL_CLOSE_HANDLE) ++closes;
                        return status;
                    }};
        // The pids these tests make up stand for programs of their own.
        driver.Requests().SetEstablisher([](std::uint32_t pid) {
            return std::optional(identity::ProcessIdentity{.pid = pid, .path = "/usr/bin/program"});
        });
        vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_INIT);
        socket = std::make_unique<vxd::DeviceSocket>(
            counting,
            vxd::DeviceSocketOptions{
                (dir.path / "WALDR").string(), PrimaryGroupName(), {CTL_SET_REQUEST_EVENT, CTL_SET_ANSWER_EVENT}});
        std::string error;
        ASSERT_TRUE(socket->Start(error)) << error;
        device = OpenDevice();
        ASSERT_NE(device, win32::INVALID_HANDLE_VALUE);
    }

    void TearDown() override {
        win32::CloseHandle(device);
        socket->Stop();
        vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_EXIT);
    }

    std::uint32_t SetEvent(std::uint32_t code, win32::HANDLE event) {
        Bytes in = Le32Bytes(win32::OpenVxDHandle(event)), out;
        return Call(device, code, in, out).status;
    }

    TempDir dir;
    Driver driver;
    vxd::DeviceDescriptor counting;
    std::atomic<int> closes{0};
    std::unique_ptr<vxd::DeviceSocket> socket;
    win32::HANDLE device = win32::INVALID_HANDLE_VALUE;
};

TEST_F(DriverFrame, VersionIsWrittenIntoTheInputBufferSharedWithTheOutput) {
    std::uint32_t buffer = 0xFFFFFFFF;
    win32::DWORD returned = 7;
    ASSERT_TRUE(win32::DeviceIoControl(device, CTL_GET_VERSION, &buffer, 4, &buffer, 4, &returned, nullptr));
    EXPECT_EQ(buffer, kInterfaceVersion);
    EXPECT_EQ(returned, 0u);  // the driver does not set it; the link reports the 0 it started with
}

TEST_F(DriverFrame, BothDeviceNamesOpenAndOtherNamesDoNot) {
    for (const char* name : {"\\\\.\\WALDR.VXD", "\\\\.\\waldr"}) {
        win32::HANDLE h = OpenDevice(name);
        EXPECT_NE(h, win32::INVALID_HANDLE_VALUE) << name;
        win32::CloseHandle(h);
    }
    EXPECT_EQ(OpenDevice("\\\\.\\OTHER"), win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

TEST_F(DriverFrame, UnknownCodesSucceedAndLeaveBuffersUntouched) {
    for (std::uint32_t code : {0x71060418u, 0x7106C818u, 0x12345678u, 0x00000001u}) {
        Bytes in = {1, 2, 3, 4, 5}, out = {9, 8, 7};
        EXPECT_EQ(Call(device, code, in, out).status, 0u) << std::hex << code;
        EXPECT_EQ(in, (Bytes{1, 2, 3, 4, 5}));
        EXPECT_EQ(out, (Bytes{9, 8, 7}));
    }
}

TEST_F(DriverFrame, ShortBuffersAreInvalidParameters) {
    struct Case {
        std::uint32_t code;
        std::size_t in, out;
        std::uint32_t status;
    } cases[] = {
        {CTL_READ_REQUEST, 0, 27, STATUS_INVALID_PARAMETER},
        {CTL_READ_REQUEST, 0, 28, STATUS_SUCCESS},
        {CTL_GET_VERSION, 3, 3, STATUS_INVALID_PARAMETER},
        {CTL_ANSWER_REQUEST, 27, 0, STATUS_INVALID_PARAMETER},
        {CTL_SET_CLIENT_PROCESS, 2, 0, STATUS_INVALID_PARAMETER},
        {CTL_READ_COUNTERS, 0, 15, STATUS_INVALID_PARAMETER},
        {CTL_READ_COUNTERS, 0, 16, STATUS_SUCCESS},
        {CTL_READ_REQUEST_IDENTITY, 3, 4132, STATUS_INVALID_PARAMETER},
        {CTL_READ_REQUEST_IDENTITY, 4, 4131, STATUS_INVALID_PARAMETER},
        {CTL_READ_REQUEST_IDENTITY, 4, 4132, STATUS_SUCCESS},
        {CTL_READ_REQUEST_WHOLE, 0, 4175, STATUS_INVALID_PARAMETER},
        {CTL_READ_REQUEST_WHOLE, 0, 4176, STATUS_SUCCESS},
        {CTL_READ_PROCESS_IDENTITY, 3, 4132, STATUS_INVALID_PARAMETER},
        {CTL_READ_PROCESS_IDENTITY, 4, 4131, STATUS_INVALID_PARAMETER},
        {CTL_READ_PROCESS_IDENTITY, 4, 4132, STATUS_SUCCESS},
        {CTL_READ_HOST_NAMES, 0, 256, STATUS_INVALID_PARAMETER},
        {CTL_READ_HOST_NAMES, 17, 512, STATUS_INVALID_PARAMETER},
        {CTL_READ_HOST_NAMES, 32, 511, STATUS_INVALID_PARAMETER},
        {CTL_READ_HOST_NAMES, 65 * 16, 65 * 256, STATUS_INVALID_PARAMETER},
        {CTL_READ_HOST_NAMES, 32, 512, STATUS_SUCCESS},
    };
    ASSERT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);
    for (const Case& c : cases) {
        Bytes in(c.in, 0xAB), out(c.out, 0xCD);
        const Result r = Call(device, c.code, in, out);
        EXPECT_EQ(r.status, c.status) << std::hex << c.code << " in " << c.in << " out " << c.out;
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(out, Bytes(c.out, 0xCD));
        }
        if ((c.code == CTL_READ_REQUEST || c.code == CTL_READ_REQUEST_IDENTITY || c.code == CTL_READ_REQUEST_WHOLE ||
             c.code == CTL_READ_PROCESS_IDENTITY) &&
            c.status == STATUS_SUCCESS) {
            EXPECT_EQ(r.returned, 0u);
        }
    }
}

// Any handle may read a running process's identity by pid; a pid with no
// process gives nothing.
TEST_F(DriverFrame, ProcessIdentityIsReadByPid) {
    Bytes selfPid = Le32Bytes(std::uint32_t(::getpid())), noPid = Le32Bytes(0x7FFFFFF0u);
    Bytes out(identity::kIdentityRecordSize, 0);
    const Result self = Call(device, CTL_READ_PROCESS_IDENTITY, selfPid, out);
    ASSERT_EQ(self.status, 0u);
    ASSERT_EQ(self.returned, identity::kIdentityRecordSize);
    const auto read = identity::Decode(out);
    ASSERT_TRUE(read);
    EXPECT_EQ(read, identity::Establish(std::uint32_t(::getpid())));
    EXPECT_EQ(read->path, std::filesystem::canonical("/proc/self/exe").string());
    const Result none = Call(device, CTL_READ_PROCESS_IDENTITY, noPid, out);
    EXPECT_EQ(none.status, 0u);
    EXPECT_EQ(none.returned, 0u);
}

// Each address gets its own field: the name, NUL-terminated, or zeros when
// none is known or the name would not fit.
TEST_F(DriverFrame, HostNamesAreReadOneFieldPerAddress) {
    const std::string longName(kHostNameSize, 'a');
    driver.Hooks().hostName = [&](const std::uint8_t* address) -> std::optional<std::string> {
        if (address[15] == 1) return "example.com";
        if (address[15] == 2) return longName;
        return std::nullopt;
    };
    Bytes in(3 * kAddressSize, 0), out(3 * kHostNameSize, 0xCD);
    in[kAddressSize - 1] = 1;
    in[2 * kAddressSize - 1] = 3;
    in[3 * kAddressSize - 1] = 2;
    const Result r = Call(device, CTL_READ_HOST_NAMES, in, out);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.returned, out.size());
    EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), "example.com");
    EXPECT_EQ(out[11], 0);
    EXPECT_EQ(Bytes(out.begin() + kHostNameSize, out.end()), Bytes(2 * kHostNameSize, 0));
}

TEST_F(DriverFrame, ANewEventClosesTheOneItReplacesAndLeavesTheOtherEvent) {
    ASSERT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);
    win32::HANDLE first = win32::CreateEventA(nullptr, 1, 0, nullptr);
    win32::HANDLE second = win32::CreateEventA(nullptr, 1, 0, nullptr);
    win32::HANDLE answer = win32::CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_EQ(SetEvent(CTL_SET_REQUEST_EVENT, first), 0u);
    ASSERT_EQ(SetEvent(CTL_SET_ANSWER_EVENT, answer), 0u);
    const vxd::EventHandle oldRequest = driver.Requests().RequestEvent();
    const vxd::EventHandle answerHandle = driver.Requests().AnswerEvent();
    ASSERT_NE(oldRequest, 0u);
    ASSERT_EQ(SetEvent(CTL_SET_REQUEST_EVENT, second), 0u);

    EXPECT_FALSE(vxd::SetWin32Event(oldRequest)) << "the replaced handle is closed";
    EXPECT_EQ(driver.Requests().AnswerEvent(), answerHandle);
    // The stored handle is the program's event: setting it in the daemon wakes the program.
    ASSERT_TRUE(vxd::SetWin32Event(driver.Requests().RequestEvent()));
    EXPECT_EQ(win32::WaitForSingleObject(second, 2000), win32::WAIT_OBJECT_0);
    EXPECT_EQ(win32::WaitForSingleObject(first, 0), win32::WAIT_TIMEOUT);
    ASSERT_TRUE(win32::ResetEvent(second));
    EXPECT_FALSE(vxd::IsEventSet(driver.Requests().RequestEvent()));
    for (auto h : {first, second, answer}) win32::CloseHandle(h);
}

TEST_F(DriverFrame, SomethingOtherThanAnEventfdIsNoEvent) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Bytes in = Le32Bytes(std::uint32_t(fds[0])), out;
    // The client attaches only its own events; the value alone reaches the daemon as "no event".
    EXPECT_EQ(Call(device, CTL_SET_REQUEST_EVENT, in, out).status, 0u);
    EXPECT_EQ(driver.Requests().RequestEvent(), 0u);
    ::close(fds[0]);
    ::close(fds[1]);
}

// Nobody answers once control stops, so control is off; the table's rules
// stay in force until the filter is switched off by itself.
TEST_F(DriverFrame, StopEndsControlAndLeavesTheFilterInForce) {
    ASSERT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);
    ASSERT_EQ(Call(device, CTL_FILTER_ON).status, 0u);
    ASSERT_EQ(Call(device, CTL_STOP_APP_CONTROL).status, 0u);
    EXPECT_TRUE(driver.Filter().Enabled());
    EXPECT_FALSE(driver.AppControlOn());
    EXPECT_FALSE(driver.Requests().IsOpen());
    ASSERT_EQ(Call(device, CTL_FILTER_OFF).status, 0u);
    EXPECT_FALSE(driver.Filter().Enabled());
}

TEST_F(DriverFrame, ClosingAnotherHandleLeavesControlAndFilterOn) {
    ASSERT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);
    ASSERT_EQ(Call(device, CTL_FILTER_ON).status, 0u);
    win32::HANDLE other = OpenDevice();
    ASSERT_NE(other, win32::INVALID_HANDLE_VALUE);
    ASSERT_TRUE(win32::CloseHandle(other));
    ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
    EXPECT_TRUE(driver.AppControlOn());
    EXPECT_TRUE(driver.Requests().IsOpen());
    EXPECT_TRUE(driver.Filter().Enabled());
    EXPECT_TRUE(driver.NdisSetupCompleted());
}

// The program that answers died: its handle's close ends control as a stop
// does, so no asker stays parked behind an answer that cannot come, and the
// IP rules it loaded stay in force.
TEST_F(DriverFrame, ClosingTheHandleThatStartedControlStopsIt) {
    win32::HANDLE answerer = OpenDevice();
    ASSERT_NE(answerer, win32::INVALID_HANDLE_VALUE);
    ASSERT_EQ(Call(answerer, CTL_START_APP_CONTROL).status, 0u);
    ASSERT_EQ(Call(device, CTL_FILTER_ON).status, 0u);
    auto parked = std::async(std::launch::async, [this] {
        vxd::ScopedCaller caller(4242);
        return driver.Requests().Ask(kOpTcpConnect, vxd::ProcessHandleFromPid(4242), 0x0100007F, 80);
    });
    ASSERT_TRUE(WaitUntil([&] { return driver.Requests().PendingCount() == 1; }));
    ASSERT_TRUE(win32::CloseHandle(answerer));
    ASSERT_EQ(parked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(parked.get());
    EXPECT_FALSE(driver.AppControlOn());
    EXPECT_FALSE(driver.Requests().IsOpen());
    EXPECT_TRUE(driver.Filter().Enabled());
}

// A second program (another desktop user's) finds control held and cannot
// take it; the holder can start it again, and once it stops anyone may.
TEST_F(DriverFrame, ControlHeldByAnotherHandleIsReportedAndNotTakenOver) {
    win32::HANDLE second = OpenDevice();
    ASSERT_NE(second, win32::INVALID_HANDLE_VALUE);
    auto holder = [&](win32::HANDLE h) {
        Bytes in, out(4);
        EXPECT_EQ(Call(h, CTL_QUERY_APP_CONTROL, in, out).status, 0u);
        return devlink::ReadLe32(out.data());
    };
    EXPECT_EQ(holder(device), kAppControlOff);
    ASSERT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);
    EXPECT_EQ(holder(device), kAppControlThisHandle);
    EXPECT_EQ(holder(second), kAppControlOtherHandle);

    EXPECT_EQ(Call(second, CTL_START_APP_CONTROL).status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(holder(device), kAppControlThisHandle);
    // The second handle closing leaves the holder's control as it was.
    ASSERT_TRUE(win32::CloseHandle(second));
    ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
    EXPECT_TRUE(driver.AppControlOn());
    EXPECT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);

    ASSERT_EQ(Call(device, CTL_STOP_APP_CONTROL).status, 0u);
    win32::HANDLE third = OpenDevice();
    EXPECT_EQ(holder(third), kAppControlOff);
    EXPECT_EQ(Call(third, CTL_START_APP_CONTROL).status, 0u);
    EXPECT_EQ(holder(third), kAppControlThisHandle);
    win32::CloseHandle(third);
}

TEST_F(DriverFrame, ALongerTableLoadsTheFirstThousandRecords) {
    struct Case {
        std::size_t bytes, records;
    } cases[] = {{35, 1}, {34000, 1000}, {34000 + 34, 1000}, {200000, 1000}};
    for (const Case& c : cases) {
        Bytes in(c.bytes, 0), out;
        ASSERT_EQ(Call(device, CTL_LOAD_FILTERS, in, out).status, 0u);
        EXPECT_EQ(driver.Filter().Count(), c.records) << c.bytes;
    }
}

// A load swaps the table in one step: the switch stays as it was, and the
// records in force (whole records only) are handed on to be kept.
TEST_F(DriverFrame, ALoadReplacesTheTableWithoutTouchingTheSwitch) {
    std::vector<std::pair<std::size_t, std::uint64_t>> kept;
    driver.Hooks().tableLoaded = [&](const std::uint8_t*, std::size_t size, std::uint64_t serial) {
        kept.emplace_back(size, serial);
    };
    ASSERT_EQ(Call(device, CTL_FILTER_ON).status, 0u);
    Bytes two(2 * 34 + 5, 0), none;
    ASSERT_EQ(Call(device, CTL_LOAD_FILTERS, two, none).status, 0u);
    EXPECT_TRUE(driver.Filter().Enabled());
    EXPECT_EQ(driver.Filter().Count(), 2u);
    Bytes one(34, 0);
    ASSERT_EQ(Call(device, CTL_LOAD_FILTERS, one, none).status, 0u);
    EXPECT_TRUE(driver.Filter().Enabled());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].first, 68u);
    EXPECT_EQ(kept[1].first, 34u);
    EXPECT_LT(kept[0].second, kept[1].second);
}

// A table that logs every IPv4 packet, in force; and a TCP frame from
// 10.0.0.2 to 10.0.0.1 for it to log.
const std::uint8_t kLoggedRemote[] = {10, 0, 0, 2}, kLoggedLocal[] = {10, 0, 0, 1};

void LogEveryPacket(win32::HANDLE device) {
    FilterRecord logAll{};
    logAll.EtherType.setHost(kEtherTypeIPv4);
    logAll.Direction = kDirBoth;
    logAll.Action = kActionPass;
    logAll.AlertType = kAlertLog;
    Bytes table(sizeof logAll), none;
    std::memcpy(table.data(), &logAll, sizeof logAll);
    ASSERT_EQ(Call(device, CTL_LOAD_FILTERS, table, none).status, 0u);
    ASSERT_EQ(Call(device, CTL_FILTER_ON).status, 0u);
}

Bytes LoggedFrame() {
    Bytes frame(14 + 20 + 20, 0);
    frame[12] = 0x08, frame[14] = 0x45, frame[14 + 9] = 6;
    std::memcpy(&frame[14 + 12], kLoggedRemote, 4);
    std::memcpy(&frame[14 + 16], kLoggedLocal, 4);
    return frame;
}

TEST_F(DriverFrame, ReadLogNeverWritesBeyondTheCallersBuffer) {
    LogEveryPacket(device);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes frame = LoggedFrame();
    Bytes none;
    for (int i = 0; i < 3; ++i) {
        std::lock_guard lock(driver.FilterLock());
        ASSERT_EQ(driver.Filter().Match(frame.data(), frame.size(), kDirReceive), kActionPass);
    }
    // Room for one record and a half: one record comes, the rest stays unread.
    Bytes out(50, 0xEE);
    Result r = Call(device, CTL_READ_LOG, none, out);
    EXPECT_EQ(r.returned, 34u);
    EXPECT_EQ(Bytes(out.begin() + 34, out.end()), Bytes(16, 0xEE));
    out.assign(kLogReadBufferSize, 0);
    r = Call(device, CTL_READ_LOG, none, out);
    EXPECT_EQ(r.returned, 2 * 34u);
    EXPECT_EQ(Call(device, CTL_READ_LOG, none, out).returned, 0u);
}

// The addressed read gives each record its packet's addresses: an IPv4
// packet's as ::ffff:a.b.c.d, an IPv6 packet's (whose record holds 0.0.0.0)
// as the frame's judge was told them.
TEST_F(DriverFrame, ReadLogAddressedFollowsEachRecordWithItsAddresses) {
    LogEveryPacket(device);
    ASSERT_FALSE(HasFatalFailure());
    const Bytes frame = LoggedFrame();
    Bytes none;
    PacketAddresses v6{};
    v6.local[0] = 0x20, v6.local[15] = 1;
    v6.remote[0] = 0x20, v6.remote[15] = 2;
    {
        std::lock_guard lock(driver.FilterLock());
        ASSERT_EQ(driver.Filter().Match(frame.data(), frame.size(), kDirReceive), kActionPass);
        ASSERT_EQ(driver.Filter().Match(frame.data(), frame.size(), kDirSend, &v6), kActionPass);
    }
    // Room for one entry and a half: one comes, the other stays unread.
    Bytes out(100, 0xEE);
    Result r = Call(device, CTL_READ_LOG_ADDRESSED, none, out);
    ASSERT_EQ(r.returned, 66u);
    const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(out.begin() + 34, out.begin() + 46), mapped);
    EXPECT_EQ(Bytes(out.begin() + 46, out.begin() + 50), Bytes(kLoggedLocal, kLoggedLocal + 4));
    EXPECT_EQ(Bytes(out.begin() + 62, out.begin() + 66), Bytes(kLoggedRemote, kLoggedRemote + 4));
    EXPECT_EQ(Bytes(out.begin() + 66, out.end()), Bytes(34, 0xEE));
    r = Call(device, CTL_READ_LOG_ADDRESSED, none, out);
    ASSERT_EQ(r.returned, 66u);
    EXPECT_EQ(std::memcmp(out.data() + 34, &v6, sizeof v6), 0);
}

TEST_F(DriverFrame, ConnectionsAndCountersComeFromTheTransportHooks) {
    driver.Hooks().readConnections = [](std::uint8_t* out, std::uint32_t size, bool addressed) {
        const std::uint32_t stride = addressed ? kConnectionAddressedRecordSize : kConnectionRecordSize;
        const std::uint32_t n = std::min<std::uint32_t>(size / stride, 2) * stride;
        std::memset(out, addressed ? 0xA5 : 0x5A, n);
        return n;
    };
    driver.Hooks().readCounters = [] {
        TrafficCounters c{};
        c.TcpSent = 1, c.TcpReceived = 2, c.UdpSent = 3, c.UdpReceived = 4;
        return c;
    };
    Bytes in, out(100, 0);
    Result r = Call(device, CTL_READ_CONNECTIONS, in, out);
    EXPECT_EQ(r.returned, 56u);
    EXPECT_EQ(out[55], 0x5A);
    EXPECT_EQ(out[56], 0);
    out.assign(150, 0);
    r = Call(device, CTL_READ_CONNECTIONS_ADDRESSED, in, out);
    EXPECT_EQ(r.returned, 144u);
    EXPECT_EQ(out[143], 0xA5);
    out.assign(16, 0);
    r = Call(device, CTL_READ_COUNTERS, in, out);
    EXPECT_EQ(r.returned, 16u);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));
}

// ---- Request queue -------------------------------------------------------------

class RequestQueueLink : public DriverFrame {
protected:
    void SetUp() override {
        DriverFrame::SetUp();
        requestEvent = win32::CreateEventA(nullptr, 1, 0, nullptr);
        answerEvent = win32::CreateEventA(nullptr, 1, 0, nullptr);
        ASSERT_EQ(SetEvent(CTL_SET_REQUEST_EVENT, requestEvent), 0u);
        ASSERT_EQ(SetEvent(CTL_SET_ANSWER_EVENT, answerEvent), 0u);
        Bytes pid = Le32Bytes(std::uint32_t(::getpid())), none;
        ASSERT_EQ(Call(device, CTL_SET_CLIENT_PROCESS, pid, none).status, 0u);
        ASSERT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);
    }

    void TearDown() override {
        Call(device, CTL_STOP_APP_CONTROL);
        for (auto& f : asks) f.wait();
        win32::CloseHandle(requestEvent);
        win32::CloseHandle(answerEvent);
        DriverFrame::TearDown();
    }

    // Asks from a thread acting for program `pid`.
    std::shared_future<bool> AskFrom(std::uint32_t pid, std::uint32_t op = kOpTcpConnect, std::uint16_t port = 80) {
        auto f = std::async(std::launch::async, [=, this] {
                     vxd::ScopedCaller caller(pid);
                     return driver.Requests().Ask(op, vxd::ProcessHandleFromPid(pid), 0x0100007F, port);
                 }).share();
        asks.push_back(f);
        return f;
    }

    bool Pending(std::size_t n) {
        return WaitUntil([&] { return driver.Requests().PendingCount() == n; });
    }

    AppRequest Read() {
        Bytes in, out(28, 0xEE);
        const Result r = Call(device, CTL_READ_REQUEST, in, out);
        EXPECT_EQ(r.status, 0u);
        AppRequest req{};
        if (r.returned == 28)
            std::memcpy(&req, out.data(), 28);
        else
            req.Slot = 0xFFFFFFFF;
        return req;
    }

    void Answer(std::uint32_t slot, std::uint32_t verdict, std::uint32_t code = CTL_ANSWER_REQUEST) {
        AppRequest a{};
        a.Slot = slot;
        a.Verdict = verdict;
        Bytes in(28), out;
        std::memcpy(in.data(), &a, 28);
        ASSERT_EQ(Call(device, code, in, out).status, 0u);
    }

    // The question is put to the program and answered with `verdict` (by its
    // rules or not); returns what the asker got.
    bool AskedAndAnswered(std::uint32_t pid, std::uint32_t op, std::uint16_t port, std::uint32_t verdict,
                          std::uint32_t code = CTL_ANSWER_REQUEST) {
        auto f = AskFrom(pid, op, port);
        EXPECT_TRUE(Pending(1)) << pid << " " << op << " " << port << " was not asked";
        Answer(Read().Slot, verdict, code);
        return f.get();
    }
    // The question is answered without being put to the program.
    std::optional<bool> AnsweredUnasked(std::uint32_t pid, std::uint32_t op, std::uint16_t port) {
        auto f = AskFrom(pid, op, port);
        auto answered = [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        EXPECT_TRUE(WaitUntil([&] { return answered() || driver.Requests().PendingCount() == 1; }));
        if (answered()) return f.get();
        Answer(Read().Slot, kVerdictDeny);
        f.get();  // its slot is free again before the next question
        return std::nullopt;
    }

    static bool StillWaiting(const std::shared_future<bool>& f) {
        return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
    }

    win32::HANDLE requestEvent = nullptr, answerEvent = nullptr;
    std::vector<std::shared_future<bool>> asks;
};

TEST_F(RequestQueueLink, TwoPendingAnsweredOutOfOrder) {
    auto first = AskFrom(1001, kOpTcpConnect, 80);
    ASSERT_TRUE(Pending(1));
    auto second = AskFrom(1002, kOpUdpSend, 53);
    ASSERT_TRUE(Pending(2));
    EXPECT_EQ(win32::WaitForSingleObject(requestEvent, 2000), win32::WAIT_OBJECT_0);

    const AppRequest a = Read(), b = Read();
    EXPECT_EQ(Read().Slot, 0xFFFFFFFFu) << "each request is delivered once";
    EXPECT_EQ(a.Slot, 99u) << "the slot freed last is taken first";
    EXPECT_EQ(b.Slot, 98u);
    EXPECT_EQ(a.ProcessId, 1001u);
    EXPECT_EQ(b.ProcessId, 1002u);
    EXPECT_EQ(a.Operation, kOpTcpConnect);
    EXPECT_EQ(b.Operation, kOpUdpSend);
    EXPECT_EQ(a.Port, 80);
    EXPECT_EQ(a.RemoteAddr.raw(), 0x0100007Fu);
    EXPECT_EQ(a.Delivered, 0);
    EXPECT_EQ(a.Verdict, 0u);

    Answer(b.Slot, kVerdictAllow);
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(StillWaiting(first));
    EXPECT_EQ(driver.Requests().PendingCount(), 1u);
    Answer(a.Slot, kVerdictDeny);
    EXPECT_FALSE(first.get());
    EXPECT_TRUE(Pending(0));
}

// Every slot taken: a further question waits for one (a bounded number of
// them, for a bounded time) and is refused when none frees; it never passes unasked.
// The browser may connect to 443 and is asked about other ports; the mail
// program is refused everything; other programs have no rule.
Bytes BrowserAndMailTable() {
    waldr::AppTable table;
    table.Add({.path = "/usr/bin/browser",
               .actionWhenAccessNet = 0,
               .tcpConnect = true,
               .portType = 1,
               .portStart = 443,
               .portEnd = 443,
               .portList = {},
               .actionWhenNotMatch = 1});
    waldr::AppRule mail;
    mail.path = "/usr/bin/mail";
    mail.actionWhenAccessNet = 2;
    table.Add(mail);
    return *table.Encode();
}

std::optional<identity::ProcessIdentity> BrowserMailOrOther(std::uint32_t pid) {
    const char* path = pid < 2000 ? "/usr/bin/browser" : pid < 3000 ? "/usr/bin/mail" : "/usr/bin/other";
    return identity::ProcessIdentity{.pid = pid, .path = path};
}

// What the application table settles is answered unasked, for any process
// of the program; what it leaves to a person is put to the program. A
// malformed table is refused whole and the one in force stays.
TEST_F(RequestQueueLink, TheApplicationTableAnswersWhatItSettlesAndAsksTheRest) {
    driver.Requests().SetEstablisher(BrowserMailOrOther);
    Bytes table = BrowserAndMailTable(), none;
    ASSERT_EQ(Call(device, CTL_LOAD_APP_TABLE, table, none).status, 0u);
    EXPECT_EQ(AnsweredUnasked(1001, kOpTcpConnect, 443), true);
    EXPECT_EQ(AnsweredUnasked(2001, kOpTcpConnect, 443), false);
    EXPECT_EQ(AnsweredUnasked(2001, kOpUdpSend, 53), false);
    EXPECT_TRUE(AskedAndAnswered(1001, kOpTcpConnect, 80, kVerdictAllow)) << "not matched: asked";
    EXPECT_EQ(AnsweredUnasked(1001, kOpTcpConnect, 80), std::nullopt) << "a person's answer is not kept";
    EXPECT_FALSE(AskedAndAnswered(3001, kOpTcpConnect, 443, kVerdictDeny)) << "no rule: asked";

    Bytes cut(table.begin(), table.end() - 1), back(table.size() + 10);
    EXPECT_EQ(Call(device, CTL_LOAD_APP_TABLE, cut, none).status, STATUS_INVALID_PARAMETER);
    const Result read = Call(device, CTL_READ_APP_TABLE, none, back);
    ASSERT_EQ(read.status, 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + read.returned), table) << "the table in force changed";
    Bytes small(table.size() - 1);
    EXPECT_EQ(Call(device, CTL_READ_APP_TABLE, none, small).status, STATUS_BUFFER_TOO_SMALL);

    ASSERT_EQ(Call(device, CTL_CLEAR_APP_TABLE).status, 0u);
    EXPECT_EQ(Call(device, CTL_READ_APP_TABLE, none, back).returned, 0u);
    EXPECT_FALSE(AskedAndAnswered(1001, kOpTcpConnect, 443, kVerdictDeny)) << "no table: asked";
}

// With no program answering the table still decides; what it leaves to a
// person is refused failing closed and passes failing open. Without a table
// per-program control ends with its answerer.
TEST_F(RequestQueueLink, WhileNobodyAnswersTheTableDecidesAndTheFailModeTheRest) {
    driver.Requests().SetEstablisher(BrowserMailOrOther);
    Bytes table = BrowserAndMailTable(), none;
    ASSERT_EQ(Call(device, CTL_LOAD_APP_TABLE, table, none).status, 0u);
    auto parked = AskFrom(3001, kOpTcpConnect, 443);
    ASSERT_TRUE(Pending(1));
    driver.Requests().SetFailOpen(false);
    ASSERT_EQ(Call(device, CTL_STOP_APP_CONTROL).status, 0u);
    EXPECT_FALSE(parked.get()) << "a question parked for the answerer that went";
    EXPECT_TRUE(driver.AppControlOn());
    for (const bool failOpen : {false, true}) {
        SCOPED_TRACE(failOpen ? "fail open" : "fail closed");
        driver.Requests().SetFailOpen(failOpen);
        EXPECT_TRUE(AskFrom(1001, kOpTcpConnect, 443).get());
        EXPECT_FALSE(AskFrom(2001, kOpTcpConnect, 443).get());
        EXPECT_EQ(AskFrom(3001, kOpTcpConnect, 443).get(), failOpen);
        EXPECT_EQ(AskFrom(1001, kOpTcpConnect, 80).get(), failOpen);
    }
    EXPECT_EQ(driver.Requests().Unanswered(), 2u) << "refused unanswered while failing closed";
    ASSERT_EQ(Call(device, CTL_CLEAR_APP_TABLE).status, 0u);
    EXPECT_FALSE(driver.AppControlOn());
}

// A thread that must not wait gets only an answer that needs no question:
// the table's for the program it names, never one for a program found by
// its pid, never one put to the program.
TEST_F(RequestQueueLink, AnAnswerAtOnceIsOnlyTheTablesForTheNamedProgram) {
    driver.Requests().SetEstablisher(BrowserMailOrOther);
    Bytes table = BrowserAndMailTable(), none;
    ASSERT_EQ(Call(device, CTL_LOAD_APP_TABLE, table, none).status, 0u);
    auto atOnce = [&](std::uint32_t pid, const char* path, std::uint16_t port) {
        vxd::ScopedCaller caller(pid);
        const identity::ProcessIdentity program{.pid = pid, .path = path ? path : ""};
        std::optional<vxd::ScopedCallerIdentity> named;
        if (path) named.emplace(program);
        return driver.Requests().AskAtOnce(kOpTcpConnect, vxd::ProcessHandleFromPid(pid), port);
    };
    EXPECT_EQ(atOnce(1002, "/usr/bin/browser", 443), true);
    EXPECT_EQ(atOnce(2002, "/usr/bin/mail", 443), false);
    EXPECT_EQ(atOnce(1002, "/usr/bin/browser", 80), std::nullopt);
    EXPECT_EQ(atOnce(3002, "/usr/bin/other", 443), std::nullopt);
    EXPECT_EQ(atOnce(1002, nullptr, 443), std::nullopt) << "answered for a program found by its pid";
    EXPECT_EQ(driver.Requests().PendingCount(), 0u) << "a question was put";
}

TEST_F(RequestQueueLink, AQuestionWithoutASlotWaitsForOneAndIsThenRefused) {
    driver.Requests().SetSlotWait(std::chrono::milliseconds(300));
    for (std::uint32_t i = 0; i < 98; ++i) AskFrom(2000 + i);
    ASSERT_TRUE(Pending(98));
    vxd::ScopedCaller caller(3000);
    EXPECT_FALSE(driver.Requests().Ask(kOpTcpListen, vxd::ProcessHandleFromPid(3000), 0, 21));
    EXPECT_FALSE(driver.Requests().Ask(kOpUdpSend, vxd::ProcessHandleFromPid(3000), 0x0100007F, 9));
    EXPECT_EQ(driver.Requests().PendingCount(), 98u);
    EXPECT_EQ(driver.Requests().SlotWaiters(), 0u);

    // Past the waiters' bound a question is refused without waiting its turn.
    driver.Requests().SetSlotWait(std::chrono::milliseconds(60000));
    std::vector<std::shared_future<bool>> waiters;
    for (std::uint32_t i = 0; i < RequestQueue::kMaxSlotWaiters; ++i) waiters.push_back(AskFrom(4000 + i));
    ASSERT_TRUE(WaitUntil([&] { return driver.Requests().SlotWaiters() == RequestQueue::kMaxSlotWaiters; }));
    auto beyond = AskFrom(5000);
    ASSERT_EQ(beyond.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(beyond.get());
    // Stopping control releases the waiters as it releases the parked askers.
    ASSERT_EQ(Call(device, CTL_STOP_APP_CONTROL).status, 0u);
    for (auto& f : waiters) EXPECT_TRUE(f.get());
    EXPECT_EQ(driver.Requests().SlotWaiters(), 0u);
}

// A burst larger than the slots, answered later: the question that waited
// takes the first slot an answer frees and gets its own answer.
TEST_F(RequestQueueLink, AQuestionThatWaitedForASlotIsAskedWhenOneFrees) {
    for (std::uint32_t i = 0; i < 98; ++i) AskFrom(2000 + i);
    ASSERT_TRUE(Pending(98));
    auto late = AskFrom(3000, kOpUdpSend, 514);
    ASSERT_TRUE(WaitUntil([&] { return driver.Requests().SlotWaiters() == 1; }));
    Answer(Read().Slot, kVerdictAllow);
    ASSERT_TRUE(WaitUntil([&] { return driver.Requests().SlotWaiters() == 0; }));
    ASSERT_TRUE(Pending(98));
    for (int i = 0; i < 98; ++i) {
        const AppRequest r = Read();
        ASSERT_NE(r.Slot, 0xFFFFFFFFu);
        Answer(r.Slot, r.ProcessId == 3000 ? kVerdictDeny : kVerdictAllow);
        if (r.ProcessId == 3000) {
            EXPECT_EQ(r.Port, 514);
        }
    }
    EXPECT_FALSE(late.get());
    for (std::size_t i = 0; i < 98; ++i) EXPECT_TRUE(asks[i].get());
}

// The full remote address of a request comes with a code of its own; the
// 28-byte record carries 0.0.0.0 for an IPv6 peer.
TEST_F(RequestQueueLink, TheFullRemoteAddressIsReadBySlot) {
    const std::uint8_t ipv6[16] = {0xFD, 0, 0, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    auto f = std::async(std::launch::async, [&, this] {
        vxd::ScopedCaller caller(41);
        vxd::ScopedRemoteAddress full(ipv6);
        return driver.Requests().Ask(kOpTcpConnect, vxd::ProcessHandleFromPid(41), 0, 443);
    });
    asks.push_back(f.share());
    ASSERT_TRUE(Pending(1));
    const AppRequest r = Read();
    EXPECT_EQ(r.RemoteAddr.raw(), 0u);
    Bytes slot = Le32Bytes(r.Slot), out(16, 0xEE);
    Result got = Call(device, CTL_READ_REQUEST_ADDRESS, slot, out);
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.returned, 16u);
    EXPECT_EQ(out, Bytes(ipv6, ipv6 + 16));
    for (std::uint32_t bogus : {0u, 1u, 50u, 100u, 0xFFFFFFFFu}) {
        Bytes in = Le32Bytes(bogus), none(16, 0);
        EXPECT_EQ(Call(device, CTL_READ_REQUEST_ADDRESS, in, none).returned, 0u) << bogus;
    }
    Bytes shortOut(15, 0);
    EXPECT_EQ(Call(device, CTL_READ_REQUEST_ADDRESS, slot, shortOut).status, STATUS_INVALID_PARAMETER);
    Answer(r.Slot, kVerdictAllow);
}

TEST_F(RequestQueueLink, StopReleasesEveryWaitingRequestAsAllowed) {
    auto a = AskFrom(11), b = AskFrom(12), c = AskFrom(13);
    ASSERT_TRUE(Pending(3));
    Read();  // delivered or not makes no difference
    ASSERT_EQ(Call(device, CTL_STOP_APP_CONTROL).status, 0u);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(c.get());
    EXPECT_EQ(win32::WaitForSingleObject(answerEvent, 0), win32::WAIT_OBJECT_0);
}

TEST_F(RequestQueueLink, BogusSlotsAreIgnoredAndAnyNonZeroVerdictDenies) {
    auto f = AskFrom(21);
    ASSERT_TRUE(Pending(1));
    const AppRequest r = Read();
    for (std::uint32_t slot : {0u, 1u, 50u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) Answer(slot, kVerdictDeny);
    EXPECT_TRUE(StillWaiting(f));
    EXPECT_EQ(driver.Requests().PendingCount(), 1u);
    Answer(r.Slot, 1);
    EXPECT_FALSE(f.get());
}

TEST_F(RequestQueueLink, RequestsThatCannotBeAskedAreAllowedAtOnce) {
    // Not a program's thread.
    EXPECT_TRUE(driver.Requests().Ask(kOpTcpConnect, vxd::ProcessHandleFromPid(5), 0, 80));
    vxd::ScopedCaller caller(5);
    // No owning process.
    EXPECT_TRUE(driver.Requests().Ask(kOpTcpConnect, 0, 0, 80));
    ASSERT_EQ(Call(device, CTL_STOP_APP_CONTROL).status, 0u);
    // Channel closed.
    EXPECT_TRUE(driver.Requests().Ask(kOpTcpConnect, vxd::ProcessHandleFromPid(5), 0, 80));
    EXPECT_EQ(driver.Requests().PendingCount(), 0u);
}

TEST_F(RequestQueueLink, ARestartReleasesRequestsOfTheEarlierChannel) {
    auto old = AskFrom(31);
    ASSERT_TRUE(Pending(1));
    ASSERT_EQ(Call(device, CTL_START_APP_CONTROL).status, 0u);
    EXPECT_TRUE(old.get());
    EXPECT_EQ(driver.Requests().PendingCount(), 0u);
    // The rebuilt queue works normally afterwards.
    auto fresh = AskFrom(32);
    ASSERT_TRUE(Pending(1));
    Answer(Read().Slot, kVerdictDeny);
    EXPECT_FALSE(fresh.get());
}

// A program of this test: `command` run by /bin/sh with a pipe as its input.
class Child {
public:
    explicit Child(const char* command) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        input_ = fds[1];
    }
    ~Child() {
        End();
        if (input_ >= 0) ::close(input_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t pid() const { return pid_ > 0 ? std::uint32_t(pid_) : 0; }
    // Ends a `read` in the command.
    void Say() { EXPECT_EQ(::write(input_, "\n", 1), 1); }
    void End() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // True once the process runs `path`.
    bool Runs(const std::filesystem::path& path) const {
        return WaitUntil([&] {
            const auto now = identity::Establish(pid());
            return now && now->path == path;
        });
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Runs `command` under process id `pid`, taken back from a process that ended;
// null when other processes of the machine took the pid first every time.
std::unique_ptr<Child> ChildAtPid(std::uint32_t pid, const char* command) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
        auto child = std::make_unique<Child>(command);
        if (child->pid() == pid) return child;
    }
    return nullptr;
}

// The program a question is about is established as it is asked, by the
// daemon's own reads of /proc, and travels with the question.
class QuestionIdentity : public RequestQueueLink {
protected:
    void SetUp() override {
        RequestQueueLink::SetUp();
        driver.Requests().SetEstablisher(identity::Establish);
    }

    std::optional<identity::ProcessIdentity> IdentityOf(std::uint32_t slot) {
        Bytes in = Le32Bytes(slot), out(identity::kIdentityRecordSize, 0xEE);
        const Result r = Call(device, CTL_READ_REQUEST_IDENTITY, in, out);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.returned, identity::kIdentityRecordSize);
        return identity::Decode(out);
    }

    const std::filesystem::path shell = std::filesystem::canonical("/bin/sh");
    const std::filesystem::path sleep = std::filesystem::canonical("/usr/bin/sleep");
    const std::filesystem::path cat = std::filesystem::canonical("/usr/bin/cat");
};

// The whole read gives in one call what the three separate reads give.
TEST_F(QuestionIdentity, AWholeReadIsTheRecordItsAddressAndItsIdentity) {
    Child child("read line");
    ASSERT_TRUE(child.Runs(shell));
    auto asked = AskFrom(child.pid());
    ASSERT_TRUE(Pending(1));
    Bytes none, whole(kRequestWholeSize, 0xEE);
    const Result r = Call(device, CTL_READ_REQUEST_WHOLE, none, whole);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.returned, kRequestWholeSize);
    AppRequest request;
    std::memcpy(&request, whole.data(), sizeof request);
    EXPECT_EQ(request.ProcessId, child.pid());
    Bytes slot = Le32Bytes(request.Slot), address(kRequestAddressSize, 0);
    ASSERT_EQ(Call(device, CTL_READ_REQUEST_ADDRESS, slot, address).returned, kRequestAddressSize);
    EXPECT_EQ(Bytes(whole.begin() + kAppRequestSize, whole.begin() + kAppRequestSize + kRequestAddressSize), address);
    EXPECT_EQ(identity::Decode(std::span<const std::uint8_t>(whole).subspan(kAppRequestSize + kRequestAddressSize)),
              IdentityOf(request.Slot));
    EXPECT_EQ(Call(device, CTL_READ_REQUEST_WHOLE, none, whole).returned, 0u) << "delivered once";
    Answer(request.Slot, kVerdictDeny);
    EXPECT_FALSE(asked.get());
}

TEST_F(QuestionIdentity, AProgramThatExecsAnotherAfterActingIsAskedAboutItself) {
    Child child("read line; exec /usr/bin/sleep 30");
    ASSERT_TRUE(child.Runs(shell));
    const auto acted = identity::Establish(child.pid());
    ASSERT_TRUE(acted);
    auto asked = AskFrom(child.pid());
    ASSERT_TRUE(Pending(1));
    child.Say();
    ASSERT_TRUE(child.Runs(sleep));

    // The socket monitor's way: the identity taken when the program acted
    // comes along with the thread, whatever the pid runs by now.
    auto carried = std::async(std::launch::async, [&, this] {
                       vxd::ScopedCaller caller(child.pid());
                       vxd::ScopedCallerIdentity program(*acted);
                       return driver.Requests().Ask(kOpUdpSend, vxd::ProcessHandleFromPid(child.pid()), 0x0100007F, 53);
                   }).share();
    asks.push_back(carried);
    ASSERT_TRUE(Pending(2));
    std::uint32_t answered = 0;
    for (int i = 0; i < 2; ++i) {
        const AppRequest r = Read();
        answered = r.Slot;
        EXPECT_EQ(r.ProcessId, child.pid());
        EXPECT_EQ(IdentityOf(r.Slot), acted) << "request " << i;
        Answer(r.Slot, kVerdictDeny);
    }
    EXPECT_FALSE(asked.get());
    EXPECT_FALSE(carried.get());
    // Once answered the slot tells nothing more.
    ASSERT_TRUE(Pending(0));
    Bytes in = Le32Bytes(answered), out(identity::kIdentityRecordSize, 0);
    EXPECT_EQ(Call(device, CTL_READ_REQUEST_IDENTITY, in, out).returned, 0u);
}

TEST_F(QuestionIdentity, AQuestionWhoseProgramCannotBeEstablishedIsRefusedUnasked) {
    Child gone("exec /usr/bin/sleep 30");
    ASSERT_TRUE(gone.Runs(sleep));
    const std::uint32_t goneId = gone.pid();
    gone.End();
    identity::ProcessIdentity notText{.pid = goneId, .path = "/usr/bin/\xFF"};
    identity::ProcessIdentity tooLong{.pid = goneId, .path = "/" + std::string(identity::kIdentityPathField, 'a')};
    struct Case {
        const char* what;
        const identity::ProcessIdentity* carried;
    } cases[] = {{"process gone", nullptr}, {"path not UTF-8", &notText}, {"path too long", &tooLong}};
    for (const Case& c : cases) {
        vxd::ScopedCaller caller(goneId);
        std::optional<vxd::ScopedCallerIdentity> program;
        if (c.carried) program.emplace(*c.carried);
        EXPECT_FALSE(driver.Requests().Ask(kOpTcpConnect, vxd::ProcessHandleFromPid(goneId), 0x0100007F, 80)) << c.what;
        EXPECT_EQ(driver.Requests().PendingCount(), 0u) << c.what;
    }
    EXPECT_EQ(driver.Requests().Unestablished(), std::size(cases));
    EXPECT_EQ(win32::WaitForSingleObject(requestEvent, 0), win32::WAIT_TIMEOUT);

    // A live program is asked about as ever.
    Child live("exec /usr/bin/sleep 30");
    ASSERT_TRUE(live.Runs(sleep));
    auto asked = AskFrom(live.pid());
    ASSERT_TRUE(Pending(1));
    const AppRequest r = Read();
    EXPECT_EQ(IdentityOf(r.Slot), identity::Establish(live.pid()));
    Answer(r.Slot, kVerdictAllow);
    EXPECT_TRUE(asked.get());
}

TEST_F(QuestionIdentity, AReusedPidDoesNotTakeOverTheEarlierQuestion) {
    auto first = std::make_unique<Child>("exec /usr/bin/sleep 30");
    ASSERT_TRUE(first->Runs(sleep));
    const std::uint32_t pid = first->pid();
    const auto acted = identity::Establish(pid);
    ASSERT_TRUE(acted);
    auto earlier = AskFrom(pid);
    ASSERT_TRUE(Pending(1));
    first.reset();
    // A later clock tick, so the start times differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto second = ChildAtPid(pid, "exec /usr/bin/cat");
    if (!second) GTEST_SKIP() << "pid " << pid << " was taken by other processes";
    ASSERT_TRUE(second->Runs(cat));
    const auto now = identity::Establish(pid);
    ASSERT_TRUE(now);

    const AppRequest r = Read();
    const auto told = IdentityOf(r.Slot);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, *acted);
    EXPECT_NE(told->startTime, now->startTime);
    // The new holder of the pid is asked about as itself.
    auto later = AskFrom(pid);
    ASSERT_TRUE(Pending(2));
    const AppRequest r2 = Read();
    EXPECT_EQ(IdentityOf(r2.Slot), now);
    Answer(r.Slot, kVerdictDeny);
    Answer(r2.Slot, kVerdictAllow);
    EXPECT_FALSE(earlier.get());
    EXPECT_TRUE(later.get());
}

}  // namespace
