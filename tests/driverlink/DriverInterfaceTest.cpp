#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "driver/shared/ControlCodes.h"
#include "driverlink/DriverInterface.h"
#include "tests/driverlink/DriverTestSupport.h"
#include "tests/driverlink/InProcessDevice.h"

namespace {

namespace fs = std::filesystem;
using pavise::TDriverInterface;
using std::vector;
using namespace drivertest;

class DriverInterfaceTest : public ::testing::Test {
protected:
    testdevice::InProcessDevice device;
    TimerProbe probe;
};

TEST_F(DriverInterfaceTest, OpensReadsTheVersionAndStartsTheTimer) {
    TDriverInterface di(probe.Factory());
    EXPECT_TRUE(di.DeviceOpened);
    EXPECT_EQ(di.DriverVersion, waldr::kInterfaceVersion);
    EXPECT_EQ(di.DriverVersionText, "02000406");
    ASSERT_NE(probe.timer, nullptr);
    EXPECT_TRUE(probe.timer->Enabled());
    EXPECT_EQ(probe.timer->Interval(), 500u);
    EXPECT_EQ(device.Codes(), vector<std::uint32_t>{waldr::CTL_GET_VERSION});
    EXPECT_STREQ(di.DeviceName(), "\\\\.\\WALDR");
}

TEST_F(DriverInterfaceTest, AnotherVersionIsReportedWithBothValues) {
    device.AnswerVersion(waldr::kInterfaceVersion - 1);
    TDriverInterface di(probe.Factory());
    EXPECT_EQ(di.DriverVersion, 0x02000405u);
    EXPECT_EQ(di.DriverVersionText, "02000405");
    const std::string text = pavise::VersionMismatchText(di.DriverVersion);
    EXPECT_NE(text.find("当前版本：2000405 , 要求版本 2000406"), std::string::npos) << text;
}

TEST_F(DriverInterfaceTest, WithoutDeviceNothingIsSentAndNoTimerRuns) {
    device.Stop();
    TDriverInterface di(probe.Factory());
    EXPECT_FALSE(di.DeviceOpened);
    EXPECT_EQ(probe.timer, nullptr);
    EXPECT_NE(di.LastError, 0u);
    EXPECT_EQ(di.DriverVersion, 0xFFFFFFFFu);
    const auto records = Records(1001);
    EXPECT_EQ(di.LoadFilterTable(records.data(), 1001), 0xFFFFFFu);  // the count is checked first
    EXPECT_NE(di.LoadFilterTable(records.data(), 3), 0u);
    EXPECT_NE(di.SetAppControl(true), 0u);
    EXPECT_FALSE(di.AppControlOn);
    EXPECT_NE(di.ReadPacketLog(), 0u);
    EXPECT_TRUE(device.Codes().empty());
}

// The filter is never switched off around a load: the daemon replaces the
// table in one step, and the filter is switched on only where it was off.
TEST_F(DriverInterfaceTest, FilterTablesUpToAThousandRecordsAreLoadedAndSwitchedOn) {
    TDriverInterface di(probe.Factory());
    struct Case {
        bool switchOffFirst;
        std::uint32_t count, result;
        std::size_t loaded;
        vector<std::uint32_t> codes;
    } cases[] = {
        {false, 1000, 0, 1000, {waldr::CTL_LOAD_FILTERS, waldr::CTL_FILTER_ON}},
        {false, 1001, 0xFFFFFF, 1000, {}},  // the previous table and switch stay
        {false, 0, 0, 0, {waldr::CTL_LOAD_FILTERS}},
        {false, 7, 0, 7, {waldr::CTL_LOAD_FILTERS}},
        {true, 5, 0, 5, {waldr::CTL_LOAD_FILTERS, waldr::CTL_FILTER_ON}},
    };
    for (const auto& c : cases) {
        const auto records = Records(c.count);
        if (c.switchOffFirst) {
            EXPECT_EQ(di.SetPacketFilter(false), 0u);
        }
        device.ClearCodes();
        EXPECT_EQ(di.LoadFilterTable(records.data(), c.count), c.result) << c.count;
        EXPECT_EQ(device.Codes(), c.codes) << c.count;
        std::lock_guard lock(device.driver().FilterLock());
        EXPECT_EQ(device.driver().Filter().Count(), c.loaded) << c.count;
        EXPECT_TRUE(device.driver().Filter().Enabled()) << c.count;
    }
}

TEST_F(DriverInterfaceTest, AppControlLeavesTheFilterAloneAndDrivesTheTimer) {
    TDriverInterface di(probe.Factory());
    const auto records = Records(3);
    ASSERT_EQ(di.LoadFilterTable(records.data(), 3), 0u);
    device.ClearCodes();
    EXPECT_EQ(di.SetAppControl(true), 0u);
    // Who holds control is asked first; the loaded table stays enforced.
    EXPECT_EQ(device.Codes(), (vector<std::uint32_t>{waldr::CTL_QUERY_APP_CONTROL, waldr::CTL_START_APP_CONTROL}));
    {
        std::lock_guard lock(device.driver().FilterLock());
        EXPECT_TRUE(device.driver().Filter().Enabled());
    }
    EXPECT_TRUE(di.AppControlOn);
    EXPECT_TRUE(device.driver().AppControlOn());
    EXPECT_TRUE(probe.timer->Enabled());

    device.ClearCodes();
    EXPECT_EQ(di.SetAppControl(false), 0u);
    EXPECT_EQ(device.Codes(), vector<std::uint32_t>{waldr::CTL_STOP_APP_CONTROL});
    EXPECT_FALSE(di.AppControlOn);
    EXPECT_FALSE(device.driver().AppControlOn());
    EXPECT_FALSE(probe.timer->Enabled());
}

// A level change hands its table over and returns: the table loads on a
// thread of its own, tables load in the order queued (one still waiting is
// replaced by a newer one), and a filter switch asked for afterwards reaches
// the daemon after them.
TEST_F(DriverInterfaceTest, QueuedTablesLoadOnTheirOwnThreadInOrderAndASwitchComesAfterThem) {
    TDriverInterface di(probe.Factory());
    std::mutex seen;
    vector<std::uint32_t> results;
    std::thread::id loader;
    di.OnFilterTableLoaded = [&](std::uint32_t result) {
        std::lock_guard lock(seen);
        results.push_back(result);
        loader = std::this_thread::get_id();
    };
    device.ClearCodes();
    for (std::size_t count : {5, 9, 7}) di.QueueFilterTable(Records(count));
    EXPECT_EQ(di.SetPacketFilter(false), 0u);
    {
        std::lock_guard lock(seen);
        // Tables waiting behind a load were replaced: at least the last one loaded.
        ASSERT_FALSE(results.empty());
        EXPECT_LE(results.size(), 3u);
        EXPECT_EQ(results, vector<std::uint32_t>(results.size(), 0u));
        EXPECT_NE(loader, std::this_thread::get_id());
    }
    const vector<std::uint32_t> codes = device.Codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), waldr::CTL_LOAD_FILTERS);
    EXPECT_EQ(codes.back(), waldr::CTL_FILTER_OFF);
    std::lock_guard lock(device.driver().FilterLock());
    EXPECT_EQ(device.driver().Filter().Count(), 7u);
    EXPECT_FALSE(device.driver().Filter().Enabled());
}

