// The Debian package as CPack builds it: its files, its control data, the
// installed programs' per-user folder, and its maintainer scripts run in
// private namespaces (no daemon started, no rule added on this machine).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "PackageSupport.h"
#include "platform/Desktop.h"

namespace {

namespace fs = std::filesystem;
using pavise::test::Quote;
using pavise::test::ReadAll;
using pavise::test::Result;
using pavise::test::Shell;

// Paths are kept relative to `root`, so two snapshots of one tree can be compared as sets. Folders
// are listed as well as files, but contents are not: an overwritten file leaves the set unchanged,
// while a new or missing one shows.
std::set<std::string> FilesUnder(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) files.insert(fs::relative(e.path(), root).string());
    return files;
}

// The number in "KEY=N" within "SECTION:" of the namespace script's report, or -1.
int Reported(const std::string& out, const std::string& section, const std::string& key) {
    // The key is taken from its first occurrence after the section's header, and the offset skips
    // the key and its "=". With "after:\nwaldr-rules=0", section "after" and key "waldr-rules"
    // give 0, since atoi stops at the line's end. A missing header or key gives -1, which fails
    // both kinds of check the tests make, equal to 0 and greater than 0.
    const std::size_t at = out.find(section + ":\n");
    const std::size_t value = at == std::string::npos ? at : out.find(key + "=", at);
    return value == std::string::npos ? -1 : std::atoi(out.c_str() + value + key.size() + 1);
}

// The package is built once per test suite, not once per test. MaintainerScripts derives from this
// class and is a suite of its own, so it inherits the suite functions and builds the package again
// after the first suite has removed its folder.
class Package : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("pavise_deb_" + std::to_string(::getpid()));
        deb_ = pavise::test::BuildPackage(dir_, buildLog_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The build's result is checked here because a fatal failure in SetUp keeps the test's body
    // from running, so each test reports the build log instead of failing later on an empty path.
    void SetUp() override { ASSERT_FALSE(deb_.empty()) << buildLog_; }

    // Static because the suite functions are. Tests share `dir_`, so each one unpacks into a
    // subfolder with its own name and leaves `deb_` as it is.
    static inline fs::path dir_, deb_;
    static inline std::string buildLog_;
};

TEST_F(Package, HoldsTheProgramsTheirDataAndTheDesktopEntries) {
    const Result listing = Shell("dpkg-deb -c " + Quote(deb_));
    ASSERT_EQ(listing.status, 0) << listing.out;
    std::vector<std::string> expected = {"./usr/sbin/waldr",
                                         "./usr/bin/pavisectl",
                                         "./usr/lib/systemd/system/waldr.service",
                                         "./usr/share/pavise/Protocol.dat",
                                         "./usr/share/pavise/rules/DftIPRule.dat",
                                         "./usr/share/pavise/rules/IPRule.dat",
                                         "./usr/share/pavise/rules/AppRule.dat",
                                         "./usr/share/pavise/Sound/Alert.WAV",
                                         "./usr/share/pavise/help.html",
                                         "./usr/share/pavise/news.html",
                                         "./usr/share/applications/pavise.desktop",
                                         "./etc/xdg/autostart/pavise.desktop",
                                         "./etc/waldr.conf",
                                         "./usr/share/icons/hicolor/scalable/apps/pavise.svg",
                                         "./usr/share/doc/pavise/levels.en.md"};
    if (PAVISE_HAS_DESKTOP_PROGRAM) expected.push_back("./usr/bin/pavise");
    // The space before and the newline after make the whole path match: without the newline,
    // "./usr/bin/pavise" would also be found in the line of "./usr/bin/pavisectl".
    for (const auto& file : expected) EXPECT_NE(listing.out.find(" " + file + "\n"), std::string::npos) << file;

    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        // Nothing a user could write to, nothing a local run leaves behind.
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
        // Each line starts with a mode such as "-rw-r--r--": index 0 is the type, 5 the group's
        // write bit and 8 the others'. A folder listed as "drwxrwxr-x" fails on index 5. A
        // symbolic link, listed as "lrwxrwxrwx", would fail as well.
        EXPECT_TRUE(line[5] != 'w' && line[8] != 'w') << line;
        for (const char* stray : {"config.ini", "cipher.key", "/build/"})
            EXPECT_EQ(line.find(stray), std::string::npos) << line;
    }
}

