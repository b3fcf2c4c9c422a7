// `pavisectl watch`: follows the daemon's packet log and connection table
// until Ctrl-C. Each round empties the log ring (as the program's own log
// reader does) and prints the connection rows that appeared (+), changed (~)
// or went away (-), each stamped with the time.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include "log/PacketLogText.h"
#include "platform/ProgramFolder.h"
#include "tools/pavisectl/Command.h"
#include "tools/pavisectl/DeviceLink.h"
#include "tools/pavisectl/LogPrinter.h"

namespace {

namespace fs = std::filesystem;

constexpr long kMinIntervalMs = 100;
constexpr long kMaxIntervalMs = 10000;

struct WatchOptions {
    long intervalMs = 1000;
    fs::path programDir;
};

WatchOptions ParseOptions(const pavisectl::Args& args) {
    WatchOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) throw pavisectl::UsageError(args[i] + " needs a value");
        const std::string& word = args[i];
        const std::string& value = args[++i];
        if (word == "--device")
            ::setenv("WALDR_DEVICE", value.c_str(), 1);
        else if (word == "--dir")
            o.programDir = value;
        else if (word == "--interval") {
            char* end = nullptr;
            o.intervalMs = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || o.intervalMs < kMinIntervalMs || o.intervalMs > kMaxIntervalMs)
                throw pavisectl::UsageError("--interval is " + std::to_string(kMinIntervalMs) + " to " +
                                            std::to_string(kMaxIntervalMs) + " milliseconds");
        } else
            throw pavisectl::UsageError("unknown option " + word);
    }
    if (o.programDir.empty()) o.programDir = platform::ProgramFolder();
    return o;
}

using RowKey = std::pair<std::uint32_t, std::uint32_t>;
using Rows = std::map<RowKey, pavisectl::ConnectionEntry>;

Rows ByKey(const std::vector<pavisectl::ConnectionEntry>& entries) {
    Rows rows;
    for (const auto& e : entries) rows[{e.record.AddressId, e.record.ConnectionId}] = e;
    return rows;
}

// The rows that appeared (+), changed (~) or went away (-).
std::vector<std::pair<char, pavisectl::ConnectionEntry>> Changes(const Rows& before, const Rows& now) {
    std::vector<std::pair<char, pavisectl::ConnectionEntry>> changes;
    for (const auto& [key, row] : now) {
        const auto old = before.find(key);
        if (old == before.end())
            changes.emplace_back('+', row);
        else if (std::memcmp(&old->second, &row, sizeof row) != 0)
            changes.emplace_back('~', row);
    }
    for (const auto& [key, row] : before)
        if (!now.contains(key)) changes.emplace_back('-', row);
    return changes;
}

// Stamped like the log lines, so both read as one timeline.
void PrintChanges(pavisectl::DeviceLink& device, const Rows& before, const Rows& now) {
    const auto changes = Changes(before, now);
    std::vector<pavisectl::ConnectionEntry> rows;
    for (const auto& change : changes) rows.push_back(change.second);
    const auto names = device.RemoteHostNames(rows);
    for (std::size_t i = 0; i < changes.size(); ++i)
        std::cout << "[" << LongTimeText() << "] " << changes[i].first << " "
                  << pavisectl::ConnectionText(rows[i], names[i]) << "\n";
}

// Ctrl-C and SIGTERM are blocked and taken synchronously between rounds, so a
// stop never lands in the middle of a device call or a printed line.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigprocmask(SIG_BLOCK, &set_, &previous_);
    }
    ~StopSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    // Waits up to `ms`; true once a stop signal came.
    bool WaitFor(long ms) {
        timespec left{ms / 1000, (ms % 1000) * 1000000L};
        for (;;) {
            if (sigtimedwait(&set_, nullptr, &left) > 0) return true;
            if (errno == EAGAIN) return false;
            if (errno != EINTR) throw std::runtime_error(std::string("waiting: ") + std::strerror(errno));
        }
    }

private:
    sigset_t set_{}, previous_{};
};

int Watch(const pavisectl::Args& args) {
    const WatchOptions o = ParseOptions(args);
    StopSignals stop;
    pavisectl::DeviceLink device;
    pavisectl::LogPrinter printer(o.programDir, "watch", "");
    std::cerr << "watching the log and the connections every " << o.intervalMs << " ms; Ctrl-C stops\n";
    Rows rows;
    do {
        const auto log = device.ReadLog();
        const auto names = device.RemoteHostNames(log);
        for (std::size_t i = 0; i < log.size(); ++i) printer.Print(log[i], names[i]);
        Rows now = ByKey(device.ReadConnections());
        PrintChanges(device, rows, now);
        rows = std::move(now);
        std::cout.flush();
    } while (!stop.WaitFor(o.intervalMs));
    return 0;
}

pavisectl::RegisterCommand reg("watch",
                               "watch [--device PATH] [--interval MS] [--dir PROGRAMFOLDER]   "
                               "(follows the packet log and the connection table until Ctrl-C; "
                               "empties the daemon's log ring as the program does)",
                               Watch);

}  // namespace
