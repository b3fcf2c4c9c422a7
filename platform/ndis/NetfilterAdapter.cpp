#include "platform/ndis/NetfilterAdapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/ndis/Conntrack.h"
#include "platform/ndis/Ipv6.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

extern char** environ;

namespace ndis {

namespace {

constexpr std::size_t kReceiveSize = 0x20000;  // a full 64 KiB packet and its attributes
constexpr int kBatch = 1024;

// Runs iptables with `args` (never through a shell), its input from `input`
// when that is not -1; true when it exits 0.
bool Iptables(const std::string& program, const std::vector<std::string>& args, bool quiet, int input = -1) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Require(const NetfilterOptions& o, const std::vector<std::string>& args) {
    if (Iptables(o.iptables, args, false)) return;
    std::string text = o.iptables;
    for (const auto& a : args) text += " " + a;
    throw std::runtime_error("netfilter: command failed: " + text);
}

bool ValidChainName(const std::string& name) {
    return !name.empty() && name.size() <= 28 && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

std::string Masked(std::uint32_t value, std::uint32_t mask) { return Hex(value) + "/" + Hex(mask); }

// Replaces every rule of `chain` with `rules` in one transaction
// (iptables-restore --noflush), so that no packet sees a half-written chain.
bool RestoreChain(const std::string& restore, const std::string& chain, const std::vector<std::string>& rules) {
    std::string text = "*filter\n-F " + chain + "\n";
    for (const auto& rule : rules) text += "-A " + chain + " " + rule + "\n";
    text += "COMMIT\n";
    const int fd = memfd_create("waldr-chain", MFD_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    lseek(fd, 0, SEEK_SET) == 0 && Iptables(restore, {"-w", "--noflush"}, false, fd);
    close(fd);
    return ok;
}

// The generation carried in the mark bits: 1 up to the largest the mask holds, then 1 again.
std::uint32_t NextGeneration(std::uint32_t generation, std::uint32_t mask) {
    const std::uint32_t largest = mask >> __builtin_ctz(mask);
    return generation >= largest ? 1 : generation + 1;
}

}  // namespace

NetfilterAdapter::NetfilterAdapter(Ndis& ndis, ModelProtocol& protocol, NetfilterOptions options)
    : ndis_(ndis), protocol_(protocol), options_(std::move(options)), frame_(kMaxFrameSize), buffer_(kReceiveSize) {}

NetfilterAdapter::~NetfilterAdapter() { Stop(); }

void NetfilterAdapter::SetObserver(PacketObserver observer) { observer_ = std::move(observer); }

void NetfilterAdapter::SetBindingsChanged(std::function<void()> changed) { bindingsChanged_ = std::move(changed); }

void NetfilterAdapter::RemoveRules(const NetfilterOptions& o) {
    if (!ValidChainName(o.chain)) return;
    for (const std::string& program : {o.iptables, o.ip6tables}) {
        for (const char* builtin : {"INPUT", "OUTPUT"})
            for (int i = 0; i < 32 && Iptables(program, {"-w", "-D", builtin, "-j", o.chain}, true); ++i) {}
        Iptables(program, {"-w", "-F", o.chain}, true);
        Iptables(program, {"-w", "-X", o.chain}, true);
    }
}

// The same chain for IPv4 and IPv6: when anything is to be judged, first
// the fast path (the one rule a skipping packet meets); rejects of re-queued
// packets; the marking of connections; programs' connects to loopback; then
// every other packet to the queue. A connection is only ever marked while its
// packets are accepted, so a rejected packet never belongs to one marked for
// the current generation.
std::vector<std::string> NetfilterAdapter::ChainRules(bool ipv6, std::uint32_t generation) const {
    const std::string reject = Masked(options_.rejectMark, options_.rejectMark);
    const std::string queue = "-j NFQUEUE --queue-num " + std::to_string(queueNumber_) + " --queue-bypass";
    const std::uint32_t m = options_.generationMask;
    const std::string current = Masked(generation << __builtin_ctz(m), m);
    const std::string skips = "-p tcp --tcp-flags SYN,FIN,RST NONE -m connmark --mark " + current + " -j ACCEPT";
    std::vector<std::string> rules;
    if (queueing_ && generation != 0) rules.push_back(skips);
    // Packets verdicted for rejection come back through the chain marked.
    rules.push_back("-p tcp -m mark --mark " + reject + " -j REJECT --reject-with tcp-reset");
    rules.push_back("-m mark --mark " + reject + " -j DROP");
    if (!queueing_) return rules;
    if (generation != 0) {
        // A packet verdicted with the generation in its mark comes back
        // through the chain: its connection takes the mark (and keeps the
        // skipped bit for its counts), the packet loses it again and passes
        // as its connection's packets will.
        rules.push_back("-m mark --mark " + current + " -j CONNMARK --set-xmark " +
                        Masked((generation << __builtin_ctz(m)) | options_.skippedMark, m | options_.skippedMark));
        rules.push_back("-m mark --mark " + current + " -j MARK --set-xmark " + Masked(0, m));
        rules.push_back(skips);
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
    rules.push_back(queue);
    return rules;
}

void NetfilterAdapter::WriteChain(const std::string& restore, bool ipv6, std::uint32_t generation) const {
    if (!RestoreChain(restore, options_.chain, ChainRules(ipv6, generation)))
        throw std::runtime_error("netfilter: " + restore + " could not write the chain " + options_.chain);
}

void NetfilterAdapter::InstallChain(const std::string& program, const std::string& restore, bool ipv6) {
    NetfilterOptions o = options_;
    o.iptables = program;
    Require(o, {"-w", "-N", options_.chain});
    WriteChain(restore, ipv6, generation_.load());
    Require(o, {"-w", "-I", "INPUT", "1", "-j", options_.chain});
    Require(o, {"-w", "-I", "OUTPUT", "1", "-j", options_.chain});
}

void NetfilterAdapter::InstallRules() {
    std::lock_guard chain(chainMutex_);
    InstallChain(options_.iptables, options_.iptablesRestore, false);
    try {
        InstallChain(options_.ip6tables, options_.ip6tablesRestore, true);
        ipv6Installed_ = true;
    } catch (const std::exception& e) {
        // Without IPv6 in the kernel there is no IPv6 traffic to judge.
        std::fprintf(stderr, "waldr: IPv6 is not judged: %s\n", e.what());
    }
}

// Under chainMutex_.
void NetfilterAdapter::RewriteChains(std::uint32_t generation) {
    WriteChain(options_.iptablesRestore, false, generation);
    if (ipv6Installed_) WriteChain(options_.ip6tablesRestore, true, generation);
}

void NetfilterAdapter::SetSkipJudge(SkipJudge judge) { skipJudge_ = std::move(judge); }

// Before the rule of a generation goes in, marks a connection kept from the
// last time the same number was in use are cleared, so that they cannot come
// back to life. Packets marked for the old generation meanwhile come back
// unmatched and are judged again.
void NetfilterAdapter::NewGeneration(bool queueing) {
    std::lock_guard chain(chainMutex_);
    if (!handle_) return;
    queueing_ = queueing;
    std::uint32_t next = 0;
    if (options_.fastPath) {
        const std::uint32_t m = options_.generationMask;
        next = NextGeneration(generation_.load(), m);
        try {
            Conntrack().ClearMarks(next << __builtin_ctz(m), m, m);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "waldr: the fast path is off: %s\n", e.what());
            options_.fastPath = false;
            next = 0;
        }
    }
    RewriteChains(next);
    generation_.store(next, std::memory_order_release);
}

// Connections counted in conntrack and no mark left from an earlier run.
bool NetfilterAdapter::StartFastPath() {
    if (__builtin_popcount(options_.generationMask) < 2 || options_.skippedMark == 0 ||
        ((options_.generationMask | options_.skippedMark) & options_.rejectMark) ||
        (options_.generationMask & options_.skippedMark))
        throw std::runtime_error("netfilter: the fast path's marks overlap");
    try {
        if (!Conntrack::EnableAccounting()) throw std::runtime_error("conntrack accounting cannot be switched on");
        const std::uint32_t ours = options_.generationMask | options_.skippedMark;
        Conntrack().ClearMarks(options_.skippedMark, options_.skippedMark, ours);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "waldr: the fast path is off: %s\n", e.what());
        return false;
    }
    generation_ = 1;
    return true;
}

void NetfilterAdapter::Start(std::uint16_t queueNumber) {
    if (handle_) throw std::runtime_error("netfilter: already started");
    if (!ValidChainName(options_.chain)) throw std::runtime_error("netfilter: bad chain name");
    if (options_.rejectMark == 0) throw std::runtime_error("netfilter: the reject mark must not be 0");
    queueNumber_ = queueNumber;
    loopback_ = if_nametoindex("lo");
    stopping_ = false;
    bool rulesTouched = false;  // a queue taken by a running copy leaves its rules alone
    try {
        handle_ = nfq_open();
        if (!handle_)
            throw std::runtime_error(std::string("netfilter: cannot open the queue: ") + std::strerror(errno));
        queue_ = nfq_create_queue(handle_, queueNumber, &NetfilterAdapter::OnPacket, this);
        if (!queue_) throw std::runtime_error("netfilter: queue " + std::to_string(queueNumber) + " is not available");
        if (nfq_set_mode(queue_, NFQNL_COPY_PACKET, options_.copyRange) < 0)
            throw std::runtime_error("netfilter: cannot set the copy range");
        // Large segments arrive whole instead of being split for us. While we
        // read the queue, a packet it has no room for is dropped, never passed
        // unjudged; only with no reader at all (the daemon gone) does the
        // rule's --queue-bypass let packets through.
        const std::uint32_t mask = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
        if (nfq_set_queue_flags(queue_, mask, NFQA_CFG_F_GSO) < 0)
            throw std::runtime_error("netfilter: cannot set queue flags");
        nfq_set_queue_maxlen(queue_, options_.queueMaxLength);
        nfnl_rcvbufsiz(nfq_nfnlh(handle_), options_.receiveBuffer);
        const int one = 1;
        setsockopt(nfq_fd(handle_), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
        const timeval backstop{1, 0};
        setsockopt(nfq_fd(handle_), SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof backstop);
        if (struct if_nameindex* names = if_nameindex()) {
            for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
                if (std::strcmp(n->if_name, "lo") != 0 && !adapters_.count(n->if_index)) AddAdapter(n->if_index);
            if_freenameindex(names);
        }
        if (bindingsChanged_) bindingsChanged_();
        if (options_.fastPath && !StartFastPath()) options_.fastPath = false;
        rulesTouched = true;
        RemoveRules(options_);  // what a crashed run left behind
        InstallRules();
    } catch (...) {
        if (rulesTouched) RemoveRules(options_);
        Close();
        throw;
    }
}

// Reads what is waiting without blocking; bounded, so that a flood cannot
// keep a stop waiting.
void NetfilterAdapter::ProcessReady() {
    for (int i = 0; i < kBatch; ++i) {
        const ReceiveResult r = ReceiveOne(MSG_DONTWAIT);
        if (r == ReceiveResult::Empty || r == ReceiveResult::Failed) return;
    }
}

NetfilterAdapter::ReceiveResult NetfilterAdapter::ReceiveOne(int flags) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(nfq_fd(handle_), buffer_.data(), buffer_.size(), flags,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        // A lost message (the socket overran) is reported once; reading goes on.
        if (errno == EINTR || errno == ENOBUFS) return ReceiveResult::Other;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveResult::Empty : ReceiveResult::Failed;
    }
    // Only the kernel queues packets; anything else (the stop's wake-up) is no packet.
    if (n == 0 || from.nl_pid != 0) return ReceiveResult::Other;
    nfq_handle_packet(handle_, buffer_.data(), static_cast<int>(n));
    return ReceiveResult::Packet;
}

// A blocking receive, then, while packets come closer together than the
// busy-poll time, non-blocking ones for as long as they keep coming: no poll
// before each receive, no sleep between the packets of a busy flow, and no
// polling in vain between sparse ones.
void NetfilterAdapter::Run() {
    std::lock_guard run(runMutex_);
    if (!handle_) return;
    ArrivalGap gap(options_.busyPoll);
    while (!stopping_) {
        const ReceiveResult r = ReceiveOne(0);
        if (r == ReceiveResult::Failed) return;
        if (r != ReceiveResult::Packet) continue;
        if (gap.Busy(std::chrono::steady_clock::now()) && !BusyPoll()) return;
    }
}

bool ArrivalGap::Busy(std::chrono::steady_clock::time_point now) {
    const bool busy = previous_ && now - *previous_ < busy_;
    previous_ = now;
    return busy;
}

// False when the socket failed.
bool NetfilterAdapter::BusyPoll() {
    if (options_.busyPoll.count() <= 0) return true;
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + options_.busyPoll;
    while (!stopping_ && Clock::now() < end) {
        const ReceiveResult r = ReceiveOne(MSG_DONTWAIT);
        if (r == ReceiveResult::Failed) return false;
        if (r == ReceiveResult::Packet) end = Clock::now() + options_.busyPoll;
    }
    return true;
}

// Sends an empty message to the queue socket from a socket of our own, which
// ends a receive that is blocked in Run; the receive timeout set at Start
// ends it should the message not get through.
void NetfilterAdapter::WakeReceiver() {
    sockaddr_nl self{};
    socklen_t length = sizeof self;
    if (getsockname(nfq_fd(handle_), reinterpret_cast<sockaddr*>(&self), &length) != 0) return;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) return;
    nlmsghdr message{};
    message.nlmsg_len = sizeof message;
    message.nlmsg_type = NLMSG_NOOP;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = self.nl_pid;
    [[maybe_unused]] const ssize_t n =
        sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

void NetfilterAdapter::Stop() {
    stopping_ = true;
    {
        std::lock_guard lock(verdictMutex_);
        if (handle_) WakeReceiver();
    }
    std::lock_guard run(runMutex_);
    if (!handle_) return;
    RemoveRules(options_);
    ProcessReady();  // with the rules gone nothing new arrives; judge what did
    {
        // Held packets pass, as everything does once the daemon is gone.
        std::lock_guard lock(verdictMutex_);
        for (std::uint32_t id : held_) nfq_set_verdict(queue_, id, NF_ACCEPT, 0, nullptr);
        held_.clear();
    }
    Close();
}

void NetfilterAdapter::Close() {
    std::lock_guard lock(verdictMutex_);
    if (queue_) nfq_destroy_queue(queue_);
    if (handle_) nfq_close(handle_);
    queue_ = nullptr;
    handle_ = nullptr;
}

bool NetfilterAdapter::Verdict(std::uint32_t id, Decision decision) {
    if (decision == Decision::Hold) return false;
    {
        std::lock_guard lock(verdictMutex_);
        if (!queue_) return false;
        if (held_.erase(id) == 0) {
            // The observer may hand the id on before it has returned Hold.
            if (!observing_ || observed_ != id) return false;
            early_ = decision;
            return true;
        }
    }
    SetVerdict(id, decision);
    return true;
}

void NetfilterAdapter::SetVerdict(std::uint32_t id, Decision decision, std::uint32_t skipMark) {
    std::lock_guard lock(verdictMutex_);
    if (!queue_) return;
    switch (decision) {
        case Decision::Accept:
        case Decision::AcceptFlow:
            // With the generation in its mark the packet comes back through
            // the chain, which marks its connection and lets it pass.
            if (skipMark != 0)
                nfq_set_verdict2(queue_, id, NF_REPEAT, skipMark, 0, nullptr);
            else
                nfq_set_verdict(queue_, id, NF_ACCEPT, 0, nullptr);
            break;
        case Decision::Reject: nfq_set_verdict2(queue_, id, NF_REPEAT, options_.rejectMark, 0, nullptr); break;
        case Decision::Drop:
        case Decision::Hold: nfq_set_verdict(queue_, id, NF_DROP, 0, nullptr); break;
    }
}

int NetfilterAdapter::OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    return static_cast<NetfilterAdapter*>(self)->HandlePacket(data);
}

int NetfilterAdapter::HandlePacket(nfq_data* data) {
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    QueuedPacket packet{};
    packet.id = ntohl(header->packet_id);
    packet.outgoing = header->hook == NF_INET_LOCAL_OUT;
    packet.ifindex = packet.outgoing ? nfq_get_outdev(data) : nfq_get_indev(data);
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    packet.ip = payload;
    packet.size = length > 0 ? static_cast<std::size_t>(length) : 0;
    packet.length = packet.size;
    if (packet.size >= 40 && payload[0] >> 4 == 6)
        packet.length = std::max<std::size_t>(packet.size, kIpv6HeaderSize + (payload[4] << 8 | payload[5]));
    else if (packet.size >= 4)
        packet.length = std::max<std::size_t>(packet.size, payload[2] << 8 | payload[3]);
    packet.generation = generation_.load(std::memory_order_acquire);
    packet.filterAccepted = packet.size == 0 || packet.ifindex == loopback_ ||
                            Pass(packet.outgoing, AdapterFor(packet.ifindex), payload, packet.size);

    if (!observer_) {
        SetVerdict(packet.id, packet.filterAccepted ? Decision::Accept : Decision::Drop);
        return 0;
    }
    {
        std::lock_guard lock(verdictMutex_);
        observing_ = true;
        observed_ = packet.id;
        early_.reset();
    }
    Decision decision = observer_(packet);
    std::uint32_t skipMark = 0;
    if (decision == Decision::AcceptFlow) {
        decision = Decision::Accept;
        if (MaySkip(packet, nfq_get_nfmark(data)))
            skipMark = (nfq_get_nfmark(data) & ~options_.generationMask) |
                       packet.generation << __builtin_ctz(options_.generationMask);
    }
    {
        std::lock_guard lock(verdictMutex_);
        observing_ = false;
        if (decision == Decision::Hold) {
            if (!early_) {
                held_.insert(packet.id);
                return 0;
            }
            decision = *early_;
        }
    }
    SetVerdict(packet.id, decision, skipMark);
    return 0;
}

// A packet that already carries a generation came back without matching its
// rule (the generation changed meanwhile): judged again, it is not marked
// again, or it would go round for as long as the new rule is not in.
bool NetfilterAdapter::MaySkip(const QueuedPacket& packet, std::uint32_t mark) const {
    if (packet.generation == 0 || !skipJudge_ || packet.ifindex == loopback_) return false;
    if (mark & options_.generationMask) return false;
    std::size_t offset = 0;
    std::uint8_t protocol = 0;
    if (!FindTransport(packet.ip, packet.size, offset, protocol) || protocol != IPPROTO_TCP ||
        packet.size < offset + 14)
        return false;
    constexpr std::uint8_t kSynFinRst = 0x07;
    if (packet.ip[offset + 13] & kSynFinRst) return false;
    return skipJudge_(packet);
}

NdisHandle NetfilterAdapter::AdapterFor(std::uint32_t ifindex) {
    auto it = adapters_.find(ifindex);
    if (it != adapters_.end()) return it->second;
    const NdisHandle adapter = AddAdapter(ifindex);
    if (bindingsChanged_) bindingsChanged_();
    return adapter;
}

NdisHandle NetfilterAdapter::AddAdapter(std::uint32_t ifindex) {
    char name[IF_NAMESIZE + 8] = {};
    if (!if_indextoname(ifindex, name)) std::snprintf(name, sizeof name, "if%u", ifindex);
    // The model protocol binds the new adapter as NDIS offers it.
    const NdisHandle adapter = ndis_.AddAdapter({.name = name, .keepFrames = false});
    adapters_[ifindex] = adapter;
    return adapter;
}

bool NetfilterAdapter::Pass(bool outgoing, NdisHandle adapter, const std::uint8_t* ip, std::size_t size) {
    if (adapter == 0) return true;
    std::fill(frame_.begin(), frame_.begin() + 12, 0);
    frame_[12] = 0x08;
    frame_[13] = 0x00;
    std::uint8_t* const frameIp = frame_.data() + kEthernetHeaderSize;
    const std::size_t room = kMaxFrameSize - kEthernetHeaderSize;
    std::size_t n;
    if (size > 0 && ip[0] >> 4 == 6) {
        n = MapIpv6ForMatching(ip, size, frameIp, room);
    } else {
        n = std::min<std::size_t>(size, room);
        std::memcpy(frameIp, ip, n);
    }
    const std::size_t frameSize = kEthernetHeaderSize + n;
    // A send that a filter drops comes back "not accepted"; one that reaches
    // the adapter comes back with the adapter's success.
    if (outgoing) return protocol_.Send(adapter, frame_.data(), frameSize) == kStatusSuccess;
    return protocol_.IndicateReceive(adapter, frame_.data(), frameSize);
}

}  // namespace ndis