// The pages HELP and the news window open are the sources' own, and the
// autostart entry has the name the settings window gives the user's copy, which
// then overrides it.
TEST_F(Package, PagesAreTheSourcesAndTheAutostartEntryHasTheUsersName) {
    const fs::path root = dir_ / "pages";
    // `dpkg-deb -x` only unpacks the files: it runs no maintainer script and does not touch dpkg's
    // database.
    ASSERT_EQ(Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root)).status, 0);
    for (const char* page : {"help.html", "news.html"}) {
        const std::string shipped = ReadAll(root / "usr/share/pavise" / page);
        // Without this check, two empty strings would compare equal below and pass.
        EXPECT_FALSE(shipped.empty()) << page;
        EXPECT_EQ(shipped, ReadAll(fs::path(PAVISE_SOURCE_DIR) / "resources" / page)) << page;
    }
    std::set<std::string> autostart;
    for (const auto& e : fs::directory_iterator(root / "etc/xdg/autostart")) autostart.insert(e.path().filename());
    // The whole set is compared, so a second entry in the folder fails the test just as a wrong
    // name does.
    EXPECT_EQ(autostart, std::set<std::string>{platform::kDesktopEntryName});
}

TEST_F(Package, ControlDataNamesItsLibrariesAndMaintainerScripts) {
    const Result info = Shell("dpkg-deb -I " + Quote(deb_));
    ASSERT_EQ(info.status, 0) << info.out;
    // The newline ends the name, so a package whose name only starts with "pavise" does not match.
    EXPECT_NE(info.out.find("Package: pavise\n"), std::string::npos) << info.out;
    // What a Chinese desktop program needs beside its libraries, and what it is.
    EXPECT_NE(info.out.find("Recommends: xdg-utils, fonts-wqy-microhei | fonts-noto-cjk\n"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("every IPv4 and IPv6 packet"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("@localhost"), std::string::npos) << info.out;
    // dpkg-shlibdeps found the libraries the binaries link.
    for (const char* dependency : {"libc6", "libnetfilter-queue1", "iptables", "adduser"})
        EXPECT_NE(info.out.find(dependency), std::string::npos) << dependency << "\n" << info.out;
    // `dpkg-deb -I` lists the archive's control members along with the control fields, so the
    // scripts' names are looked for in the same output.
    for (const char* script : {"postinst", "prerm", "postrm", "conffiles"})
        EXPECT_NE(info.out.find(script), std::string::npos) << script;

    const fs::path control = dir_ / "control";
    ASSERT_EQ(Shell("dpkg-deb -e " + Quote(deb_) + " " + Quote(control)).status, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        // `sh -n` parses a script without running it, so this finds syntax errors only. What the
        // scripts do is tested in MaintainerScripts.
        EXPECT_EQ(Shell("sh -n " + Quote(control / script)).status, 0) << script;
        // dpkg executes the scripts directly, so they need the execute bit. The check above cannot
        // show that it is missing, because there sh only reads the file.
        EXPECT_TRUE((fs::status(control / script).permissions() & fs::perms::owner_exec) != fs::perms::none) << script;
    }
}

// apt on this release finds every dependency (nothing is installed: -s).
TEST_F(Package, AptCanInstallItHere) {
    // apt-get takes an argument with a slash in it as a package file rather than a package name.
    // Turning locking off lets the simulation run without root and beside another apt.
    const Result plan = Shell("apt-get -s -o Debug::NoLocking=1 install " + Quote(deb_));
    EXPECT_EQ(plan.status, 0) << plan.out;
    // The exit status alone does not show that the package is part of the plan; its "Inst" line
    // does.
    EXPECT_NE(plan.out.find("Inst pavise "), std::string::npos) << plan.out;
}

TEST_F(Package, InstalledToolWorksFromAUserFolderMadeFromTheDefaults) {
    const fs::path root = dir_ / "root", home = dir_ / "home";
    ASSERT_EQ(Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root)).status, 0);
    const std::string unit = Shell("cat " + Quote(root / "usr/lib/systemd/system/waldr.service")).out;
    EXPECT_NE(unit.find("ExecStart=/usr/sbin/waldr --foreground"), std::string::npos) << unit;

    // Taken before the tool runs and compared at the end: the user's copies have to go to the home
    // folder, never into the installed tree.
    const auto installed = FilesUnder(root);
    // With XDG_DATA_HOME unset the data folder falls back to ".local/share" under HOME, where the
    // loop below looks. Unsetting the key variable keeps the caller's environment from changing
    // the result.
    const std::string env = "env -u XDG_DATA_HOME -u PAVISE_CIPHER_KEY HOME=" + Quote(home) + " ";
    const Result compiled = Shell(env + Quote(root / "usr/bin/pavisectl") +
                                  " compile --level middle --lan 192.168.1.2 --out " + Quote(dir_ / "middle.filters"));
    EXPECT_EQ(compiled.status, 0) << compiled.out;
    EXPECT_GT(fs::file_size(dir_ / "middle.filters"), 0u);
    for (const char* file :
         {"Protocol.dat", "rules/IPRule.dat", "rules/AppRule.dat", "Sound/Alert.WAV", "help.html", "news.html"})
        EXPECT_TRUE(fs::exists(home / ".local/share/pavise" / file)) << file;
    EXPECT_EQ(FilesUnder(root), installed) << "the installed tree was written to";
}

