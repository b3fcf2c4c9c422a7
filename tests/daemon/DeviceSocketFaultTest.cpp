// The device socket when things go wrong on the daemon's side: no descriptor
// left to accept with, and a call that throws.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <memory>
#include <stdexcept>

#include "DeviceTestSupport.h"
#include "driver/Driver.h"
#include "platform/vxd/DeviceSocket.h"

using namespace devicetest;
using namespace waldr;

namespace {

// CPU time every thread of this process has used so far.
std::chrono::microseconds ProcessCpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

class DeviceSocketFault : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("WALDR_DEVICE", (dir.path / "WALDR").c_str(), 1);
        vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_INIT);
        // The driver behind a procedure that fails the way a broken part would.
        failing = {"WALDR   ", 1, 0, 0x0400, 0, 0x54000000, [this](std::uint32_t m, vxd::DIOCParams* p) {
                       if (m == vxd::W32_DEVICEIOCONTROL && p && p->dwIoControlCode == kThrowingCode)
                           throw std::runtime_error("a part of the driver failed");
                       return driver.ControlProcedure(m, p);
                   }};
        socket = std::make_unique<vxd::DeviceSocket>(
            failing, vxd::DeviceSocketOptions{(dir.path / "WALDR").string(), PrimaryGroupName(), {}});
        std::string error;
        ASSERT_TRUE(socket->Start(error)) << error;
    }

    void TearDown() override {
        socket->Stop();
        vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_EXIT);
    }

    static constexpr std::uint32_t kThrowingCode = 0x7106FFFC;
    TempDir dir;
    Driver driver;
    vxd::DeviceDescriptor failing;
    std::unique_ptr<vxd::DeviceSocket> socket;
};

// The connection whose call threw ends as a broken one does: its close still
// reaches the driver (control it held ends), and the daemon serves on.
TEST_F(DeviceSocketFault, AThrowingCallEndsOnlyItsConnection) {
    win32::HANDLE answerer = OpenDevice();
    ASSERT_NE(answerer, win32::INVALID_HANDLE_VALUE);
    ASSERT_EQ(Call(answerer, CTL_START_APP_CONTROL).status, 0u);
    EXPECT_NE(Call(answerer, kThrowingCode).status, 0u);
    EXPECT_TRUE(WaitUntil([&] { return !driver.AppControlOn(); })) << "the close did not reach the driver";
    win32::CloseHandle(answerer);

    win32::HANDLE next = OpenDevice();
    ASSERT_NE(next, win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(Call(next, CTL_START_APP_CONTROL).status, 0u);
    win32::CloseHandle(next);
}

// With every descriptor in use the listener stays readable; the accept loop
// waits instead of spinning, and takes the connection once one is free.
TEST_F(DeviceSocketFault, NoDescriptorLeftMakesConnectionsWaitNotSpin) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; fillers.size() < 256 && (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());  // the one the client connects with
    fillers.pop_back();

    auto opened = std::async(std::launch::async, [] { return OpenDevice(); });
    ASSERT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const auto cpuBefore = ProcessCpuTime();
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    const auto spent = ProcessCpuTime() - cpuBefore;

    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A loop that spins burns a good part of a core in that second, however busy the machine.
    EXPECT_LT(spent, std::chrono::milliseconds(50));
    win32::HANDLE h = opened.get();
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    Bytes version = Le32Bytes(0), out(4);
    EXPECT_EQ(Call(h, CTL_GET_VERSION, version, out).status, 0u);
    win32::CloseHandle(h);
}

}  // namespace
