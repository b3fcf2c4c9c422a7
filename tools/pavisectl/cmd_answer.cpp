// pavisectl answer: the program's event channel without its windows. Requests
// are decided by the application rules of a program folder, as the desktop
// program decides them, on the program the daemon established when it acted
// (the pid may run another program by the time the request is read); a
// request whose program cannot be read is denied. A request no rule settles,
// which the program would put to the user, gets the --unknown verdict. The
// folder's rules are loaded into the daemon as its application table, at the
// start and again on SIGHUP, which reloads them. Runs until SIGTERM or
// SIGINT, then stops answering and denies whatever still waits; the daemon
// goes on deciding by the table.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "app/AppAccess.h"
#include "app/KernalCallBack.h"
#include "app/ModuleInfor.h"
#include "driverlink/DriverInterface.h"
#include "platform/ProgramFolder.h"
#include "platform/identity/ProcessIdentity.h"
#include "store/TDM.h"
#include "tools/pavisectl/Command.h"

namespace {

namespace fs = std::filesystem;

// One line per request, with the program it was decided on.
void PrintRequest(const pavise::TAppQuestion& question, pavise::TAnswer answer, const char* how) {
    const waldr::AppRequest& r = question.Record;
    const identity::ProcessIdentity* who = question.Identity ? &*question.Identity : nullptr;
    if (!who) how = "program unknown";
    const auto& a = r.RemoteAddr.bytes;
    const std::string uid = who ? std::to_string(who->uid) : "-";
    std::printf("%s pid=%u uid=%s path=%s address=%u.%u.%u.%u:%u verdict=%s (%s)\n",
                waldr::AppOperationName(r.Operation, "unknown"), unsigned(r.ProcessId), uid.c_str(),
                who ? who->path.c_str() : "-", a[0], a[1], a[2], a[3], unsigned(r.Port),
                answer == pavise::TAnswer::Allow ? "allow" : "deny", how);
    std::fflush(stdout);
}

struct Options {
    fs::path programDir;
    pavise::TAnswer unknownAnswer = pavise::TAnswer::Deny;
};

Options ParseOptions(const pavisectl::Args& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) throw pavisectl::UsageError(args[i] + " needs a value");
        const std::string& word = args[i];
        const std::string& value = args[++i];
        if (word == "--device")
            ::setenv("WALDR_DEVICE", value.c_str(), 1);
        else if (word == "--dir")
            o.programDir = value;
        else if (word == "--unknown") {
            if (value != "allow" && value != "deny") throw pavisectl::UsageError("--unknown is allow or deny");
            o.unknownAnswer = value == "allow" ? pavise::TAnswer::Allow : pavise::TAnswer::Deny;
        } else
            throw pavisectl::UsageError("unknown option " + word);
    }
    if (o.programDir.empty()) o.programDir = platform::ProgramFolder();
    if (!fs::is_directory(o.programDir)) throw std::runtime_error(o.programDir.string() + ": no such program folder");
    return o;
}

int RunAnswer(const pavisectl::Args& args) {
    const Options o = ParseOptions(args);

    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals reach only the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    store::TDM dm(o.programDir);
    std::recursive_mutex rulesLock;
    pavise::TModuleInfor modules;
    pavise::TAppAccess access(dm, rulesLock, modules);

    pavise::TDriverInterface driver(nullptr);
    if (!driver.DeviceOpened) {
        std::cerr << "pavisectl answer: the device is not available\n";
        return 1;
    }
    std::mutex queueLock;
    pavise::TKernalCallBack channel(queueLock);
    channel.Synchronize = [](const std::function<void()>& call) { call(); };
    channel.OnAppRequest = [&](const pavise::TAppQuestion& q) { return access.RulesAnswer(q); };
    channel.OnRuleAnswered = [](const pavise::TAppQuestion& q, pavise::TAnswer answer) {
        PrintRequest(q, answer, "rule");
    };
    const auto loadTable = [&] {
        const auto table = access.CompileAppTable();
        if (table && !channel.LoadAppTable(*table))
            std::fprintf(stderr, "pavisectl answer: the daemon did not take the application table\n");
    };
    access.OnRulesChanged = loadTable;
    channel.OnAskUser = [&](const pavise::TAppQuestion& q) {
        PrintRequest(q, o.unknownAnswer, "no rule");
        channel.Answer(q, o.unknownAnswer);
    };
    driver.OnDeviceReopened = [&](win32::HANDLE handle) {
        channel.SetDeviceHandle(handle);
        loadTable();
    };
    channel.SetDeviceHandle(driver.DeviceHandle);
    loadTable();

    if (const std::uint32_t status = driver.SetAppControl(true)) {
        std::fprintf(stderr, "pavisectl answer: the driver answered 0x%08X\n", status);
        return 1;
    }
    channel.SetActive(true);
    std::cerr << "answering requests; SIGTERM or SIGINT stops\n";

    int signal = 0;
    while (sigwait(&stopSignals, &signal) == 0 && signal == SIGHUP) {
        std::lock_guard lock(rulesLock);
        dm.ReloadAppRules();
        std::cerr << "the application rules were reloaded\n";
    }

    // Control off first, so no new request is parked behind the flush; the
    // channel denies what is still queued when it goes, after its worker
    // ended: the ask handler runs on that worker and holds its question.
    driver.SetAppControl(false);
    return 0;
}

pavisectl::RegisterCommand reg("answer",
                               "answer [--device PATH] [--dir PROGRAMFOLDER] [--unknown allow|deny]  "
                               "(answer per-program requests by the folder's application rules until stopped)",
                               RunAnswer);

}  // namespace