waldr::TrafficCounters Counters(std::uint32_t tcpSent, std::uint32_t tcpReceived, std::uint32_t udpSent,
                                std::uint32_t udpReceived) {
    waldr::TrafficCounters c{};
    c.TcpSent = tcpSent;
    c.TcpReceived = tcpReceived;
    c.UdpSent = udpSent;
    c.UdpReceived = udpReceived;
    return c;
}

TEST(TrafficRates, DeltasWrapAndRatesDoNot) {
    struct Case {
        waldr::TrafficCounters previous, current;
        std::uint32_t interval, send, receive;
    } cases[] = {
        {Counters(1000, 0, 500, 0), Counters(2000, 0, 1500, 0), 500, 4000, 0},
        {Counters(0, 100, 0, 100), Counters(0, 600, 0, 100), 500, 0, 1000},
        {Counters(0xFFFFFF00, 0, 0, 0), Counters(0x100, 0, 0, 0), 500, 1024, 0},    // the counter wrapped
        {Counters(0, 0, 0, 0), Counters(10'000'000, 0, 0, 0), 500, 20'000'000, 0},  // faster than 8 MB/s
        {Counters(5, 5, 5, 5), Counters(5, 5, 5, 5), 500, 0, 0},
        {Counters(0, 0, 0, 0), Counters(1000, 0, 0, 0), 1000, 1000, 0},
    };
    for (const auto& c : cases) {
        const auto rates = pavise::TrafficRates(c.current, c.previous, c.interval);
        EXPECT_EQ(rates.Send, c.send);
        EXPECT_EQ(rates.Receive, c.receive);
    }
}

