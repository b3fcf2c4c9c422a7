#include "platform/ndis/NetfilterAdapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <spawn.h>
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

#include "platform/ndis/Ipv6.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

extern char** environ;

namespace ndis {

namespace {

constexpr std::size_t kReceiveSize = 0x20000;  // a full 64 KiB packet and its attributes
constexpr int kBatch = 1024;

// Runs iptables with `args` (never through a shell); true when it exits 0.
bool Iptables(const std::string& program, const std::vector<std::string>& args, bool quiet) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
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

// The same chain for IPv4 and IPv6: rejects of re-queued packets, programs'
// connects to loopback, then every other packet to the queue.
void NetfilterAdapter::InstallChain(const std::string& program, bool ipv6) {
    const std::string& c = options_.chain;
    const std::string mark = Hex(options_.rejectMark) + "/" + Hex(options_.rejectMark);
    const std::string queue = std::to_string(queueNumber_);
    auto require = [&](const std::vector<std::string>& args) {
        NetfilterOptions o = options_;
        o.iptables = program;
        Require(o, args);
    };
    require({"-w", "-N", c});
    // Packets verdicted for rejection come back through the chain marked.
    require({"-w", "-A", c, "-p", "tcp", "-m", "mark", "--mark", mark, "-j", "REJECT", "--reject-with", "tcp-reset"});
    require({"-w", "-A", c, "-m", "mark", "--mark", mark, "-j", "DROP"});
    // Loopback is never judged by the IP rules, but a program's connect to a
    // local address is asked about like any other: its first SYN is queued.
    require({"-w", "-A", c, "-o", "lo", "-p", "tcp", "--syn", "-j", "NFQUEUE", "--queue-num", queue, "--queue-bypass"});
    require({"-w", "-A", c, "-i", "lo", "-j", "RETURN"});
    require({"-w", "-A", c, "-o", "lo", "-j", "RETURN"});
    // The link keeps working whatever the level: neighbour discovery, router
    // solicitations, advertisements and redirects, multicast listener messages.
    if (ipv6)
        for (const char* type : {"130", "131", "132", "133", "134", "135", "136", "137", "143"})
            require({"-w", "-A", c, "-p", "ipv6-icmp", "--icmpv6-type", type, "-j", "RETURN"});
    require({"-w", "-A", c, "-j", "NFQUEUE", "--queue-num", queue, "--queue-bypass"});
    require({"-w", "-I", "INPUT", "1", "-j", c});
    require({"-w", "-I", "OUTPUT", "1", "-j", c});
}

void NetfilterAdapter::InstallRules() {
    InstallChain(options_.iptables, false);
    try {
        InstallChain(options_.ip6tables, true);
    } catch (const std::exception& e) {
        // Without IPv6 in the kernel there is no IPv6 traffic to judge.
        std::fprintf(stderr, "waldr: IPv6 is not judged: %s\n", e.what());
    }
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

void NetfilterAdapter::SetVerdict(std::uint32_t id, Decision decision) {
    std::lock_guard lock(verdictMutex_);
    if (!queue_) return;
    switch (decision) {
        case Decision::Accept: nfq_set_verdict(queue_, id, NF_ACCEPT, 0, nullptr); break;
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
    SetVerdict(packet.id, decision);
    return 0;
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
