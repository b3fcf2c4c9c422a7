// Runs the real waldr binary on a socket in a temporary folder for one test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "DeviceTestSupport.h"

namespace devicetest {

class DaemonProcess {
public:
    // `socketPath` empty: a socket in a fresh folder of the test's own.
    explicit DaemonProcess(const std::string& group = PrimaryGroupName(), const std::string& socketPath = "") {
        socket = socketPath.empty() ? (dir.path / "WALDR").string() : socketPath;
        log = (dir.path / "waldr.log").string();
        const std::string config = (dir.path / "waldr.conf").string();
        std::ofstream(config) << "# no settings: the flags decide\n";
        ::setenv("WALDR_DEVICE", socket.c_str(), 1);
        pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(fd, 2);
            // As root the daemon installs its netfilter chain: give it a network
            // namespace of its own so the machine's rules are never touched.
            if (::geteuid() == 0)
                ::execl("/usr/bin/unshare", "unshare", "--net", PAVISE_PROGRAM_DIR "/waldr", "--foreground", "--config",
                        config.c_str(), "--device", socket.c_str(), "--group", group.c_str(),
                        static_cast<char*>(nullptr));
            ::execl(PAVISE_PROGRAM_DIR "/waldr", "waldr", "--foreground", "--config", config.c_str(), "--device",
                    socket.c_str(), "--group", group.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        WaitUntil([&] {
            win32::HANDLE h = OpenDevice();
            if (h == win32::INVALID_HANDLE_VALUE) return Exited();
            win32::CloseHandle(h);
            return ready = true;
        });
    }

    ~DaemonProcess() {
        if (pid > 0 && !Exited()) Stop();
    }

    // SIGTERM, then the exit status (-1 when it had to be killed).
    int Stop() {
        ::kill(pid, SIGTERM);
        if (WaitUntil([&] { return Exited(); })) return exitStatus;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }

    bool Exited() {
        if (pid <= 0) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return true;
    }

    std::string Log() const {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    TempDir dir;
    std::string socket, log;
    pid_t pid = -1;
    int exitStatus = -1;
    bool ready = false;
};

}  // namespace devicetest