TEST_F(DriverInterfaceTest, RatesComeFromTheDriversCounters) {
    device.SetCounters(Counters(1000, 40, 500, 10));
    TDriverInterface di(probe.Factory());
    di.UpdateRates();
    device.SetCounters(Counters(2000, 240, 1500, 60));
    di.UpdateRates();
    EXPECT_EQ(di.SendRate, 4000u);
    EXPECT_EQ(di.ReceiveRate, 500u);
    EXPECT_EQ(di.PreviousCounters.TcpSent.get(), 2000u);
}

TEST_F(DriverInterfaceTest, TickHandsOverTheLogEvenWhenEmpty) {
    TDriverInterface di(probe.Factory());
    int calls = 0;
    std::uint32_t lastCount = 99;
    probe.timer->Fire();  // no log sink yet: only the rates
    EXPECT_EQ(device.Codes().back(), waldr::CTL_READ_COUNTERS);
    di.OnPacketLog = [&](const std::uint8_t*, const waldr::PacketAddresses*, std::uint32_t count) {
        ++calls;
        lastCount = count;
    };
    device.ClearCodes();
    EXPECT_TRUE(probe.timer->Fire());
    EXPECT_EQ(device.Codes(), (vector<std::uint32_t>{waldr::CTL_READ_COUNTERS, waldr::CTL_READ_LOG_ADDRESSED}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastCount, 0u);
}

// The ticks are what reopen a daemon that went away: they go on however long
// it stays away, and the first one after it is back reopens it.
TEST_F(DriverInterfaceTest, TicksKeepTryingWhileTheDeviceIsGoneAndReopenItOnceBack) {
    TDriverInterface di(probe.Factory());
    int calls = 0, reopened = 0;
    di.OnPacketLog = [&](const std::uint8_t*, const waldr::PacketAddresses*, std::uint32_t) { ++calls; };
    di.OnDeviceReopened = [&](win32::HANDLE) { ++reopened; };
    const auto records = Records(3);
    ASSERT_EQ(di.LoadFilterTable(records.data(), 3), 0u);
    device.Stop();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe.timer->Fire());
    EXPECT_TRUE(probe.timer->Enabled());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(reopened, 0);

    ASSERT_TRUE(device.Start());
    EXPECT_TRUE(probe.timer->Fire());
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(calls, 1);
    // The daemon came back with its filter off: the next load switches it on.
    EXPECT_FALSE(di.PacketFilterOn);
    device.ClearCodes();
    ASSERT_EQ(di.LoadFilterTable(records.data(), 3), 0u);
    EXPECT_EQ(device.Codes(), (vector<std::uint32_t>{waldr::CTL_LOAD_FILTERS, waldr::CTL_FILTER_ON}));
}

