// Who may open the device: root and members of the configured group. Needs root
// to become a throw-away user in a child process.
#include <grp.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "DaemonProcess.h"
#include "driver/shared/ControlCodes.h"
#include "platform/DeviceFrame.h"

using namespace devicetest;

namespace {

constexpr uid_t kThrowAwayUid = 54321;
constexpr gid_t kThrowAwayGid = 54321;

bool BecomeThrowAwayUser(std::vector<gid_t> groups, uid_t uid = kThrowAwayUid) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(kThrowAwayGid) == 0 && ::setuid(uid) == 0;
}

// Opens the device as the throw-away user with the given supplementary groups;
// returns 0 when opened, else the error.
int OpenAs(std::vector<gid_t> groups, uid_t uid = kThrowAwayUid) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!BecomeThrowAwayUser(groups, uid)) ::_exit(100);
        win32::HANDLE h = OpenDevice();
        ::_exit(h == win32::INVALID_HANDLE_VALUE ? int(win32::GetLastError()) : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeviceAccess, OnlyRootAndTheGroupMayOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const group* g = ::getgrgid(0);
    ASSERT_NE(g, nullptr);
    DaemonProcess daemon(g->gr_name);
    ASSERT_TRUE(daemon.ready) << daemon.Log();
    ::chmod(daemon.dir.path.c_str(), 0755);

    EXPECT_EQ(OpenAs({}), int(win32::ERROR_ACCESS_DENIED));
    EXPECT_NE(daemon.Log().find("refused device open by uid 54321"), std::string::npos) << daemon.Log();
    EXPECT_EQ(OpenAs({0}), 0) << "a member of the group is admitted";
    EXPECT_EQ(OpenAs({1, 2}), int(win32::ERROR_ACCESS_DENIED));
}

// A child of the test doing `work` as the throw-away user; it reports one
// number through a pipe and then waits to be killed.
class ThrowAwayChild {
public:
    ThrowAwayChild(std::vector<gid_t> groups, uid_t uid, const std::function<int()>& work) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int report = BecomeThrowAwayUser(groups, uid) ? work() : -100;
            if (::write(fds[1], &report, sizeof report) != sizeof report) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        pipe_ = fds[0];
    }
    ~ThrowAwayChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pipe_ >= 0) ::close(pipe_);
    }
    // The child's report, or -1 when none came in time.
    int Report() {
        pollfd p{pipe_, POLLIN, 0};
        int value = -1;
        if (::poll(&p, 1, 10000) != 1 || ::read(pipe_, &value, sizeof value) != sizeof value) return -1;
        return value;
    }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
};

// Another user able to write the device folder, or a folder above it, could
// put a socket of their own where clients look for the daemon.
TEST(DeviceAccess, TheDaemonRefusesAFolderAnotherUserCouldWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        uid_t parentOwner;
    } cases[] = {
        {"owned by a user", kThrowAwayUid, 0755, 0},
        {"writable by everyone", 0, 0777, 0},
        {"writable by its group", 0, 0775, 0},
        {"inside a user's folder", 0, 0755, kThrowAwayUid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        const auto folder = base.path / "run";
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chown(base.path.c_str(), c.parentOwner, 0), 0);
        ASSERT_EQ(::chmod(base.path.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        DaemonProcess daemon("root", (folder / "WALDR").string());
        EXPECT_FALSE(daemon.ready);
        EXPECT_TRUE(WaitUntil([&] { return daemon.Exited(); }));
        EXPECT_NE(daemon.exitStatus, 0);
        EXPECT_NE(daemon.Log().find("refusing the folder"), std::string::npos) << daemon.Log();
        EXPECT_FALSE(std::filesystem::exists(folder / "WALDR"));
    }
}

// An impostor listening where the device should be: a client running as root
// does not talk to it.
TEST(DeviceAccess, ClientsRefuseADeviceSocketNotServedByRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    ASSERT_EQ(::chown(dir.path.c_str(), kThrowAwayUid, kThrowAwayGid), 0);
    const std::string path = (dir.path / "WALDR").string();
    ThrowAwayChild impostor({}, kThrowAwayUid, [&] {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 4) != 0) return 1;
        return 0;
    });
    ASSERT_EQ(impostor.Report(), 0);
    ::setenv("WALDR_DEVICE", path.c_str(), 1);
    EXPECT_EQ(OpenDevice(), win32::INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_DEVICE_NOT_ROOT);

    const std::string command =
        std::string(PAVISE_PROGRAM_DIR) + "/pavisectl device --device " + path + " read-counters 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
    EXPECT_NE(::pclose(out), 0);
    EXPECT_NE(std::string(text, n).find("does not run as root"), std::string::npos) << text;
}

