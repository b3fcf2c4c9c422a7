// A cgroup2 folder of a test's own below the machine's root cgroup, and
// processes forked into it. Hooks are attached only to such a folder, never
// to the root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/identity/SocketCallers.h"

namespace identitytest {

class TestCgroup {
public:
    TestCgroup() {
        const auto root = identity::Cgroup2Root();
        if (!root) throw std::runtime_error("no cgroup2 mount");
        static int serial = 0;
        path_ = *root / ("pavise-identity-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directory(path_);
    }
    ~TestCgroup() {
        // A probe left behind (a failed test) is ended so the folder can go.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (::rmdir(path_.c_str()) == 0 || errno != EBUSY) return;
            std::ifstream procs(path_ / "cgroup.procs");
            for (pid_t pid; procs >> pid;) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Moves the calling process (all its threads) into the folder.
    bool Join() const {
        std::ofstream procs(path_ / "cgroup.procs");
        procs << ::getpid() << std::flush;
        return bool(procs);
    }

private:
    std::filesystem::path path_;
};

// Blocking, bounded transfer of plain values over a pipe.
class Channel {
public:
    Channel(int in, int out) : in_(in), out_(out) {}
    template <typename T>
    bool Send(const T& value) const {
        return ::write(out_, &value, sizeof value) == ssize_t(sizeof value);
    }
    template <typename T>
    std::optional<T> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        T value;
        auto* at = reinterpret_cast<char*>(&value);
        std::size_t got = 0;
        while (got < sizeof value) {
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
            const ssize_t n = ::read(in_, at + got, sizeof value - got);
            if (n <= 0) return std::nullopt;
            got += std::size_t(n);
        }
        return value;
    }

private:
    int in_, out_;
};

// A forked process that joins the cgroup (when given one), then runs `body` with a channel to
// the test. GoogleTest assertions do not work in it: body returns its exit
// status and reports values through the channel.
class Probe {
public:
    explicit Probe(const std::function<int(const Channel&)>& body) : Probe(nullptr, body) {}
    Probe(const TestCgroup* cgroup, const std::function<int(const Channel&)>& body) {
        int down[2], up[2];
        if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            if (cgroup && !cgroup->Join()) ::_exit(100);
            ::_exit(body(Channel(down[0], up[1])));
        }
        ::close(down[0]);
        ::close(up[1]);
        toProbe_ = down[1];
        fromProbe_ = up[0];
    }
    ~Probe() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(toProbe_);
        ::close(fromProbe_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t Pid() const { return pid_; }
    Channel Link() const { return Channel(fromProbe_, toProbe_); }
    // The exit status, waiting at most ten seconds; -1 when it had to be killed.
    int Wait() {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int toProbe_ = -1, fromProbe_ = -1;
    bool reaped_ = false;
};

}  // namespace identitytest
