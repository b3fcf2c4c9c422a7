// The Debian package as CPack builds it: its files, its control data, the
// installed programs' per-user folder, and its maintainer scripts run in
// private namespaces (no daemon started, no rule added on this machine).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The status is the exit code, or -1 when the shell did not exit normally, so a check against 0
// also rejects a command ended by a signal.
struct Result {
    int status = -1;
    std::string out;
};

// Runs a command line through the shell and waits for it. The redirection is appended to the text,
// so in a chain such as "cd x && cpack" it applies to the last command. The output is read to its
// end before pclose, so a command with much to print cannot block on a full pipe.
Result Shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    Result run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The single quotes keep a path with spaces as one shell word; the path itself must contain no
// single quote.
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Lists names relative to root, folders included, so two snapshots of one tree compare equal
// whatever order the iterator visits them in. File contents are not compared.
std::set<std::string> FilesUnder(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) files.insert(fs::relative(e.path(), root).string());
    return files;
}

// Builds the package once per suite and shares its path through static members. A derived fixture
// forms its own suite, so it inherits this setup and builds the package again after the previous
// suite has removed its folder.
class Package : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("pavise_deb_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const Result built = Shell("cd " + Quote(dir_) + " && cpack -G DEB -B " + Quote(dir_) + " --config " +
                                   Quote(fs::path(PAVISE_BUILD_DIR) / "CPackConfig.cmake"));
        // Looks at the top level only, so a package lying in a staging subfolder is not picked up.
        // The build output is kept rather than checked here, because SetUp prints it if no package
        // appeared.
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".deb") deb_ = e.path();
        buildLog_ = built.out;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // A fatal failure in SetUp makes the framework skip the test body, so no test runs dpkg-deb on
    // an empty path.
    void SetUp() override { ASSERT_FALSE(deb_.empty()) << buildLog_; }

    static inline fs::path dir_, deb_;
    static inline std::string buildLog_;
};

TEST_F(Package, HoldsTheProgramsTheirDataAndTheDesktopEntries) {
    const Result listing = Shell("dpkg-deb -c " + Quote(deb_));
    ASSERT_EQ(listing.status, 0) << listing.out;
    // Paths carry the leading "./" with which dpkg-deb lists archive members.
    std::vector<std::string> expected = {"./usr/sbin/waldr",
                                         "./usr/bin/pavisectl",
                                         "./usr/lib/systemd/system/waldr.service",
                                         "./usr/share/pavise/Protocol.dat",
                                         "./usr/share/pavise/rules/DftIPRule.dat",
                                         "./usr/share/pavise/rules/IPRule.dat",
                                         "./usr/share/pavise/rules/AppRule.dat",
                                         "./usr/share/pavise/Sound/Alert.WAV",
                                         "./usr/share/applications/pavise.desktop",
                                         "./etc/xdg/autostart/pavise.desktop",
                                         "./etc/waldr.conf",
                                         "./usr/share/icons/hicolor/scalable/apps/pavise.svg",
                                         "./usr/share/doc/pavise/levels.en.md"};
    // The desktop program is optional in a build, so it is expected only when the build says it
    // has one.
    if (PAVISE_HAS_DESKTOP_PROGRAM) expected.push_back("./usr/bin/pavise");
    // The space before and the newline after force a match on the whole name: "./usr/bin/pavise"
    // is not satisfied by the line for "./usr/bin/pavisectl".
    for (const auto& file : expected) EXPECT_NE(listing.out.find(" " + file + "\n"), std::string::npos) << file;

    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        // Nothing a user could write to, nothing a local run leaves behind.
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
        // Each line starts with a mode such as "-rw-r--r--": index 0 is the type, 1 to 3 the
        // owner, 4 to 6 the group, 7 to 9 the others. Index 5 is therefore group write and index 8
        // write for others. A symbolic link, listed as "lrwxrwxrwx", would fail here too.
        EXPECT_TRUE(line[5] != 'w' && line[8] != 'w') << line;
        for (const char* stray : {"config.ini", "cipher.key", "/build/"})
            EXPECT_EQ(line.find(stray), std::string::npos) << line;
    }
}

