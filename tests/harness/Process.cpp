/*
 * Runs commands or C++ functions in forked children, optionally inside a named network namespace,
 * and captures what they print. Foreground runs send output through two pipes that Collect drains
 * until the child is reaped; background runs write to a temporary file owned by a Process, which
 * also stops and reaps the child. Both kinds share PrepareChild, and each child leads its own
 * process group so that signals reach its descendants too. The waiting helpers poll the kernel's
 * socket tables from inside the namespace, so they never open a connection to the server under
 * test.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pavise::harness {
namespace {

using Clock = std::chrono::steady_clock;

// Refuses names that would point outside /run/netns, such as ".." or anything with a slash. An
// empty name throws as well, so ThroughNamespace tests for it first.
std::string NamespacePath(const std::string& ns) {
    if (ns.empty() || ns.find('/') != std::string::npos || ns == "." || ns == "..")
        throw std::invalid_argument("bad namespace name: " + ns);
    return "/run/netns/" + ns;
}

Argv ThroughNamespace(const std::string& ns, const Argv& argv) {
    if (argv.empty()) throw std::invalid_argument("empty command");
    if (ns.empty()) return argv;
    // Called only for its check: a bad name throws here, before anything is forked.
    NamespacePath(ns);
    Argv full{"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137. A program that itself exits with 137
// looks the same.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The call on the plain pid covers a child whose group does not exist yet.
void SignalGroup(pid_t pid, int sig) {
    // The child leads its own process group, so this also reaches programs it started.
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

// Runs in the forked child before exec or fn: dies with the parent, gets its own group.
void PrepareChild(pid_t parent, int outFd, int errFd) {
    // The parent makes the same call after fork, so the group exists whichever of the two runs
    // first.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call would never trigger the death signal. Checking
    // afterwards closes that gap, since an orphan has a different parent pid.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 survive exec while the
    // originals close.
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
}

// Owns both ends of a pipe. The value -1 marks a closed end, so an end can be closed early and the
// destructor does not close it twice.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (fds[0] >= 0) close(fds[0]);
        fds[0] = -1;
    }
    void CloseWrite() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
};

// Needs a non-blocking descriptor; on a blocking one the loop would hang once the pipe is empty. A
// read error other than EINTR also returns false, so the caller simply tries again later.
bool Drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0;  // true at end of file, false when nothing more is ready
    }
}

// Gathers the child's output until it exits (or the deadline passes) and reaps it.
// A grandchild that keeps the pipes open does not hold up the result once the child ended.
ExecResult Collect(pid_t pid, Pipe& out, Pipe& err, Millis timeout) {
    // The parent's copies of the write ends must go first, or the pipes would never report end of
    // file.
    out.CloseWrite();
    err.CloseWrite();
    fcntl(out.fds[0], F_SETFL, O_NONBLOCK);
    fcntl(err.fds[0], F_SETFL, O_NONBLOCK);
    ExecResult result;
    const auto deadline = Clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    std::optional<int> status;
    while (!status) {
        pollfd pfds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
        // poll skips negative descriptors. A pipe at end of file would otherwise be ready every
        // time and make the loop spin.
        if (!outOpen) pfds[0].fd = -1;
        if (!errOpen) pfds[1].fd = -1;
        // The 20 ms cap lets the loop notice an exit or the deadline even when no output arrives.
        poll(pfds, 2, 20);
        if (outOpen && Drain(out.fds[0], result.out)) outOpen = false;
        if (errOpen && Drain(err.fds[0], result.err)) errOpen = false;
        int st = 0;
        // Tested before the deadline, so a child that has ended by then is reported as finished
        // and not as timed out.
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = st;
        } else if (Clock::now() >= deadline) {
            result.timedOut = true;
            SignalGroup(pid, SIGKILL);
            waitpid(pid, &st, 0);
            status = st;
        }
    }
    // The child may have written between the last drain and its exit; that text is still in the
    // pipe.
    if (outOpen) Drain(out.fds[0], result.out);
    if (errOpen) Drain(err.fds[0], result.err);
    result.exitCode = DecodeStatus(*status);
    return result;
}

// The pointers refer to the strings inside argv, which must stay alive and unchanged while they
// are used. The closing null is what execvp needs to find the end.
std::vector<char*> CStrings(const Argv& argv) {
    std::vector<char*> c;
    for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    return c;
}

// Moves only the calling thread. CLONE_NEWNET makes setns fail if the file is some other kind of
// namespace.
int EnterNamespace(const std::string& ns) {
    int fd = open(NamespacePath(ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    return rc;
}

}  // namespace

ExecResult Exec(const std::string& ns, const Argv& argv, Millis timeout) {
    const Argv full = ThroughNamespace(ns, argv);
    auto args = CStrings(full);
    Pipe out, err;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        PrepareChild(parent, out.fds[1], err.fds[1]);
        execvp(args[0], args.data());
        // dprintf writes straight to the descriptor. Text left in a stdio buffer would be lost at
        // _exit.
        dprintf(STDERR_FILENO, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    return Collect(pid, out, err, timeout);
}

namespace {

// The forked child's part of RunInNamespace and SpawnInNamespace: fn's return
// value becomes the exit status.
[[noreturn]] void RunChild(const std::string& ns, const std::function<int()>& fn) {
    if (EnterNamespace(ns) != 0) {
        dprintf(STDERR_FILENO, "setns %s: %s\n", ns.c_str(), strerror(errno));
        _exit(126);
    }
    // Stays 125 when fn throws, so the parent sees a failure along with the message on stderr.
    int code = 125;
    try {
        code = fn();
    } catch (const std::exception& e) {
        std::cerr << "exception: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "unknown exception\n";
    }
    // _exit flushes nothing, so whatever fn printed through streams or stdio has to be pushed out
    // here.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A parent receives only the low eight bits: -1 arrives as 255, and 256 arrives as 0.
    _exit(code & 0xff);
}

// Forks a child whose stdout and stderr go to a fresh output file and that
// runs `child`, which must not return.
Process SpawnChild(const std::function<void()>& child) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pvt-out-XXXXXX").string();
    // mkostemp replaces the X characters in place, so from here on pattern is the real path that
    // Process later removes.
    int outFd = mkostemp(pattern.data(), O_CLOEXEC);
    if (outFd < 0) throw std::runtime_error(std::string("mkostemp: ") + strerror(errno));
    // Text still buffered at fork would be copied into the child, whose own flush would then write
    // it into the captured output.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(outFd);
        std::filesystem::remove(pattern);
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid == 0) {
        // Both streams share one open file and so one offset, which keeps their writes from
        // overwriting each other.
        PrepareChild(parent, outFd, outFd);
        child();
        // Reached when Spawn's function returns after a failed execvp.
        _exit(127);
    }
    setpgid(pid, pid);
    close(outFd);
    return Process(pid, pattern);
}

}  // namespace

ExecResult RunInNamespace(const std::string& ns, const std::function<int()>& fn, Millis timeout) {
    // Checks the name in the parent, where a bad one can throw to the caller.
    NamespacePath(ns);
    Pipe out, err;
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        PrepareChild(parent, out.fds[1], err.fds[1]);
        RunChild(ns, fn);
    }
    setpgid(pid, pid);
    return Collect(pid, out, err, timeout);
}

Process SpawnInNamespace(const std::string& ns, const std::function<int()>& fn) {
    NamespacePath(ns);
    // Capturing by reference is enough: the fork happens before SpawnChild returns, and the child
    // works on its own copy of the stack.
    return SpawnChild([&] { RunChild(ns, fn); });
}

Process::Process(pid_t pid, std::filesystem::path outputFile) : pid_(pid), outputFile_(std::move(outputFile)) {}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), status_(other.status_), outputFile_(std::move(other.outputFile_)) {
    // With no pid and no path, the moved-from object's Release neither stops the program nor
    // deletes its file.
    other.pid_ = -1;
    other.outputFile_.clear();
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The program held so far is stopped and its file removed before the new one is taken
        // over.
        Release();
        pid_ = other.pid_;
        status_ = other.status_;
        outputFile_ = std::move(other.outputFile_);
        other.pid_ = -1;
        other.outputFile_.clear();
    }
    return *this;
}

Process::~Process() { Release(); }

void Process::Release() {
    if (pid_ > 0) Stop();
    pid_ = -1;
    if (!outputFile_.empty()) {
        std::error_code ec;
        // The error_code form does not throw on a failed removal, which matters because
        // destructors come through here.
        std::filesystem::remove(outputFile_, ec);
        outputFile_.clear();
    }
}

// Wait(0) makes one check and reaps the child if it has ended; the status is kept for later calls.
bool Process::Running() { return pid_ > 0 && !Wait(Millis(0)); }

void Process::Signal(int sig) const {
    // Once the status is known the pid has been given up, and the system may have handed it to
    // another process.
    if (pid_ > 0 && !status_) SignalGroup(pid_, sig);
}

// The first status found is stored and returned from then on, since a child can be reaped only
// once. nullopt means either still running at the deadline or no program held.
std::optional<int> Process::Wait(Millis timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = DecodeStatus(st);
        } else if (r < 0 && errno != EINTR) {
            status_ = -1;  // not our child any more; nothing left to reap
        } else if (Clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(Millis(10));
        }
    }
    return status_;
}

// A program that handles SIGTERM gives its own status, one that dies of it gives 143, and one that
// outlasts the grace time gives 137.
int Process::Stop(Millis grace) {
    if (pid_ <= 0) return -1;
    if (status_) return *status_;
    SignalGroup(pid_, SIGTERM);
    if (auto st = Wait(grace)) return *st;
    SignalGroup(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
    status_ = DecodeStatus(st);
    return *status_;
}

std::string Process::Output() const {
    std::ifstream in(outputFile_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rereads the whole file on each poll. It does not watch for the program's end, so missing text
// costs the full timeout.
bool Process::WaitForOutput(const std::string& text, Millis timeout) const {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeout);
}

Process Spawn(const std::string& ns, const Argv& argv) {
    const Argv full = ThroughNamespace(ns, argv);
    auto args = CStrings(full);
    return SpawnChild([&] {
        execvp(args[0], args.data());
        dprintf(STDERR_FILENO, "exec %s: %s\n", args[0], strerror(errno));
    });
}

ScopedNetns::ScopedNetns(const std::string& ns) {
    // Network namespaces belong to threads, so the path goes through thread-self; /proc/self would
    // show the main thread's.
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) throw std::runtime_error("cannot open own network namespace");
    if (EnterNamespace(ns) != 0) {
        // close may overwrite errno, so it is saved for the message. The descriptor is closed by
        // hand because a throwing constructor gets no destructor call.
        int e = errno;
        close(original_);
        throw std::runtime_error("cannot enter namespace " + ns + ": " + strerror(e));
    }
}

ScopedNetns::~ScopedNetns() {
    if (setns(original_, CLONE_NEWNET) != 0) std::terminate();  // a thread left stranded would mislead every later test
    close(original_);
}

namespace {

// True if /proc/thread-self/net/<table> lists a local port, optionally in one state.
bool TableHasPort(const char* table, std::uint16_t port, const char* state) {
    // Opened anew on each call, which gives a fresh table from the namespace the thread is in at
    // that moment.
    std::ifstream in(std::string("/proc/thread-self/net/") + table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        if (!(fields >> slot >> local >> remote >> st)) continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        // The port is hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90, which is
        // 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (!state || st == state) return true;
    }
    return false;
}

bool WaitForTables(const std::string& ns, std::uint16_t port, const char* v4, const char* v6, const char* state,
                   Millis timeout) {
    // WaitFor runs the check on this same thread, so every poll reads the tables of ns until the
    // function returns.
    ScopedNetns inside(ns);
    return WaitFor([&] { return TableHasPort(v4, port, state) || TableHasPort(v6, port, state); }, timeout);
}

}  // namespace

bool WaitFor(const std::function<bool()>& pred, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so pred runs at least once even with a zero timeout.
        if (pred()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Millis(20));
    }
}

bool WaitForTcpListen(const std::string& ns, std::uint16_t port, Millis timeout) {
    // 0A is the kernel's code for a listening TCP socket. The tcp6 table counts too, because an
    // IPv6 listener can also accept IPv4 connections.
    return WaitForTables(ns, port, "tcp", "tcp6", "0A", timeout);
}

bool WaitForUdpBound(const std::string& ns, std::uint16_t port, Millis timeout) {
    // UDP has no listening state, so any socket with that local port is enough.
    return WaitForTables(ns, port, "udp", "udp6", nullptr, timeout);
}

// The directory is a macro that must be defined at build time. The path is not checked, so a wrong
// name shows up only when the program is started.
std::string TestProgram(const std::string& name) { return std::string(PAVISE_HARNESS_PROGRAM_DIR) + "/" + name; }

}  // namespace pavise::harness
