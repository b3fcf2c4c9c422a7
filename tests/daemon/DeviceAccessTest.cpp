// Who may open the device: root and members of the configured group. Needs root
// to become a throw-away user in a child process.
#include <grp.h>
#include <gtest/gtest.h>

#include "DaemonProcess.h"

using namespace devicetest;

namespace {

constexpr uid_t kThrowAwayUid = 54321;
constexpr gid_t kThrowAwayGid = 54321;

// Opens the device as the throw-away user with the given supplementary groups;
// returns 0 when opened, else the error.
int OpenAs(std::vector<gid_t> groups) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kThrowAwayGid) != 0 ||
            ::setuid(kThrowAwayUid) != 0)
            ::_exit(100);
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

}  // namespace