TEST_F(Package, ControlDataNamesItsLibrariesAndMaintainerScripts) {
    const Result info = Shell("dpkg-deb -I " + Quote(deb_));
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Package: pavise\n"), std::string::npos) << info.out;
    // dpkg-shlibdeps found the libraries the binaries link.
    for (const char* dependency : {"libc6", "libnetfilter-queue1", "iptables", "adduser"})
        EXPECT_NE(info.out.find(dependency), std::string::npos) << dependency << "\n" << info.out;
    // The same output lists the control files by name, so conffiles is checked here although it is
    // no script.
    for (const char* script : {"postinst", "prerm", "postrm", "conffiles"})
        EXPECT_NE(info.out.find(script), std::string::npos) << script;

    const fs::path control = dir_ / "control";
    ASSERT_EQ(Shell("dpkg-deb -e " + Quote(deb_) + " " + Quote(control)).status, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        // With -n the shell parses the script without running it, which finds syntax errors and
        // changes nothing on the machine.
        EXPECT_EQ(Shell("sh -n " + Quote(control / script)).status, 0) << script;
        // dpkg executes these files directly, so they need the execute bit as well as valid text.
        EXPECT_TRUE((fs::status(control / script).permissions() & fs::perms::owner_exec) != fs::perms::none) << script;
    }
}

TEST_F(Package, InstalledToolWorksFromAUserFolderMadeFromTheDefaults) {
    const fs::path root = dir_ / "root", home = dir_ / "home";
    // Extraction with -x only unpacks files; no maintainer script runs and the package database is
    // untouched.
    ASSERT_EQ(Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root)).status, 0);
    const std::string unit = Shell("cat " + Quote(root / "usr/lib/systemd/system/waldr.service")).out;
    EXPECT_NE(unit.find("ExecStart=/usr/sbin/waldr --foreground"), std::string::npos) << unit;

    // Taken before the tool runs, to be compared with a second snapshot at the end.
    const auto installed = FilesUnder(root);
    // Clearing these variables keeps the caller's own settings out. Without XDG_DATA_HOME the
    // per-user data belongs under HOME, which is why the files are looked for in
    // .local/share/pavise below.
    const std::string env = "env -u XDG_DATA_HOME -u PAVISE_CIPHER_KEY HOME=" + Quote(home) + " ";
    const Result compiled = Shell(env + Quote(root / "usr/bin/pavisectl") +
                                  " compile --level middle --lan 192.168.1.2 --out " + Quote(dir_ / "middle.filters"));
    EXPECT_EQ(compiled.status, 0) << compiled.out;
    EXPECT_GT(fs::file_size(dir_ / "middle.filters"), 0u);
    for (const char* file : {"Protocol.dat", "rules/IPRule.dat", "rules/AppRule.dat", "Sound/Alert.WAV"})
        EXPECT_TRUE(fs::exists(home / ".local/share/pavise" / file)) << file;
    // An added or missing entry means the tool wrote beside its installed defaults instead of in
    // the user's folder.
    EXPECT_EQ(FilesUnder(root), installed) << "the installed tree was written to";
}

TEST_F(Package, DesktopAndAutostartEntriesAreValid) {
    const fs::path root = dir_ / "entries";
    ASSERT_EQ(Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root)).status, 0);
    for (const char* entry : {"usr/share/applications/pavise.desktop", "etc/xdg/autostart/pavise.desktop"}) {
        const Result valid = Shell("desktop-file-validate " + Quote(root / entry));
        EXPECT_EQ(valid.status, 0) << entry << ": " << valid.out;
        const std::string text = Shell("cat " + Quote(root / entry)).out;
        // The leading newline ties each key to the start of a line. Exec has no closing newline,
        // so arguments may follow the program name, while Icon must be exactly the bare name.
        for (const char* key : {"\nExec=pavise", "\nIcon=pavise\n", "\nName=", "\nName[zh_CN]="})
            EXPECT_NE(text.find(key), std::string::npos) << entry << " lacks " << key;
    }
}