TEST_F(Package, DesktopAndAutostartEntriesAreValid) {
    const fs::path root = dir_ / "entries";
    ASSERT_EQ(Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root)).status, 0);
    for (const char* entry : {"usr/share/applications/pavise.desktop", "etc/xdg/autostart/pavise.desktop"}) {
        const Result valid = Shell("desktop-file-validate " + Quote(root / entry));
        EXPECT_EQ(valid.status, 0) << entry << ": " << valid.out;
        const std::string text = Shell("cat " + Quote(root / entry)).out;
        // The leading newline ties each key to the start of a line, so "GenericName=" does not
        // count as "Name=". "Exec=pavise" has no closing newline and so allows arguments after it,
        // while the icon's value must match exactly.
        for (const char* key : {"\nExec=pavise", "\nIcon=pavise\n", "\nName=", "\nName[zh_CN]="})
            EXPECT_NE(text.find(key), std::string::npos) << entry << " lacks " << key;
    }
}

// Maintainer scripts run in private namespaces with stand-ins for the commands
// that would change this machine.
class MaintainerScripts : public Package {
protected:
    // Root is needed to make the namespaces, so without it the test is skipped, not failed. The
    // scripts are unpacked once and reused by the suite's later tests.
    void SetUp() override {
        Package::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
        control_ = dir_ / "scripts";
        if (!fs::exists(control_)) {
            ASSERT_EQ(Shell("dpkg-deb -e " + Quote(deb_) + " " + Quote(control_)).status, 0);
        }
        // Each test has its own log, removed before it starts, so a call recorded for one test
        // cannot satisfy or break a check in another.
        log_ = dir_ / ("calls-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove(log_);
    }

    // WALDR: the package's daemon, which writes the chains a crash leaves.
    Result InScratchNamespace(const std::string& env, const std::string& systemd, const std::string& command) {
        const fs::path root = dir_ / "scripts-root";
        if (!fs::exists(root)) Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root));
        // env first drops SUDO_USER and PKEXEC_UID, then applies the test's own assignments, which
        // may set them again. The scripts therefore see the user the test names, not the one who
        // started the tests through sudo. `command` stays unquoted because it has to split into a
        // program and its arguments.
        return Shell("env -u SUDO_USER -u PKEXEC_UID WALDR=" + Quote(root / "usr/sbin/waldr") + " " + env + " " +
                     Quote(fs::path(PAVISE_SOURCE_DIR) / "tests/packaging/in-scratch-namespace.sh") + " " +
                     Quote(log_) + " " + systemd + " " + command);
    }
    Result RunScript(const std::string& env, const std::string& systemd, const std::string& script) {
        // Only the folder is quoted. `script` carries the file's name and its arguments, so "prerm
        // remove" becomes two words, as when dpkg calls it.
        return InScratchNamespace(env, systemd, "sh " + Quote(control_) + "/" + script);
    }
    // Reads the log afresh on each call. A log that does not exist gives an empty string, so a
    // check that some command was not called passes then too.
    std::string Calls() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path control_, log_;
};

