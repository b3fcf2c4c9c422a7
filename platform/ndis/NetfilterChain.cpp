#include "platform/ndis/NetfilterChain.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace ndis {

namespace {

// Runs an iptables program with `args` (never through a shell), its input
// from `input` when that is not -1 and its output into `output` when given;
// true when it exits 0.
bool Iptables(const std::string& program, const std::vector<std::string>& args, bool quiet, int input = -1,
              std::string* output = nullptr) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int out = output ? memfd_create("waldr-iptables", MFD_CLOEXEC) : -1;
    if (output && out < 0) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        if (out >= 0) close(out);
        return false;
    }
    bool prepared = out >= 0 ? posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO) == 0
                             : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    if (quiet) prepared = prepared && posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    if (input >= 0) prepared = prepared && posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) == 0;
    pid_t pid = 0;
    const int rc = prepared ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    bool ok = rc == 0;
    if (ok) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
        ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (ok && output) {
        output->clear();
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(out, chunk, sizeof chunk, at)) > 0; at += n) output->append(chunk, std::size_t(n));
        ok = n == 0;
    }
    if (out >= 0) close(out);
    return ok;
}

// The filter table's rules as `iptables -S` lists them; nothing when it cannot be read.
std::optional<std::vector<std::string>> ListRules(const std::string& program) {
    std::string text;
    if (!Iptables(program, {"-w", "-S"}, true, -1, &text)) return std::nullopt;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The rules of `chain` in a listing, and whether each built-in chain's first
// rule is its one jump to it.
struct ChainListing {
    bool exists = false;
    std::vector<std::string> rules;
    int jumps[2] = {0, 0};  // INPUT, OUTPUT
    bool jumpsFirst[2] = {false, false};
};

ChainListing ReadListing(const std::vector<std::string>& lines, const std::string& chain) {
    ChainListing l;
    const char* builtins[2] = {"INPUT", "OUTPUT"};
    bool seen[2] = {false, false};
    for (const std::string& line : lines) {
        if (line == "-N " + chain) l.exists = true;
        if (line.rfind("-A " + chain + " ", 0) == 0) l.rules.push_back(line);
        for (int b = 0; b < 2; ++b) {
            const std::string prefix = std::string("-A ") + builtins[b] + " ";
            if (line.rfind(prefix, 0) != 0) continue;
            const bool jump = line == prefix + "-j " + chain;
            if (!seen[b]) l.jumpsFirst[b] = jump;
            seen[b] = true;
            l.jumps[b] += jump ? 1 : 0;
        }
    }
    return l;
}

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

std::string Masked(std::uint32_t value, std::uint32_t mask) { return Hex(value) + "/" + Hex(mask); }

// Applies an iptables-restore text in one transaction (--noflush: other
// chains stay as they are), so that no packet sees a half-written chain.
bool Restore(const std::string& restore, const std::string& text) {
    const int fd = memfd_create("waldr-chain", MFD_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    lseek(fd, 0, SEEK_SET) == 0 && Iptables(restore, {"-w", "--noflush"}, true, fd);
    close(fd);
    return ok;
}

}  // namespace

NetfilterChain::NetfilterChain(const NetfilterOptions& options) : options_(options) {
    families_[0] = {options_.iptables, options_.iptablesRestore, false, false, {}};
    families_[1] = {options_.ip6tables, options_.ip6tablesRestore, true, false, {}};
}

bool NetfilterChain::ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 28 && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

void NetfilterChain::Remove(const NetfilterOptions& o) {
    if (!ValidName(o.chain)) return;
    for (const std::string& program : {o.iptables, o.ip6tables}) {
        for (const char* builtin : {"INPUT", "OUTPUT"})
            for (int i = 0; i < 32 && Iptables(program, {"-w", "-D", builtin, "-j", o.chain}, true); ++i) {}
        Iptables(program, {"-w", "-F", o.chain}, true);
        Iptables(program, {"-w", "-X", o.chain}, true);
    }
}

// The same chain for IPv4 and IPv6: when anything is to be judged, first
// the fast path (the only rules a skipping packet meets); rejects of re-queued
// packets; the marking of connections; programs' connects to loopback; then
// every other packet to the queue. A connection is only ever marked while its
// packets are accepted, so a rejected packet never belongs to one marked for
// the current generation.
std::vector<std::string> NetfilterChain::Rules(bool ipv6, std::uint32_t generation, bool queueing) const {
    const std::string reject = Masked(options_.rejectMark, options_.rejectMark);
    // Without a reader, fail open lets queued packets pass, fail closed drops them.
    const std::string queue =
        "-j NFQUEUE --queue-num " + std::to_string(queueNumber_) + (options_.failOpen ? " --queue-bypass" : "");
    const std::uint32_t m = options_.generationMask, whole = options_.wholeMark, skipped = options_.skippedMark;
    const std::uint32_t number = generation << __builtin_ctz(m);
    const std::string current = Masked(number, m);
    const std::string currentWhole = Masked(number | whole, m | whole);
    const std::string skips = "-p tcp --tcp-flags SYN,FIN,RST NONE -m connmark --mark " + current + " -j ACCEPT";
    // A SYN without ACK opens another connection on the pair: always judged.
    const std::string wholeSkips = "-p tcp ! --tcp-flags SYN,ACK SYN -m connmark --mark " + currentWhole + " -j ACCEPT";
    std::vector<std::string> rules;
    if (queueing && generation != 0) {
        rules.push_back(skips);
        rules.push_back(wholeSkips);
    }
    // Packets verdicted for rejection come back through the chain marked.
    rules.push_back("-p tcp -m mark --mark " + reject + " -j REJECT --reject-with tcp-reset");
    rules.push_back("-m mark --mark " + reject + " -j DROP");
    if (!queueing) return rules;
    if (generation != 0) {
        // A packet verdicted with the generation in its mark comes back
        // through the chain: its connection takes the mark (and keeps the
        // skipped bit for its counts), the packet loses it again and passes
        // as its connection's packets will.
        // The whole-connection bit goes with the packet's into the connmark.
        rules.push_back("-m mark --mark " + currentWhole + " -j CONNMARK --set-xmark " +
                        Masked(number | skipped | whole, m | skipped | whole));
        rules.push_back("-m mark --mark " + Masked(number, m | whole) + " -j CONNMARK --set-xmark " +
                        Masked(number | skipped, m | skipped | whole));
        rules.push_back("-m mark --mark " + current + " -j MARK --set-xmark " + Masked(0, m | whole));
        rules.push_back(skips);
        rules.push_back(wholeSkips);
    }
    // Loopback is never judged by the IP rules, but a program's connect to a
    // local address is asked about like any other: its first SYN is queued.
    rules.push_back("-o lo -p tcp --syn " + queue);
    rules.push_back("-i lo -j RETURN");
    rules.push_back("-o lo -j RETURN");
    // The link keeps working whatever the level: neighbour discovery, router
    // solicitations, advertisements and redirects, multicast listener messages.
    if (ipv6)
        for (const char* type : {"130", "131", "132", "133", "134", "135", "136", "137", "143"})
            rules.push_back(std::string("-p ipv6-icmp --icmpv6-type ") + type + " -j RETURN");
    // What the kernel routes as a broadcast (an interface's broadcast address,
    // 255.255.255.255) is told to the matcher by a mark bit.
    if (!ipv6) rules.push_back("-m addrtype --dst-type BROADCAST -j MARK --or-mark " + Hex(options_.broadcastMark));
    // What belongs to no connection and opens none (a stray segment, an error
    // about nothing) dies here: a peer's flood of it never fills the queue
    // the workstation's own traffic waits in.
    rules.push_back("-m conntrack --ctstate INVALID -j DROP");
    rules.push_back(queue);
    return rules;
}

// One transaction creates or empties the chain, fills it
// and puts its jumps first in INPUT and OUTPUT, replacing any jump already
// there: a chain left by a crashed run is taken over without a moment in
// which packets pass it, and a chain moved or emptied from outside is
// restored whole. Its rules as the kernel then lists them are kept for the
// watch to compare with.
void NetfilterChain::Write(Family& family, std::uint32_t generation, bool queueing) {
    auto text = [&](const int jumps[2]) {
        const std::string& chain = options_.chain;
        std::string t = "*filter\n:" + chain + " - [0:0]\n";
        for (int b = 0; b < 2; ++b) {
            const std::string builtin = b == 0 ? "INPUT" : "OUTPUT";
            for (int i = 0; i < jumps[b]; ++i) t += "-D " + builtin + " -j " + chain + "\n";
            t += "-I " + builtin + " 1 -j " + chain + "\n";
        }
        for (const auto& rule : Rules(family.ipv6, generation, queueing)) t += "-A " + chain + " " + rule + "\n";
        return t + "COMMIT\n";
    };
    // Usually the jumps are where this run put them; otherwise the listing says how many to replace.
    const int ours[2] = {1, 1};
    bool written = family.installed && Restore(family.restore, text(ours));
    if (!written) {
        const auto lines = ListRules(family.program);
        written = lines && Restore(family.restore, text(ReadListing(*lines, options_.chain).jumps));
    }
    const auto after = written ? ListRules(family.program) : std::nullopt;
    if (!after) throw std::runtime_error("netfilter: " + family.restore + " could not write the chain " + options_.chain);
    family.written = ReadListing(*after, options_.chain).rules;
    family.installed = true;
}

// The chain holds what was last written and its jumps come first.
bool NetfilterChain::Intact(const Family& family) const {
    const auto lines = ListRules(family.program);
    if (!lines) return false;
    const ChainListing l = ReadListing(*lines, options_.chain);
    return l.exists && l.rules == family.written && l.jumps[0] == 1 && l.jumps[1] == 1 && l.jumpsFirst[0] &&
           l.jumpsFirst[1];
}

void NetfilterChain::Install(std::uint32_t generation, bool queueing) {
    Write(families_[0], generation, queueing);
    try {
        Write(families_[1], generation, queueing);
    } catch (const std::exception& e) {
        // Without IPv6 in the kernel there is no IPv6 traffic to judge.
        std::fprintf(stderr, "waldr: IPv6 is not judged: %s\n", e.what());
    }
}

void NetfilterChain::Rewrite(std::uint32_t generation, bool queueing) {
    try {
        for (Family& family : families_)
            if (family.installed) Write(family, generation, queueing);
    } catch (...) {
        // What was written before must not count as intact: Repair writes it anew.
        for (Family& family : families_) family.written.clear();
        throw;
    }
}

bool NetfilterChain::Repair(std::uint32_t generation, bool queueing) {
    bool ok = true;
    for (Family& family : families_) {
        if (!family.installed || Intact(family)) continue;
        try {
            Write(family, generation, queueing);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "waldr: %s\n", e.what());
            ok = false;
            continue;
        }
        if (!repairSaid_)
            std::fprintf(stderr, "waldr: the %s chain %s or its jumps were changed from outside; installed again\n",
                         family.ipv6 ? "IPv6" : "IPv4", options_.chain.c_str());
        repairSaid_ = true;
    }
    return ok;
}

void NetfilterChain::Uninstall() {
    for (Family& family : families_) family.installed = false;
}

}  // namespace ndis
