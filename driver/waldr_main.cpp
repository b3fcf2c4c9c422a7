// waldr: the daemon that stands in for the kernel driver. It loads the driver,
// serves its device socket and unloads it on SIGTERM or SIGINT.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/DaemonSettings.h"
#include "driver/Driver.h"
#include "platform/vxd/DeviceSocket.h"

namespace {

constexpr const char* kUsage =
    "usage: waldr [--foreground] [--device PATH] [--group NAME] [--queue N] [--config FILE]\n";

void PrepareDeviceDirectory(const std::string& path) {
    const auto dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0755);
    }
}

}  // namespace

int main(int argc, char** argv) {
    waldr::DaemonSettings settings;
    std::string error;
    if (!waldr::ParseDaemonArgs(std::vector<std::string>(argv + 1, argv + argc), settings, error)) {
        std::fprintf(stderr, "waldr: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (!settings.foreground && ::daemon(0, 1) != 0) {
        std::perror("waldr: daemon");
        return 1;
    }
    // Signals are taken by sigwait below only; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    waldr::Driver driver;
    vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_INIT);

    PrepareDeviceDirectory(settings.device);
    vxd::DeviceSocket device(driver.Descriptor(),
                             {settings.device, settings.group,
                              {waldr::CTL_SET_REQUEST_EVENT, waldr::CTL_SET_ANSWER_EVENT}});
    if (!device.Start(error)) {
        std::fprintf(stderr, "waldr: %s\n", error.c_str());
        vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_EXIT);
        return 1;
    }
    std::fprintf(stderr, "waldr: serving %s (group %s, queue %u)\n", settings.device.c_str(), settings.group.c_str(),
                 settings.queue);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "waldr: stopping on signal %d\n", signal);
    device.Stop();
    vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_EXIT);
    return 0;
}
