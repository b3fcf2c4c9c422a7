#pragma once
// Running programs and code inside named network namespaces (/run/netns/<name>).
// An empty namespace name means the caller's own namespace.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pavise::harness {

using Argv = std::vector<std::string>;
using Millis = std::chrono::milliseconds;

struct ExecResult {
    int exitCode = -1;  // exit status, or 128 + signal number
    bool timedOut = false;
    std::string out;
    std::string err;
    bool Ok() const { return !timedOut && exitCode == 0; }
};

// Runs argv (no shell) through `ip netns exec <ns>`, capturing stdout and stderr.
// A program still running at the timeout is killed.
ExecResult Exec(const std::string& ns, const Argv& argv, Millis timeout = Millis(10000));

// Runs fn in a forked child that has entered the namespace; the child's stdout/stderr
// and fn's return value come back as the result. GoogleTest assertions do not work in
// the child: report through the return value and output instead.
ExecResult RunInNamespace(const std::string& ns, const std::function<int()>& fn, Millis timeout = Millis(10000));

// A program started in the background. Stopping (SIGTERM, SIGKILL after a grace time)
// and reaping happen at destruction at the latest. The program also gets SIGKILL when
// the thread that started it exits, so start long-lived programs from the test's thread.
class Process {
public:
    Process() = default;
    Process(pid_t pid, std::filesystem::path outputFile);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int sig) const;
    // Waits for the program to end on its own; nullopt if it is still running.
    std::optional<int> Wait(Millis timeout);
    // SIGTERM, then SIGKILL after grace; returns the exit status (128 + signal if killed).
    int Stop(Millis grace = Millis(2000));
    // Everything the program wrote to stdout and stderr so far.
    std::string Output() const;
    bool WaitForOutput(const std::string& text, Millis timeout = Millis(5000)) const;

private:
    void Release();
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outputFile_;
};

Process Spawn(const std::string& ns, const Argv& argv);
// Runs fn in the background in a forked child that has entered the namespace; fn's
// return value becomes the exit status and the child's output is what Output() reads.
// As with RunInNamespace, GoogleTest assertions do not work in the child.
Process SpawnInNamespace(const std::string& ns, const std::function<int()>& fn);

// Moves the calling thread into a namespace until destruction (sockets created meanwhile
// stay in that namespace).
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string& ns);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

private:
    int original_ = -1;
};

// Polls pred every 20 ms until it holds (true) or the timeout passes (false).
bool WaitFor(const std::function<bool()>& pred, Millis timeout = Millis(5000));

// Polls the namespace's socket tables until a TCP listener (or a bound UDP socket) on
// the port appears, without connecting to it.
bool WaitForTcpListen(const std::string& ns, std::uint16_t port, Millis timeout = Millis(5000));
bool WaitForUdpBound(const std::string& ns, std::uint16_t port, Millis timeout = Millis(5000));

// Full path of a helper program built next to the tests (tcp_probe, tcp_sink, ...).
std::string TestProgram(const std::string& name);

}  // namespace pavise::harness
