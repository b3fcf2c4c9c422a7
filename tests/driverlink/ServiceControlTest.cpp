/*
 * Checks how ServiceControl turns a service description into a systemd unit, enables and starts
 * it, and undoes that on destruction. Each test works in its own temporary folder, where a shell
 * script takes the place of systemctl, logs its arguments and represents a running unit by a file.
 * The tests fill in the public fields, call ConfigureAndStart, and then read the unit text, the
 * call log and the state files. Stopping happens in the destructor, so tests of it close a scope
 * before they look. Two tests remove the systemd marker folder to reach the path that launches the
 * program directly and tracks it by a pid file.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driverlink/ServiceControl.h"

namespace {

namespace fs = std::filesystem;
using pavise::ServiceControl;

// A file that doesn't exist reads as an empty string, so a search in a log that was never written
// finds nothing instead of failing.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteExecutable(const fs::path& p, const std::string& text) {
    // The parent folders are made here, so callers can name a path such as program/waldr under a
    // fresh root. The temporary stream below closes at the end of its statement, which puts the
    // text on disk before the mode changes.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

// A temporary unit folder, program folder and a stand-in systemctl that logs
// every call and keeps the active state of units as files.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "pavise-svc-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        fs::create_directories(root / "state");
        fs::create_directories(root / "systemd-running");
        // The script shifts off its log and state paths first, so the log holds just the words
        // ServiceControl added. The unit name is then $3 for "is-active --quiet waldr.service" but
        // $2 for "start waldr.service". The exit status of is-active is that of the file test: 0
        // when the state file exists.
        WriteExecutable(root / "systemctl",
                        "#!/bin/sh\n"
                        "log=$1; state=$2; shift 2\n"
                        "echo \"$*\" >> \"$log\"\n"
                        "case \"$1\" in\n"
                        "  is-active) [ -f \"$state/$3\" ] ;;\n"
                        "  start) touch \"$state/$2\" ;;\n"
                        "  stop) [ -f \"$state/$2\" ] && rm \"$state/$2\" ;;\n"
                        "  *) exit 0 ;;\n"
                        "esac\n");
        WriteExecutable(root / "program" / "waldr", "#!/bin/sh\n");
        settings.UnitFolder = root / "units";
        // A command prefix rather than a single program: the shell, the script and its two paths
        // come first, and the systemctl words follow them.
        settings.Systemctl = {"/bin/sh", (root / "systemctl").string(), (root / "calls").string(),
                              (root / "state").string()};
        // The presence of this folder selects the systemd path; tests of the direct start remove
        // it.
        settings.SystemdRunFolder = root / "systemd-running";
        settings.ProgramFolder = root / "program";
        settings.SystemDriverFolder = root / "sbin";
        settings.PidFolder = root / "run";
    }
    void TearDown() override { fs::remove_all(root); }

    // Configures as the driver interface does for the daemon.
    void Configure(ServiceControl& sc, std::uint32_t startType = pavise::kServiceAutoStart) {
        sc.Tag = 0;
        sc.StartType = startType;
        sc.Dependencies = {"Tcpip"};
        sc.UpdateExisting = true;
    }
    std::string Calls() const { return ReadAll(root / "calls"); }
    fs::path UnitFile() const { return root / "units" / "waldr.service"; }

    fs::path root;
    pavise::ServiceControlSettings settings;
};

TEST_F(ServiceFixture, WritesEnablesAndStartsTheUnit) {
    {
        ServiceControl sc(settings);
        Configure(sc);
        EXPECT_EQ(sc.ConfigureAndStart("WALDR", 0x40000080, "", "\\\\.\\WALDR"), 0u);
        EXPECT_EQ(sc.DriverFilePath, (root / "program" / "waldr").string());
    }
    // Read after the object is gone: StopOnDestruction was not set, so both the unit file and the
    // running state must survive it.
    const std::string unit = ReadAll(UnitFile());
    EXPECT_NE(unit.find("ExecStart=" + (root / "program" / "waldr").string() + " --foreground\n"), std::string::npos);
    EXPECT_NE(unit.find("After=network.target\nRequires=network.target\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
    // The whole log is compared, which fixes the order: systemd has to reload before it can enable
    // the new unit, and the activity query comes before the start.
    EXPECT_EQ(Calls(), "daemon-reload\nenable waldr.service\nis-active --quiet waldr.service\nstart waldr.service\n");
    EXPECT_TRUE(fs::exists(root / "state" / "waldr.service"));  // left running
}

TEST_F(ServiceFixture, ExistingUnitIsRewrittenOnlyWhenUpdatingIsAsked) {
    for (bool update : {true, false}) {
        fs::create_directories(root / "units");
        std::ofstream(UnitFile()) << "[Service]\nExecStart=/old/waldr\n";
        ServiceControl sc(settings);
        Configure(sc);
        sc.UpdateExisting = update;
        sc.ConfigureAndStart("WALDR", 0, "", "");
        // With update true the old ExecStart line must be gone; with false it must still be there.
        // The start is expected in both rounds.
        EXPECT_EQ(ReadAll(UnitFile()).find("/old/waldr") == std::string::npos, update) << update;
        EXPECT_NE(Calls().find("start waldr.service"), std::string::npos);
        // Both files must go between rounds. A leftover log would satisfy the next search for the
        // start, and a leftover state file would make the unit look active so that no start is
        // issued.
        fs::remove(root / "calls");
        fs::remove(root / "state" / "waldr.service");
    }
}

TEST_F(ServiceFixture, ServiceAlreadyRunningIsNeverStoppedByUs) {
    // An empty state file is enough to make is-active succeed before ServiceControl has done
    // anything.
    std::ofstream(root / "state" / "waldr.service");
    {
        ServiceControl sc(settings);
        Configure(sc);
        sc.StopOnDestruction = true;
        sc.ConfigureAndStart("WALDR", 0, "", "");
        // ConfigureAndStart clears the request when it finds the service running, and that keeps
        // the destructor from stopping it.
        EXPECT_FALSE(sc.StopOnDestruction);
    }
    EXPECT_EQ(Calls().find("start "), std::string::npos);
    EXPECT_EQ(Calls().find("stop "), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "state" / "waldr.service"));
}

TEST_F(ServiceFixture, StopsAndDeletesWhatItStartedWhenAsked) {
    {
        ServiceControl sc(settings);
        Configure(sc);
        sc.StopOnDestruction = true;
        sc.DeleteAfterStop = true;
        sc.ConfigureAndStart("WALDR", 0, "", "");
        // Shows that the unit existed before destruction; otherwise its absence below would prove
        // nothing.
        ASSERT_TRUE(fs::exists(UnitFile()));
    }
    // The unit is stopped before it is disabled, and the reload comes last so that systemd forgets
    // the deleted file.
    EXPECT_NE(Calls().find("stop waldr.service\ndisable waldr.service\ndaemon-reload\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(UnitFile()));
    EXPECT_FALSE(fs::exists(root / "state" / "waldr.service"));
}

TEST_F(ServiceFixture, PathsAndStartTypesMapAsDocumented) {
    // One row per mapping. Relative expected paths are taken from the root, absolute ones as they
    // stand. An empty device path and a bare "WALDR" both become \\.\WALDR. Demand start leaves
    // the unit disabled but still starts it now, while a disabled service is neither enabled nor
    // started.
    struct Case {
        bool haveLocalDriver;
        std::string driverPath, devicePath;
        std::uint32_t startType;
        std::string expectDriver, expectDevice;
        bool enabled, started;
    } cases[] = {
        {true, "", "\\\\.\\WALDR", pavise::kServiceAutoStart, "program/waldr", "\\\\.\\WALDR", true, true},
        {true, "", "WALDR", pavise::kServiceSystemStart, "program/waldr", "\\\\.\\WALDR", true, true},
        {true, "", "", pavise::kServiceBootStart, "program/waldr", "\\\\.\\WALDR", true, true},
        {false, "", "", pavise::kServiceAutoStart, "sbin/waldr", "\\\\.\\WALDR", true, true},
        {true, "/opt/x/waldr", "", pavise::kServiceDemandStart, "/opt/x/waldr", "\\\\.\\WALDR", false, true},
        {true, "", "", pavise::kServiceDisabled, "program/waldr", "\\\\.\\WALDR", false, false},
    };
    for (const auto& c : cases) {
        // Without the program in its own folder the path falls back to sbin/waldr, although no
        // file exists there in this test.
        if (!c.haveLocalDriver) fs::remove(root / "program" / "waldr");
        ServiceControl sc(settings);
        Configure(sc, c.startType);
        sc.ConfigureAndStart("WALDR", 0, c.driverPath, c.devicePath);
        const std::string expectDriver =
            c.expectDriver.starts_with("/") ? c.expectDriver : (root / c.expectDriver).string();
        EXPECT_EQ(sc.DriverFilePath, expectDriver);
        EXPECT_EQ(sc.DevicePath, c.expectDevice);
        const std::string unit = ReadAll(UnitFile());
        EXPECT_NE(unit.find("ExecStart=" + expectDriver), std::string::npos);
        EXPECT_EQ(unit.find("[Install]") != std::string::npos, c.enabled) << c.startType;
        EXPECT_NE(Calls().find(c.enabled ? "enable waldr.service" : "disable waldr.service"), std::string::npos);
        EXPECT_EQ(fs::exists(root / "state" / "waldr.service"), c.started) << c.startType;
        fs::remove(root / "calls");
        fs::remove(root / "state" / "waldr.service");
        // Restores the program that one row removes, so the rows after it see the usual layout.
        WriteExecutable(root / "program" / "waldr", "#!/bin/sh\n");
    }
}

TEST_F(ServiceFixture, CommandLineWordsAreQuotedForSystemd) {
    // A space calls for quotes around the word, and a percent sign is doubled because systemd
    // expands % specifiers in ExecStart: 50% is written as 50%%. Plain words such as --foreground
    // stay bare.
    settings.DaemonArguments = {"--foreground", "--device", "/run/my dev/50%"};
    ServiceControl sc(settings);
    sc.ConfigureAndStart("WALDR", 0, "/opt/fire wall/waldr", "");
    EXPECT_NE(
        ReadAll(UnitFile()).find("ExecStart=\"/opt/fire wall/waldr\" --foreground --device \"/run/my dev/50%%\"\n"),
        std::string::npos)
        << ReadAll(UnitFile());
}

TEST_F(ServiceFixture, UnitWithoutDependenciesHasNoOrdering) {
    ServiceControl sc(settings);
    sc.StartType = pavise::kServiceDemandStart;
    sc.ConfigureAndStart("WALDR", 0, "", "");
    EXPECT_EQ(ReadAll(UnitFile()).find("After="), std::string::npos);
}

// Without systemd the daemon is started directly, detached, and recorded.
TEST_F(ServiceFixture, WithoutSystemdTheDaemonStartsDirectly) {
    fs::remove(root / "systemd-running");
    // This program records its arguments and then loops, so that there is a live process to find,
    // to leave alone and finally to stop.
    WriteExecutable(root / "program" / "waldr", "#!/bin/sh\necho \"$@\" > \"" + (root / "args").string() +
                                                    "\"\n"
                                                    "while :; do sleep 0.1; done\n");
    settings.DaemonArguments = {"--foreground", "--device", "/tmp/x"};
    // Declared outside the scope because the process is checked again after the destructor has
    // run.
    pid_t pid = -1;
    {
        ServiceControl sc(settings);
        Configure(sc);
        sc.StopOnDestruction = true;
        sc.ConfigureAndStart("WALDR", 0, "", "");
        std::ifstream(sc.PidFile()) >> pid;
        ASSERT_GT(pid, 0);
        // Signal 0 delivers nothing; the call only reports whether the process exists.
        EXPECT_EQ(kill(pid, 0), 0);
        EXPECT_FALSE(fs::exists(UnitFile()));

        ServiceControl second(settings);  // finds it running: no second daemon
        Configure(second);
        second.StopOnDestruction = true;
        second.ConfigureAndStart("WALDR", 0, "", "");
        // The second object is destroyed first. With its flag cleared it leaves the process to the
        // first object, which started it.
        EXPECT_FALSE(second.StopOnDestruction);
        pid_t again = -1;
        std::ifstream(second.PidFile()) >> again;
        EXPECT_EQ(again, pid);
        // The daemon writes its arguments once it runs; wait for the whole line.
        for (int i = 0; i < 500 && !ReadAll(root / "args").ends_with("\n"); ++i) usleep(10000);
        EXPECT_EQ(ReadAll(root / "args"), "--foreground --device /tmp/x\n");
    }
    // The process may take a moment to disappear, so this polls for up to 500 times 10 ms, about
    // five seconds, before the check.
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) usleep(10000);
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(fs::exists(root / "run" / "waldr.pid"));
    EXPECT_FALSE(fs::exists(root / "calls"));  // systemctl never asked
}

TEST_F(ServiceFixture, MissingDaemonBinaryIsAbsorbed) {
    fs::remove(root / "systemd-running");
    fs::remove(root / "program" / "waldr");
    ServiceControl sc(settings);
    Configure(sc);
    // A failed launch still returns 0; what shows it is that no pid file was written.
    EXPECT_EQ(sc.ConfigureAndStart("WALDR", 0, "", ""), 0u);
    EXPECT_FALSE(fs::exists(sc.PidFile()));
}

}  // namespace
