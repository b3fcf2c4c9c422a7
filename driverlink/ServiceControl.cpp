/*
 * Installs, starts and stops a daemon the way a driver service is handled: through systemd where
 * its run folder exists, otherwise by launching the program directly and tracking it with a pid
 * file. ConfigureAndStart settles names and paths, picks the manager, writes the unit and starts
 * the service, in that order, because the later steps build file and unit names from the earlier
 * values. manager_ is valid only during such a call; StopService picks it again.
 */
#include "driverlink/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/AtomicFile.h"

extern char** environ;

namespace pavise {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

fs::path RunningProgramFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

// Runs a command without a shell and waits for it; true when it exits with 0.
bool RunCommand(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn; the cast only suits the
    // function's signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The command gets no input and its output is dropped, but its error output still goes where
    // this program's does.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait, and then it is repeated; otherwise the child would be left
    // unreaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Signal 0 only tests for existence, and EPERM means the process exists but belongs to another
// user. The check for pid > 0 matters because kill treats 0 and negative values as process groups.
bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

pid_t ReadPid(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    return (in >> pid) && pid > 0 ? pid_t(pid) : -1;
}

// The daemon in the pid file still runs when its process has the daemon's name.
bool PidFileNamesRunningDaemon(const fs::path& pidFile, const std::string& driverFile) {
    const pid_t pid = ReadPid(pidFile);
    if (!ProcessAlive(pid)) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // A pid can be reused after the daemon ends, hence the name check. Linux cuts comm to 15
    // characters, so "waldr-packet-daemon" appears as "waldr-packet-da" and only a prefix can be
    // compared.
    return !name.empty() && fs::path(driverFile).filename().string().starts_with(name);
}

// One word of a unit's command line: '%' starts a unit specifier and blanks
// or quotes need the word quoted.
std::string UnitWord(const std::string& word) {
    std::string escaped;
    // An empty word has to be quoted or the argument would vanish. As an example, /opt/my app/50%
    // becomes "/opt/my app/50%%".
    bool quote = word.empty();
    for (char c : word) {
        if (c == '%') escaped += '%';
        if (c == '"' || c == '\\') escaped += '\\';
        if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') quote = true;
        escaped += c;
    }
    return quote ? '"' + escaped + '"' : escaped;
}

}  // namespace

ServiceControl::ServiceControl(ServiceControlSettings settings) : Settings(std::move(settings)) {
    if (Settings.ProgramFolder.empty()) Settings.ProgramFolder = RunningProgramFolder();
}

// StartService clears StopOnDestruction when the service was already running, so only one not
// found running can be stopped here.
ServiceControl::~ServiceControl() {
    if (OpenDevice) CloseDevice();
    if (StopOnDestruction) StopService();
}

void ServiceControl::CloseDevice() {
    if (DeviceHandle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(DeviceHandle);
    DeviceHandle = win32::INVALID_HANDLE_VALUE;
}

fs::path ServiceControl::UnitFile() const { return Settings.UnitFolder / UnitName(); }

fs::path ServiceControl::PidFile() const { return Settings.PidFolder / (Lower(ServiceName) + ".pid"); }

std::string ServiceControl::UnitName() const { return Lower(ServiceName) + ".service"; }

std::uint32_t ServiceControl::ConfigureAndStart(const std::string& serviceName, std::uint32_t openDeviceFlags,
                                                const std::string& driverFilePath, const std::string& devicePath) {
    OpenDeviceFlags = openDeviceFlags;
    ServiceName = serviceName;
    DriverFilePath = driverFilePath;
    if (DriverFilePath.empty()) {
        std::error_code ec;
        // For the name WALDR this tries waldr in the program's folder first and falls back to the
        // system driver folder, without checking that the file exists there.
        const fs::path local = Settings.ProgramFolder / Lower(serviceName);
        DriverFilePath =
            fs::exists(local, ec) ? local.string() : (Settings.SystemDriverFolder / Lower(serviceName)).string();
    }
    DevicePath = devicePath.empty() ? serviceName : devicePath;
    // A bare name gets the device prefix, so WALDR becomes \\.\WALDR; a path that already starts
    // with two backslashes is kept.
    if (!DevicePath.starts_with("\\\\")) DevicePath = "\\\\.\\" + DevicePath;

    OpenManager();
    CreateOrUpdateService();
    StartService();
    if (OpenDevice)
        DeviceHandle = win32::CreateFileA(DevicePath.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                          win32::OPEN_EXISTING, OpenDeviceFlags, nullptr);
    manager_ = Manager::None;
    return ResultCode;
}

void ServiceControl::OpenManager() {
    std::error_code ec;
    manager_ = fs::is_directory(Settings.SystemdRunFolder, ec) ? Manager::Systemd : Manager::Direct;
}

std::string ServiceControl::UnitText() const {
    std::ostringstream unit;
    unit << "[Unit]\nDescription=" << ServiceName << "\n";
    for (const auto& dep : Dependencies) {
        // The TCP/IP service of the design is the network on this system.
        const std::string name = Lower(dep) == "tcpip" ? "network.target" : Lower(dep) + ".service";
        // Requires pulls the other unit in but sets no order; After adds the order.
        unit << "After=" << name << "\nRequires=" << name << "\n";
    }
    unit << "\n[Service]\nType=simple\nExecStart=" << UnitWord(DriverFilePath);
    for (const auto& a : Settings.DaemonArguments) unit << " " << UnitWord(a);
    unit << "\nRestart=no\n";
    // The same test decides between enable and disable below: without an [Install] section,
    // systemctl enable has nothing to link.
    if (StartType <= kServiceAutoStart) unit << "\n[Install]\nWantedBy=multi-user.target\n";
    return unit.str();
}

// Creating fails when the unit exists; then it is only rewritten when asked to.
void ServiceControl::CreateOrUpdateService() {
    if (manager_ != Manager::Systemd) return;
    std::error_code ec;
    const bool exists = fs::exists(UnitFile(), ec);
    if (exists && !UpdateExisting) return;
    try {
        fs::create_directories(Settings.UnitFolder);
        platform::WriteFileAtomically(UnitFile(), UnitText());
    } catch (const std::exception&) {
        // The new unit was not written, so there is nothing to reload; ConfigureAndStart still
        // goes on to try the start.
        return;
    }
    // systemd keeps its parsed units in memory, so it has to reread the file before enabling and
    // starting it.
    RunSystemctl({"daemon-reload"});
    if (StartType <= kServiceAutoStart)
        RunSystemctl({"enable", UnitName()});
    else
        RunSystemctl({"disable", UnitName()});
}

bool ServiceControl::ServiceRuns() {
    if (manager_ == Manager::Systemd) return RunSystemctl({"is-active", "--quiet", UnitName()});
    return PidFileNamesRunningDaemon(PidFile(), DriverFilePath);
}

// A service that already runs counts as started, and one the program did not
// start is never stopped by it.
void ServiceControl::StartService() {
    // Stays false when the service already ran; TDriverInterface waits for the device to appear
    // only when this is true.
    StartedNow = false;
    if (ServiceRuns()) {
        StopOnDestruction = false;
        return;
    }
    if (StartType == kServiceDisabled) return;
    if (manager_ == Manager::Systemd)
        StartedNow = RunSystemctl({"start", UnitName()});
    else if (manager_ == Manager::Direct)
        StartedNow = StartDirectly();
}

bool ServiceControl::RunSystemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv = Settings.Systemctl;
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
}

// Starts the daemon in its own session, detached from this program (a second
// fork, so that it is never this program's child), and records its pid.
bool ServiceControl::StartDirectly() {
    // Prepared before the fork: in a program with several threads the child may make only
    // async-signal-safe calls, and allocating memory is not one.
    std::vector<std::string> argvText = {DriverFilePath};
    argvText.insert(argvText.end(), Settings.DaemonArguments.begin(), Settings.DaemonArguments.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Carries the daemon's pid and, if exec fails, its errno. A successful exec closes the write
    // end through O_CLOEXEC, so the second read then meets end of file.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t middle = fork();
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (middle == 0) {
        // The middle process leads the new session, so the daemon is not its leader and cannot
        // gain a controlling terminal by opening one.
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0) {
            // Start as a service manager would: no blocked or ignored signals
            // inherited from this program.
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaction(sig, &byDefault, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            execv(argv[0], argv.data());
            const int err = errno;
            (void)!write(report[1], &err, sizeof err);
            // _exit skips exit handlers and the flushing of stdio buffers copied from this
            // program.
            _exit(127);
        }
        (void)!write(report[1], &daemon, sizeof daemon);
        _exit(daemon < 0 ? 1 : 0);
    }
    // This copy of the write end must be closed, or the second read would never see end of file.
    close(report[1]);
    pid_t daemon = -1;
    int execError = 0;
    const bool gotPid = read(report[0], &daemon, sizeof daemon) == sizeof daemon && daemon > 0;
    // Two values mean failure in whichever order the two processes wrote them, since both have the
    // same size.
    const bool execFailed = gotPid && read(report[0], &execError, sizeof execError) == sizeof execError;
    close(report[0]);
    // Reaps the middle process, which exits right after its write; the orphaned daemon passes to
    // init or a subreaper.
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}
    if (!gotPid || execFailed) return false;
    try {
        fs::create_directories(Settings.PidFolder);
        platform::WriteFileAtomically(PidFile(), std::to_string(daemon) + "\n");
    } catch (const std::exception&) {}
    return true;
}

void ServiceControl::StopService() {
    if (manager_ == Manager::None) OpenManager();
    if (OpenDevice) CloseDevice();
    bool stopped = false;
    if (manager_ == Manager::Systemd) {
        stopped = RunSystemctl({"stop", UnitName()});
        // The unit is removed only after a successful stop, and disabled first because systemctl
        // reads its [Install] section for that.
        if (stopped && DeleteAfterStop) {
            RunSystemctl({"disable", UnitName()});
            std::error_code ec;
            fs::remove(UnitFile(), ec);
            RunSystemctl({"daemon-reload"});
        }
    } else if (manager_ == Manager::Direct) {
        const pid_t pid = ReadPid(PidFile());
        // The name is checked before the signal, so a stale pid file does not hit an unrelated
        // process. The wait lasts at most 100 × 20 ms = 2 seconds, and the pid file is removed
        // even if the daemon is still finishing.
        if (PidFileNamesRunningDaemon(PidFile(), DriverFilePath) && kill(pid, SIGTERM) == 0) {
            // Bounded wait, so the caller may start it again at once.
            for (int i = 0; i < 100 && ProcessAlive(pid); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::error_code ec;
            fs::remove(PidFile(), ec);
        }
    }
    manager_ = Manager::None;
}

}  // namespace pavise
