#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "driver/shared/ControlCodes.h"
#include "driverlink/DriverInterface.h"
#include "tests/driverlink/DriverTestSupport.h"

namespace {

namespace fs = std::filesystem;
using pavise::TDriverInterface;
using namespace drivertest;

// On NT versions other than 5 the daemon is started as a service first. With
// no systemd here it is started directly: the real waldr, in a network
// namespace of its own so that its packet rules never touch this machine.
TEST(DriverInterfaceService, OtherNtStartsTheRealDaemonAndOpensIt) {
    if (geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
    const fs::path waldr = fs::path(PAVISE_PROGRAM_DIR) / "waldr";
    if (!fs::exists(waldr)) GTEST_SKIP() << "the daemon is not built";
    std::string tmpl = (fs::temp_directory_path() / "pavise-svc-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    const std::string socket = (dir / "WALDR").string();
    {
        std::ofstream script(dir / "waldr");
        script << "#!/bin/sh\nexec /usr/bin/unshare --net " << waldr.string() << " \"$@\"\n";
    }
    fs::permissions(dir / "waldr", fs::perms::owner_all);
    ScopedEnv os("PAVISE_OS_VERSION", "nt:6.0");
    ScopedEnv dev("WALDR_DEVICE", socket.c_str());
    pavise::ServiceControlSettings settings;
    settings.SystemdRunFolder = dir / "no-systemd";
    settings.ProgramFolder = dir;
    settings.PidFolder = dir;
    settings.DaemonArguments = {"--foreground", "--device", socket};
    TimerProbe probe;
    pid_t daemon = -1;
    {
        TDriverInterface di(probe.Factory(), settings);
        EXPECT_TRUE(di.IsNtOther());
        EXPECT_TRUE(di.DeviceOpened);
        EXPECT_EQ(di.DriverVersion, waldr::kInterfaceVersion);
        EXPECT_EQ(di.SetAppControl(true), 0u);
        const auto records = Records(3);
        EXPECT_EQ(di.LoadFilterTable(records.data(), 3), 0u);
        di.UpdateRates();
        EXPECT_EQ(di.SendRate, 0u);
        EXPECT_EQ(di.SetAppControl(false), 0u);
        std::ifstream(di.Service().PidFile()) >> daemon;
    }
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(kill(daemon, 0), 0);  // the service outlives the program
    kill(daemon, SIGTERM);
    // Its stop removes its chains, waiting for the xtables lock that other
    // tests' daemons may hold meanwhile.
    for (int i = 0; i < 1000 && kill(daemon, 0) == 0; ++i) usleep(10000);
    EXPECT_NE(kill(daemon, 0), 0);
    fs::remove_all(dir);
}

}  // namespace