TEST(DeviceAccess, OneUserCannotTakeEveryHandle) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    DaemonProcess daemon("root");
    ASSERT_TRUE(daemon.ready) << daemon.Log();
    ::chmod(daemon.dir.path.c_str(), 0755);
    ThrowAwayChild greedy({0}, kThrowAwayUid, [] {
        int opened = 0;
        while (opened < 64 && OpenDevice() != win32::INVALID_HANDLE_VALUE) ++opened;
        return opened;
    });
    const int held = greedy.Report();
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 64);
    EXPECT_EQ(OpenAs({0}, kThrowAwayUid + 1), 0) << "another member still gets a handle";
    win32::HANDLE root = OpenDevice();
    EXPECT_NE(root, win32::INVALID_HANDLE_VALUE) << "and root does";
    win32::CloseHandle(root);
}

// Every code called from a handle that does not hold per-program control
// while another does: the questions, answers, events and process id are the
// controller's alone; control, the table and the switch only root may change
// besides it; reading stays open to the group.
struct CodeCase {
    const char* name;
    std::uint32_t code;
    std::size_t in, out;
    std::uint32_t member, root;  // the status for a group member, for root
};

constexpr std::uint32_t kOk = waldr::STATUS_SUCCESS, kDenied = waldr::STATUS_ACCESS_DENIED;
const CodeCase kCodeCases[] = {
    {"GET_VERSION", waldr::CTL_GET_VERSION, 4, 4, kOk, kOk},
    {"QUERY_APP_CONTROL", waldr::CTL_QUERY_APP_CONTROL, 0, 4, kOk, kOk},
    {"READ_LOG", waldr::CTL_READ_LOG, 0, 1700, kOk, kOk},
    {"READ_COUNTERS", waldr::CTL_READ_COUNTERS, 0, 16, kOk, kOk},
    {"READ_CONNECTIONS", waldr::CTL_READ_CONNECTIONS, 0, 56000, kOk, kOk},
    {"READ_LOG_ADDRESSED", waldr::CTL_READ_LOG_ADDRESSED, 0, 3300, kOk, kOk},
    {"READ_CONNECTIONS_ADDRESSED", waldr::CTL_READ_CONNECTIONS_ADDRESSED, 0, 72000, kOk, kOk},
    {"READ_PROCESS_IDENTITY", waldr::CTL_READ_PROCESS_IDENTITY, 4, 4132, kOk, kOk},
    {"READ_HOST_NAMES", waldr::CTL_READ_HOST_NAMES, 16, 256, kOk, kOk},
    {"START_APP_CONTROL", waldr::CTL_START_APP_CONTROL, 0, 0, waldr::STATUS_DEVICE_BUSY, waldr::STATUS_DEVICE_BUSY},
    {"SET_REQUEST_EVENT", waldr::CTL_SET_REQUEST_EVENT, 4, 0, kDenied, kDenied},
    {"SET_ANSWER_EVENT", waldr::CTL_SET_ANSWER_EVENT, 4, 0, kDenied, kDenied},
    {"SET_CLIENT_PROCESS", waldr::CTL_SET_CLIENT_PROCESS, 4, 0, kDenied, kDenied},
    {"READ_REQUEST", waldr::CTL_READ_REQUEST, 0, 28, kDenied, kDenied},
    {"READ_REQUEST_ADDRESS", waldr::CTL_READ_REQUEST_ADDRESS, 4, 16, kDenied, kDenied},
    {"READ_REQUEST_IDENTITY", waldr::CTL_READ_REQUEST_IDENTITY, 4, 4132, kDenied, kDenied},
    {"READ_REQUEST_WHOLE", waldr::CTL_READ_REQUEST_WHOLE, 0, 4176, kDenied, kDenied},
    {"ANSWER_REQUEST", waldr::CTL_ANSWER_REQUEST, 28, 0, kDenied, kDenied},
    {"ANSWER_BY_RULES", waldr::CTL_ANSWER_BY_RULES, 28, 0, kDenied, kDenied},
    {"READ_APP_TABLE", waldr::CTL_READ_APP_TABLE, 0, 65536, kOk, kOk},
    {"LOAD_APP_TABLE", waldr::CTL_LOAD_APP_TABLE, 16, 0, kDenied, waldr::STATUS_INVALID_PARAMETER},
    {"CLEAR_APP_TABLE", waldr::CTL_CLEAR_APP_TABLE, 0, 0, kDenied, kOk},
    {"LOAD_FILTERS", waldr::CTL_LOAD_FILTERS, 34, 0, kDenied, kOk},
    {"FILTER_OFF", waldr::CTL_FILTER_OFF, 0, 0, kDenied, kOk},
    {"FILTER_ON", waldr::CTL_FILTER_ON, 0, 0, kDenied, kOk},
    {"STOP_APP_CONTROL", waldr::CTL_STOP_APP_CONTROL, 0, 0, kDenied, kOk},
};

