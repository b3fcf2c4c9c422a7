// Settings of the waldr daemon: command-line flags over an optional config file.
#pragma once

#include <string>
#include <vector>

namespace waldr {

struct DaemonSettings {
    std::string device;            // device socket path
    std::string group = "waldr";   // besides root, members of this group may open the device
    unsigned queue = 0;            // netfilter queue number of the packet interception
    unsigned busyPollMicros = 50;  // how long the queue reader polls on between close packets
    bool foreground = false;
    bool fastPath = true;  // connections that can only pass skip the queue
    // Where the last filter table loaded is kept and applied again at start;
    // empty: nothing is kept.
    std::string stateDir;
    // With the daemon gone (crashed), queued packets pass (open) or are dropped until it is back (closed).
    bool failOpen = true;
    // Only remove a chain an earlier daemon left (failing closed, a stop
    // leaves it) and exit: the firewall turned off for good.
    bool removeRules = false;
    // Socket owners are recorded by eBPF hooks as programs act; off: found
    // by walking /proc, as where the hooks cannot load.
    bool identityHooks = true;
    // The cgroup2 folder the hooks are attached to; empty: the root of the
    // cgroup2 mount, so that every program is seen. Tests give one of theirs.
    std::string identityCgroup;
    // The traffic history (kept in the state folder): how often its counts are
    // written, and how large its file may grow.
    unsigned historyFlushSeconds = 60;
    unsigned historySizeMegabytes = 64;
};

constexpr const char* kDefaultConfigFile = "/etc/waldr.conf";

// Reads "name = value" lines (device, group, queue, busy-poll, foreground, fast-path, state-dir, fail,
// identity-hooks, identity-cgroup, history-flush, history-size; '#' starts a comment) into `settings`. False with
// `error` on an unreadable file or a bad line.
bool LoadConfigFile(const std::string& path, DaemonSettings& settings, std::string& error);

// Parses the arguments after the program name: --foreground, --device PATH,
// --group NAME, --queue N, --busy-poll MICROSECONDS, --fast-path on|off, --state-dir DIR, --fail open|closed,
// --identity-hooks on|off, --identity-cgroup DIR, --history-flush SECONDS (1-3600),
// --history-size MEGABYTES (1-65536), --config FILE, --remove-rules. The config file (the default one only when it exists) is read
// first, flags override it. The device defaults to $WALDR_DEVICE, else /run/waldr/WALDR. A state folder and a cgroup
// folder must be absolute paths.
bool ParseDaemonArgs(const std::vector<std::string>& args, DaemonSettings& settings, std::string& error);

}  // namespace waldr