// A handle's value may come back for a later open, so the reopening shows as
// the broken handle being closed first and a fresh one answering afterwards.
TEST_F(DriverInterfaceTest, BrokenConnectionIsReopenedAndReported) {
    TDriverInterface di(probe.Factory());
    const win32::HANDLE first = di.DeviceHandle;
    ASSERT_NE(first, win32::INVALID_HANDLE_VALUE);
    int reports = 0;
    win32::HANDLE reported = nullptr;
    di.OnDeviceReopened = [&](win32::HANDLE h) {
        ++reports;
        reported = h;
    };
    device.Stop();
    ASSERT_TRUE(device.Start());
    EXPECT_NE(di.ReadCounters(), 0u);  // the old connection is gone
    EXPECT_EQ(di.DeviceHandle, win32::INVALID_HANDLE_VALUE);
    std::uint32_t version = 0;
    win32::DWORD returned = 0;
    EXPECT_FALSE(win32::DeviceIoControl(first, waldr::CTL_GET_VERSION, &version, 4, &version, 4, &returned, nullptr));
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_HANDLE);  // closed, not left dangling
    EXPECT_EQ(reports, 0);

    device.ClearCodes();
    EXPECT_EQ(di.ReadCounters(), 0u);
    EXPECT_EQ(device.Codes(), vector<std::uint32_t>{waldr::CTL_READ_COUNTERS});
    ASSERT_NE(di.DeviceHandle, win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported, di.DeviceHandle);
    // The reported handle is one a listener can use on its own.
    ASSERT_TRUE(win32::DeviceIoControl(reported, waldr::CTL_GET_VERSION, &version, 4, &version, 4, &returned, nullptr));
    EXPECT_EQ(version, waldr::kInterfaceVersion);
    EXPECT_EQ(di.ReadCounters(), 0u);
    EXPECT_EQ(reports, 1);  // a working connection is not reopened again
}

// Rows come with their full remote address, which is kept beside them.
TEST_F(DriverInterfaceTest, ConnectionTableIsReadWhole) {
    device.driver().Hooks().readConnections = [](std::uint8_t* out, std::uint32_t size, bool addressed) {
        const std::uint32_t stride = addressed ? waldr::kConnectionAddressedRecordSize : waldr::kConnectionRecordSize;
        if (size < 2 * stride) return 0u;
        for (std::uint32_t row = 0; row < 2; ++row) {
            std::memset(out + row * stride, 0x11 * (row + 1), waldr::kConnectionRecordSize);
            if (addressed) std::memset(out + row * stride + waldr::kConnectionRecordSize, 0xA0 + row, 16);
        }
        return 2 * stride;
    };
    TDriverInterface di(probe.Factory());
    di.ConnectionBuffer[500] = 0x77;
    EXPECT_EQ(di.ReadConnectionTable(), 0u);
    EXPECT_EQ(di.ConnectionCount, 2u);
    EXPECT_EQ(di.ConnectionBuffer[0], 0x11);
    EXPECT_EQ(di.ConnectionBuffer[waldr::kConnectionRecordSize], 0x22);
    EXPECT_EQ(di.ConnectionBuffer[500], 0);  // cleared before the read
    ASSERT_EQ(di.ConnectionAddresses.size(), 2u);
    EXPECT_EQ(di.ConnectionAddresses[0][15], 0xA0);
    EXPECT_EQ(di.ConnectionAddresses[1][0], 0xA1);
}

TEST_F(DriverInterfaceTest, NineXFamilyOpensTheVxdName) {
    ScopedEnv os("PAVISE_OS_VERSION", "9x:4.10");
    TDriverInterface di(probe.Factory());
    EXPECT_TRUE(di.IsWin9x());
    EXPECT_STREQ(di.DeviceName(), "\\\\.\\WALDR.VXD");
    EXPECT_TRUE(di.DeviceOpened);
    EXPECT_EQ(di.DriverVersion, waldr::kInterfaceVersion);
}

TEST_F(DriverInterfaceTest, ServiceControlOpensTheDeviceWhenAsked) {
    std::string tmpl = (fs::temp_directory_path() / "pavise-svc-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    pavise::ServiceControlSettings settings;
    settings.SystemdRunFolder = dir / "no-systemd";
    settings.ProgramFolder = dir;  // no daemon binary: the start fails, quietly
    settings.PidFolder = dir;
    {
        pavise::ServiceControl sc(settings);
        sc.OpenDevice = true;
        EXPECT_EQ(sc.ConfigureAndStart("WALDR", 0x40000080, "", "WALDR"), 0u);
        EXPECT_EQ(sc.DevicePath, "\\\\.\\WALDR");
        ASSERT_NE(sc.DeviceHandle, win32::INVALID_HANDLE_VALUE);
        std::uint32_t version = 0;
        win32::DWORD returned = 0;
        EXPECT_TRUE(win32::DeviceIoControl(sc.DeviceHandle, waldr::CTL_GET_VERSION, &version, 4, &version, 4, &returned,
                                           nullptr));
        EXPECT_EQ(version, waldr::kInterfaceVersion);
    }
    fs::remove_all(dir);
}

}  // namespace