// Calls every case from `h`; the index of the first unexpected status plus
// one, or 0. The event codes carry a real event along.
int CallEveryCode(win32::HANDLE h, bool root) {
    win32::HANDLE event = win32::CreateEventA(nullptr, 1, 0, nullptr);
    int mismatch = 0;
    for (std::size_t i = 0; i < std::size(kCodeCases) && !mismatch; ++i) {
        const CodeCase& c = kCodeCases[i];
        Bytes in(c.in, 0), out(c.out, 0);
        if (c.code == waldr::CTL_SET_REQUEST_EVENT || c.code == waldr::CTL_SET_ANSWER_EVENT)
            in = Le32Bytes(win32::OpenVxDHandle(event));
        if (Call(h, c.code, in, out).status != (root ? c.root : c.member)) mismatch = int(i) + 1;
    }
    win32::CloseHandle(event);
    return mismatch;
}

std::uint32_t Holder(win32::HANDLE h) {
    Bytes in, out(4, 0xFF);
    Call(h, waldr::CTL_QUERY_APP_CONTROL, in, out);
    return devlink::ReadLe32(out.data());
}

TEST(DeviceAccess, OnlyTheControllerAnswersAndOnlyItOrRootSteers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    DaemonProcess daemon("root");
    ASSERT_TRUE(daemon.ready) << daemon.Log();
    ::chmod(daemon.dir.path.c_str(), 0755);
    win32::HANDLE controller = OpenDevice();
    ASSERT_NE(controller, win32::INVALID_HANDLE_VALUE);
    ASSERT_EQ(Call(controller, waldr::CTL_START_APP_CONTROL).status, 0u);

    ThrowAwayChild member({0}, kThrowAwayUid, [] {
        win32::HANDLE h = OpenDevice();
        return h == win32::INVALID_HANDLE_VALUE ? -2 : CallEveryCode(h, false);
    });
    const int memberMismatch = member.Report();
    EXPECT_EQ(memberMismatch, 0) << (memberMismatch > 0 ? kCodeCases[memberMismatch - 1].name : "no report");
    EXPECT_EQ(Holder(controller), waldr::kAppControlThisHandle) << "control was not taken away";

    // Root steers (its last call stops control) but never answers in the controller's place.
    win32::HANDLE root = OpenDevice();
    const int rootMismatch = CallEveryCode(root, true);
    EXPECT_EQ(rootMismatch, 0) << (rootMismatch > 0 ? kCodeCases[rootMismatch - 1].name : "");
    EXPECT_EQ(Holder(controller), waldr::kAppControlOff);

    // With nobody in control, a member sets itself up and takes control.
    ThrowAwayChild next({0}, kThrowAwayUid, [] {
        win32::HANDLE h = OpenDevice();
        Bytes pid = Le32Bytes(std::uint32_t(::getpid())), table(34, 0), none;
        if (Call(h, waldr::CTL_SET_CLIENT_PROCESS, pid, none).status != 0) return 1;
        if (Call(h, waldr::CTL_LOAD_FILTERS, table, none).status != 0) return 2;
        if (Call(h, waldr::CTL_START_APP_CONTROL).status != 0) return 3;
        Bytes request(28, 0);
        return Call(h, waldr::CTL_READ_REQUEST, none, request).status == 0 ? 0 : 4;
    });
    EXPECT_EQ(next.Report(), 0);
    EXPECT_EQ(Holder(root), waldr::kAppControlOtherHandle);
    win32::CloseHandle(root);
    win32::CloseHandle(controller);
}

}  // namespace