TEST_F(MaintainerScripts, InstallWithoutSystemdMakesTheGroupAndTellsTheUserToJoin) {
    // No version after "configure" means a first installation.
    const Result run = RunScript("SUDO_USER=alice", "nosystemd", "postinst configure");
    EXPECT_NE(run.out.find("status=0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("adduser alice waldr"), std::string::npos) << run.out;
    EXPECT_NE(Calls().find("addgroup --system --quiet waldr"), std::string::npos) << Calls();
    EXPECT_NE(Calls().find("deb-systemd-helper enable waldr.service"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("systemctl"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("deb-systemd-invoke"), std::string::npos) << Calls();
}

TEST_F(MaintainerScripts, InstallUnderSystemdStartsAndUpgradeRestartsTheDaemon) {
    // The user is given as a number this time, and the message must still contain a name, bob. The
    // group already exists, so the script must not add it.
    const Result run = RunScript("GROUP_EXISTS=1 PKEXEC_UID=1000", "systemd", "postinst configure");
    EXPECT_NE(run.out.find("status=0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("adduser bob waldr"), std::string::npos) << run.out;
    EXPECT_EQ(Calls().find("addgroup"), std::string::npos) << Calls();
    EXPECT_NE(Calls().find("deb-systemd-invoke start waldr.service"), std::string::npos) << Calls();
    // Cleared so that the check below sees only the calls of the second run.
    fs::remove(log_);
    // dpkg passes the previously configured version as the second argument. That is what makes
    // this run an upgrade, which must restart the daemon rather than start it.
    EXPECT_NE(RunScript("GROUP_EXISTS=1", "systemd", "postinst configure 0.9.0").out.find("status=0"),
              std::string::npos);
    EXPECT_NE(Calls().find("deb-systemd-invoke restart waldr.service"), std::string::npos) << Calls();
}

// A daemon killed while failing closed leaves both families' chains, whose
// queue rules would drop all traffic once nothing reads the queue: removal
// takes out both.
TEST_F(MaintainerScripts, RemoveStopsTheDaemonAndLeavesNoRule) {
    for (const std::string systemd : {"systemd", "nosystemd"}) {
        fs::remove(log_);
        const Result run = RunScript("LEFTOVER_RULES=1 DIRECT_DAEMON=1", systemd, "prerm remove");
        EXPECT_NE(run.out.find("status=0"), std::string::npos) << systemd << ": " << run.out;
        // The leftovers must be there before the script runs, or the zeros expected afterwards
        // would prove nothing.
        for (const char* left : {"waldr-rules", "waldr6-rules", "left-behind-queue6"})
            EXPECT_GT(Reported(run.out, "left-behind", left), 0) << left << ": " << run.out;
        EXPECT_EQ(Reported(run.out, "after", "waldr-rules"), 0) << systemd << ": " << run.out;
        EXPECT_EQ(Reported(run.out, "after", "waldr6-rules"), 0) << systemd << ": " << run.out;
        EXPECT_NE(run.out.find("direct-daemon=stopped"), std::string::npos) << systemd << ": " << run.out;
        // Both sides are booleans: the stop call must appear under systemd and must not appear
        // without it.
        EXPECT_EQ(Calls().find("deb-systemd-invoke stop waldr.service") != std::string::npos, systemd == "systemd")
            << systemd << ": " << Calls();
    }
    fs::remove(log_);
    EXPECT_NE(RunScript("", "nosystemd", "postrm purge").out.find("status=0"), std::string::npos);
    EXPECT_NE(Calls().find("deb-systemd-helper purge waldr.service"), std::string::npos) << Calls();
}

// An upgrade stops the daemon and leaves its chains: failing closed, the new
// version's daemon takes them over and nothing passes unjudged meanwhile.
TEST_F(MaintainerScripts, UpgradeStopsTheDaemonAndLeavesItsRules) {
    // The setup is the same as for removal under systemd; only the script's argument differs, and
    // with it the fate of the chains.
    const Result run = RunScript("LEFTOVER_RULES=1 DIRECT_DAEMON=1", "systemd", "prerm upgrade");
    EXPECT_NE(run.out.find("status=0"), std::string::npos) << run.out;
    EXPECT_GT(Reported(run.out, "after", "waldr-rules"), 0) << run.out;
    EXPECT_GT(Reported(run.out, "after", "waldr6-rules"), 0) << run.out;
    EXPECT_NE(run.out.find("direct-daemon=stopped"), std::string::npos) << run.out;
    EXPECT_NE(Calls().find("deb-systemd-invoke stop waldr.service"), std::string::npos) << Calls();
}

// dpkg itself installs, removes and purges the package in a scratch root,
// running the maintainer scripts outside a chroot (as for a bootstrap).
TEST_F(MaintainerScripts, DpkgInstallsRemovesAndPurgesInAScratchRoot) {
    const fs::path root = dir_ / "dpkg-root";
    fs::remove_all(root);
    // The least dpkg accepts as a database: these two folders and a status file, which the unnamed
    // stream creates empty, meaning that no package is installed.
    fs::create_directories(root / "var/lib/dpkg/updates");
    fs::create_directories(root / "var/lib/dpkg/info");
    std::ofstream(root / "var/lib/dpkg/status");
    // The scratch root holds no shell to chroot to, hence the chrootless scripts, and its empty
    // database satisfies no dependency, hence the forced ones.
    const std::string dpkg =
        "dpkg --root=" + Quote(root) + " --force-script-chrootless --force-depends --force-not-root --log=/dev/null ";

    const Result installed = InScratchNamespace("", "nosystemd", dpkg + "-i " + Quote(deb_));
    // Fatal, because removal and purge work on what this step leaves in `root`.
    ASSERT_NE(installed.out.find("status=0"), std::string::npos) << installed.out;
    // Neither variable that names the user is set here, so the message keeps the placeholder USER.
    EXPECT_NE(installed.out.find("adduser USER waldr"), std::string::npos) << installed.out;
    EXPECT_TRUE(fs::exists(root / "usr/sbin/waldr"));
    EXPECT_TRUE(fs::exists(root / "usr/share/pavise/rules/DftIPRule.dat"));
    EXPECT_NE(Calls().find("deb-systemd-helper enable waldr.service"), std::string::npos) << Calls();

    const Result removed = InScratchNamespace("", "nosystemd", dpkg + "-r pavise");
    ASSERT_NE(removed.out.find("status=0"), std::string::npos) << removed.out;
    EXPECT_EQ(Reported(removed.out, "after", "waldr-rules"), 0) << removed.out;
    EXPECT_EQ(Reported(removed.out, "after", "waldr6-rules"), 0) << removed.out;
    EXPECT_FALSE(fs::exists(root / "usr/sbin/waldr"));
    // dpkg's removal keeps files listed in conffiles, and the autostart entry is one; the purge
    // below deletes it.
    EXPECT_TRUE(fs::exists(root / "etc/xdg/autostart/pavise.desktop")) << "a configuration file stays until purge";

    ASSERT_NE(InScratchNamespace("", "nosystemd", dpkg + "-P pavise").out.find("status=0"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "etc/xdg/autostart/pavise.desktop"));
    EXPECT_NE(Calls().find("deb-systemd-helper purge waldr.service"), std::string::npos) << Calls();
    EXPECT_EQ(Calls().find("deb-systemd-invoke"), std::string::npos) << Calls();
}

}  // namespace