// Maintainer scripts run in private namespaces with stand-ins for the commands
// that would change this machine.
class MaintainerScripts : public Package {
protected:
    // Order matters: the base check comes first, then the root check, which skips the test body
    // for an ordinary user. The scripts are extracted once and reused by later tests of the suite.
    void SetUp() override {
        Package::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
        control_ = dir_ / "scripts";
        if (!fs::exists(control_)) {
            ASSERT_EQ(Shell("dpkg-deb -e " + Quote(deb_) + " " + Quote(control_)).status, 0);
        }
        // Each test logs to a file of its own name, and a leftover is deleted, so Calls() reports
        // this test's calls alone.
        log_ = dir_ / ("calls-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove(log_);
    }

    // Passes the log, the systemd mode and the command to the helper script, in that order. env
    // drops the caller's SUDO_USER and PKEXEC_UID first and then applies the assignments given, so
    // a test sees those names only if it sets them. Tests look for "status=0" in the output to
    // learn how the command ended.
    Result InScratchNamespace(const std::string& env, const std::string& systemd, const std::string& command) {
        return Shell("env -u SUDO_USER -u PKEXEC_UID " + env + " " +
                     Quote(fs::path(PAVISE_SOURCE_DIR) / "tests/packaging/in-scratch-namespace.sh") + " " +
                     Quote(log_) + " " + systemd + " " + command);
    }
    // The script argument holds a name and its parameters. The quotes close before the slash, so
    // "postinst configure 0.9.0" still splits into a file name and two arguments.
    Result RunScript(const std::string& env, const std::string& systemd, const std::string& script) {
        return InScratchNamespace(env, systemd, "sh " + Quote(control_) + "/" + script);
    }
    // A missing log reads as empty text, so checks that a command was not called also hold when
    // nothing was logged.
    std::string Calls() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path control_, log_;
};

// Enabling the unit is still recorded without systemd, but nothing may try to talk to a running
// service manager.
TEST_F(MaintainerScripts, InstallWithoutSystemdMakesTheGroupAndTellsTheUserToJoin) {
    const Result run = RunScript("SUDO_USER=alice", "nosystemd", "postinst configure");
    EXPECT_NE(run.out.find("status=0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("adduser alice waldr"), std::string::npos) << run.out;
    EXPECT_NE(Calls().find("addgroup --system --quiet waldr"), std::string::npos) << Calls();
    EXPECT_NE(Calls().find("deb-systemd-helper enable waldr.service"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("systemctl"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("deb-systemd-invoke"), std::string::npos) << Calls();
}

TEST_F(MaintainerScripts, InstallUnderSystemdStartsAndUpgradeRestartsTheDaemon) {
    // PKEXEC_UID gives a number, not a name, so the script has to look up the user to print "bob".
    // The group exists already and must not be added again.
    const Result run = RunScript("GROUP_EXISTS=1 PKEXEC_UID=1000", "systemd", "postinst configure");
    EXPECT_NE(run.out.find("status=0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("adduser bob waldr"), std::string::npos) << run.out;
    EXPECT_EQ(Calls().find("addgroup"), std::string::npos) << Calls();
    EXPECT_NE(Calls().find("deb-systemd-invoke start waldr.service"), std::string::npos) << Calls();
    // Starts a fresh log, so the restart check sees the upgrade's calls alone.
    fs::remove(log_);
    // The version after "configure" is the one configured before; its presence makes this an
    // upgrade, which restarts the daemon instead of starting it.
    EXPECT_NE(RunScript("GROUP_EXISTS=1", "systemd", "postinst configure 0.9.0").out.find("status=0"),
              std::string::npos);
    EXPECT_NE(Calls().find("deb-systemd-invoke restart waldr.service"), std::string::npos) << Calls();
}

TEST_F(MaintainerScripts, RemoveStopsTheDaemonAndLeavesNoRule) {
    for (const std::string systemd : {"systemd", "nosystemd"}) {
        fs::remove(log_);
        const Result run = RunScript("LEFTOVER_RULES=1 DIRECT_DAEMON=1", systemd, "prerm remove");
        EXPECT_NE(run.out.find("status=0"), std::string::npos) << systemd << ": " << run.out;
        EXPECT_NE(run.out.find("waldr-rules=0"), std::string::npos) << systemd << ": " << run.out;
        EXPECT_NE(run.out.find("direct-daemon=stopped"), std::string::npos) << systemd << ": " << run.out;
        // Compares two booleans: the stop call must appear under systemd and must be absent
        // without it. The rules and the directly started daemon have to be gone in both cases.
        EXPECT_EQ(Calls().find("deb-systemd-invoke stop waldr.service") != std::string::npos, systemd == "systemd")
            << systemd << ": " << Calls();
    }
    fs::remove(log_);
    EXPECT_NE(RunScript("", "nosystemd", "postrm purge").out.find("status=0"), std::string::npos);
    EXPECT_NE(Calls().find("deb-systemd-helper purge waldr.service"), std::string::npos) << Calls();
}

// dpkg itself installs, removes and purges the package in a scratch root,
// running the maintainer scripts outside a chroot (as for a bootstrap).
TEST_F(MaintainerScripts, DpkgInstallsRemovesAndPurgesInAScratchRoot) {
    const fs::path root = dir_ / "dpkg-root";
    fs::remove_all(root);
    // dpkg expects these folders and a status file under its root. The empty status file stands
    // for a system with no package installed.
    fs::create_directories(root / "var/lib/dpkg/updates");
    fs::create_directories(root / "var/lib/dpkg/info");
    std::ofstream(root / "var/lib/dpkg/status");
    // The dependencies are not in the empty database, hence --force-depends; --log keeps dpkg from
    // writing to the machine's own log.
    const std::string dpkg =
        "dpkg --root=" + Quote(root) + " --force-script-chrootless --force-depends --force-not-root --log=/dev/null ";

    const Result installed = InScratchNamespace("", "nosystemd", dpkg + "-i " + Quote(deb_));
    ASSERT_NE(installed.out.find("status=0"), std::string::npos) << installed.out;
    // With neither SUDO_USER nor PKEXEC_UID set there is no name to print, so the hint shows the
    // placeholder USER.
    EXPECT_NE(installed.out.find("adduser USER waldr"), std::string::npos) << installed.out;
    EXPECT_TRUE(fs::exists(root / "usr/sbin/waldr"));
    EXPECT_TRUE(fs::exists(root / "usr/share/pavise/rules/DftIPRule.dat"));
    EXPECT_NE(Calls().find("deb-systemd-helper enable waldr.service"), std::string::npos) << Calls();

    const Result removed = InScratchNamespace("", "nosystemd", dpkg + "-r pavise");
    ASSERT_NE(removed.out.find("status=0"), std::string::npos) << removed.out;
    EXPECT_NE(removed.out.find("waldr-rules=0"), std::string::npos) << removed.out;
    EXPECT_FALSE(fs::exists(root / "usr/sbin/waldr"));
    EXPECT_TRUE(fs::exists(root / "etc/xdg/autostart/pavise.desktop")) << "a configuration file stays until purge";

    ASSERT_NE(InScratchNamespace("", "nosystemd", dpkg + "-P pavise").out.find("status=0"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "etc/xdg/autostart/pavise.desktop"));
    EXPECT_NE(Calls().find("deb-systemd-helper purge waldr.service"), std::string::npos) << Calls();
    // The test does not clear the log between the dpkg runs, so this covers install, removal and
    // purge together.
    EXPECT_EQ(Calls().find("deb-systemd-invoke"), std::string::npos) << Calls();
}

}  // namespace
