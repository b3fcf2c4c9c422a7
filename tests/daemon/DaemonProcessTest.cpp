// The real waldr binary: control codes over its socket, the command-line tool,
// hostile clients and a clean stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <random>

#include "DaemonProcess.h"
#include "driver/shared/ControlCodes.h"
#include "driver/shared/DriverRecords.h"
#include "platform/DeviceFrame.h"

using namespace devicetest;
using namespace waldr;

namespace {

// Connects without the win32 layer, so a test can send bytes that form no valid frame. Returns -1
// with the socket already closed when the connect fails; otherwise the caller owns the descriptor
// and must close it.
int ConnectRaw(const std::string& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Counts the links in /proc/<pid>/fd that point to an eventfd. The error_code overload matters: a
// descriptor closed between the listing and the read gives an empty path and is not counted, where
// the other overload would throw.
std::size_t EventFdsOf(pid_t pid) {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:[eventfd]") ++n;
    }
    return n;
}

// Reads to end of file before pclose, so a command with much output cannot block on a full pipe.
// popen captures standard output alone; a caller that wants the error text adds 2>&1 itself. The
// exit code is -1 when a signal ended the command.
std::pair<int, std::string> RunCommand(const std::string& command) {
    std::string output;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// One variable serves as input and output of the call. A result of 0 means the call failed, so a
// caller can test for a dead handle without a separate flag.
std::uint32_t VersionOf(win32::HANDLE h) {
    std::uint32_t v = 0xFFFFFFFF;
    return win32::DeviceIoControl(h, CTL_GET_VERSION, &v, 4, &v, 4, nullptr, nullptr) ? v : 0;
}

class Daemon : public ::testing::Test {
protected:
    // The member daemon is built before SetUp, once per test, and its constructor points
    // WALDR_DEVICE at its own socket, which is how a plain OpenDevice() finds it. A failed
    // assertion here skips the test body, and the log then tells why the start failed.
    void SetUp() override { ASSERT_TRUE(daemon.ready) << daemon.Log(); }
    DaemonProcess daemon;
};

TEST_F(Daemon, AnswersTheControlCodes) {
    win32::HANDLE h = OpenDevice("\\\\.\\WALDR.VXD");
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(VersionOf(h), kInterfaceVersion);

    // This code succeeds without touching either buffer: the two output bytes must come back as 5
    // and 6, not zeroed.
    Bytes in = {1, 2, 3, 4}, out = {5, 6};
    EXPECT_EQ(Call(h, 0x7106FFFC, in, out).status, 0u);
    EXPECT_EQ(in, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(out, (Bytes{5, 6}));

    ASSERT_EQ(Call(h, CTL_START_APP_CONTROL).status, 0u);
    // Control is started first because reading a request is refused to a handle that does not hold
    // it. A buffer of 27 bytes is one short of the 28 needed and is an error; with 28 and no
    // question waiting, the call succeeds and returns 0 bytes.
    Bytes none, small(27), enough(28);
    EXPECT_EQ(Call(h, CTL_READ_REQUEST, none, small).status, STATUS_INVALID_PARAMETER);
    const Result r = Call(h, CTL_READ_REQUEST, none, enough);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.returned, 0u);
    win32::CloseHandle(h);
}

TEST_F(Daemon, AReplacedEventIsClosedInTheDaemon) {
    win32::HANDLE h = OpenDevice();
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    win32::HANDLE events[3];
    for (auto& e : events) e = win32::CreateEventA(nullptr, 1, 0, nullptr);
    auto set = [&](std::uint32_t code, win32::HANDLE e) {
        Bytes in = Le32Bytes(win32::OpenVxDHandle(e)), out;
        return Call(h, code, in, out).status;
    };
    ASSERT_EQ(Call(h, CTL_START_APP_CONTROL).status, 0u);
    // The daemon may hold eventfds of its own, so the checks below compare with this count and not
    // with zero.
    const std::size_t own = EventFdsOf(daemon.pid);
    ASSERT_EQ(set(CTL_SET_REQUEST_EVENT, events[0]), 0u);
    EXPECT_EQ(EventFdsOf(daemon.pid), own + 1);
    ASSERT_EQ(set(CTL_SET_ANSWER_EVENT, events[2]), 0u);
    ASSERT_EQ(set(CTL_SET_REQUEST_EVENT, events[1]), 0u);
    // Two remain: events[1] for requests and events[2] for answers. If the replaced events[0]
    // leaked, the count would be own + 3.
    EXPECT_EQ(EventFdsOf(daemon.pid), own + 2) << "the first request event is closed, the answer event kept";
    // Stopping application control sets the answer event the daemon holds.
    ASSERT_EQ(Call(h, CTL_STOP_APP_CONTROL).status, 0u);
    EXPECT_EQ(win32::WaitForSingleObject(events[2], 2000), win32::WAIT_OBJECT_0);
    for (auto e : events) win32::CloseHandle(e);
    win32::CloseHandle(h);
}

TEST_F(Daemon, PavisectlPrintsOneCall) {
    const std::string tool = std::string(PAVISE_PROGRAM_DIR "/pavisectl device --device ") + daemon.socket + " ";
    // Expected text is compared byte for byte. In the second case 27 bytes are also too few, yet
    // the status is access denied: ownership is checked before size. In the third, --in-size 3
    // pads 0102 with a zero byte to 010200.
    struct Case {
        std::string args;
        int exit;
        std::string output;
    } cases[] = {
        {"CTL_GET_VERSION --in ffffffff", 0, "status=0x00000000\nreturned=0\nin=06040002\nout=\n"},
        // The questions belong to the handle that holds per-program control, which this one does not.
        {"0x7106C810 --out 27", 1,
         "status=0xC0000022\nreturned=0\nin=\nout=000000000000000000000000000000000000000000000000000000\n"},
        {"0x12345678 --in 0102 --in-size 3 --out 1", 0, "status=0x00000000\nreturned=0\nin=010200\nout=00\n"},
        {"read-counters", 0, "tcp_sent=0\ntcp_received=0\nudp_sent=0\nudp_received=0\n"},
        {"read-log", 0, "records=0\n"},
        {"read-connections", 0, "records=0\n"},
        {"filter on", 0, ""},
    };
    for (const Case& c : cases) {
        const auto [exit, output] = RunCommand(tool + c.args);
        EXPECT_EQ(exit, c.exit) << c.args;
        EXPECT_EQ(output, c.output) << c.args;
    }
    const std::string table = (daemon.dir.path / "table.bin").string();
    // The temporary stream closes at the end of this statement, so all three zeroed records are on
    // disk before the tool opens the file.
    std::ofstream(table, std::ios::binary) << std::string(3 * kFilterRecordSize, '\0');
    EXPECT_EQ(RunCommand(tool + "load-filters " + table).second, "loaded=3\n");
}

TEST_F(Daemon, HostileClientsDoNotStopOthers) {
    // One client stalls in the middle of a frame and keeps its connection.
    const int staller = ConnectRaw(daemon.socket);
    ASSERT_GE(staller, 0);
    // The first four bytes are the length, 200 in little-endian order, and three bytes follow, so
    // this frame never completes.
    const Bytes partial = {200, 0, 0, 0, 1, 2, 3};
    ASSERT_TRUE(devlink::SendAll(staller, partial.data(), partial.size()));

    // The fixed seed repeats the same junk on each run, which keeps a failure reproducible.
    std::mt19937 rng(99);
    for (int i = 0; i < 20; ++i) {
        const int s = ConnectRaw(daemon.socket);
        ASSERT_GE(s, 0);
        Bytes junk(rng() % 2000);
        for (auto& b : junk) b = std::uint8_t(rng());
        if (i % 3 == 0) devlink::WriteLe32(junk.data(), 0xFFFFFF00u);  // oversized length
        // The result is ignored because the daemon may hang up in the middle of the junk. Junk
        // under four bytes is not sent, so that client just connects and leaves.
        if (junk.size() >= 4) devlink::SendAll(s, junk.data(), junk.size());
        ::close(s);
    }
    // The stalled client is still connected here; a daemon that served one connection at a time
    // would not answer this handle.
    win32::HANDLE h = OpenDevice();
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(VersionOf(h), kInterfaceVersion);
    win32::CloseHandle(h);
    ::close(staller);
    EXPECT_FALSE(daemon.Exited());
}

TEST_F(Daemon, SigtermUnloadsAndRemovesTheSocket) {
    win32::HANDLE h = OpenDevice();
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    // Stop() gives -1 when SIGTERM was not enough and the process had to be killed, so 0 proves an
    // orderly exit. The handle opened above stays open across it on purpose.
    EXPECT_EQ(daemon.Stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(daemon.socket));
    EXPECT_NE(daemon.Log().find("stopping"), std::string::npos);
    EXPECT_EQ(VersionOf(h), 0u) << "the handle is gone with the daemon";
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_GEN_FAILURE);
    win32::CloseHandle(h);
}

TEST_F(Daemon, ASecondDaemonDoesNotTakeTheSocketOfALiveOne) {
    // RunCommand returns once the second daemon has exited, so this one must give up by itself
    // even with --foreground. Its message goes to standard error, hence the redirection.
    const std::string command =
        std::string(PAVISE_PROGRAM_DIR "/waldr --foreground --config /dev/null --device ") + daemon.socket + " 2>&1";
    const auto [exit, output] = RunCommand(command);
    EXPECT_EQ(exit, 1);
    EXPECT_NE(output.find("another daemon serves"), std::string::npos) << output;
    // The first daemon must still be reachable at the same path after the attempt.
    win32::HANDLE h = OpenDevice();
    EXPECT_NE(h, win32::INVALID_HANDLE_VALUE);
    win32::CloseHandle(h);
}

}  // namespace
