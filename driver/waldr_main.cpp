// waldr: the daemon that stands in for the kernel driver. It loads the driver,
// serves its device socket and unloads it on SIGTERM or SIGINT (failing
// closed, leaving its chain for the next start; --remove-rules removes it);
// SIGHUP (a firewall manager's reload) has it check its netfilter chain at once.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/DaemonSettings.h"
#include "driver/Waldr.h"
#include "platform/ndis/NetfilterChain.h"

namespace {

constexpr const char* kUsage =
    "usage: waldr [--foreground] [--device PATH] [--group NAME] [--queue N] [--busy-poll MICROSECONDS]\n"
    "             [--fast-path on|off] [--fail open|closed] [--state-dir DIR] [--identity-hooks on|off]\n"
    "             [--identity-cgroup DIR] [--config FILE]\n"
    "       waldr --remove-rules   (removes the netfilter rules a daemon left, failing closed, and exits)\n";

}  // namespace

int main(int argc, char** argv) {
    waldr::DaemonSettings settings;
    std::string error;
    if (!waldr::ParseDaemonArgs(std::vector<std::string>(argv + 1, argv + argc), settings, error)) {
        std::fprintf(stderr, "waldr: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (settings.removeRules) {
        ndis::NetfilterChain::Remove(ndis::NetfilterOptions{});
        std::fprintf(stderr, "waldr: the netfilter rules are removed\n");
        return 0;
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
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    waldr::Waldr waldr(settings);
    if (!waldr.Start(error)) {
        std::fprintf(stderr, "waldr: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "waldr: serving %s (group %s, queue %u)\n", settings.device.c_str(), settings.group.c_str(),
                 settings.queue);

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0 || signal == SIGHUP) {
        if (signal == SIGHUP) waldr.CheckChains();
        signal = 0;
    }
    std::fprintf(stderr, "waldr: stopping on signal %d\n", signal);
    waldr.Stop();
    return 0;
}
