#include "platform/ndis/NetfilterAdapter.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/ndis/Ipv6.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace ndis {

namespace {

constexpr std::size_t kReceiveSize = 0x20000;  // a full 64 KiB packet and its attributes
constexpr int kBatch = 1024;

}  // namespace

NetfilterAdapter::NetfilterAdapter(Ndis& ndis, ModelProtocol& protocol, NetfilterOptions options)
    : options_(std::move(options)), adapters_(ndis, protocol), buffer_(kReceiveSize) {}

NetfilterAdapter::~NetfilterAdapter() { Stop(); }

void NetfilterAdapter::SetObserver(PacketObserver observer) { observer_ = std::move(observer); }

void NetfilterAdapter::SetBindingsChanged(std::function<void()> changed) {
    adapters_.SetBindingsChanged(std::move(changed));
}

void NetfilterAdapter::SetSkipJudge(SkipJudge judge) { skipJudge_ = std::move(judge); }

void NetfilterAdapter::SetQueueing(std::function<bool()> queueing) { rules_.SetQueueing(std::move(queueing)); }

bool NetfilterAdapter::CheckChains() { return rules_.Check(); }

void NetfilterAdapter::NewGeneration() { rules_.NewGeneration(); }

void NetfilterAdapter::Start(std::uint16_t queueNumber) {
    if (handle_) throw std::runtime_error("netfilter: already started");
    if (!NetfilterChain::ValidName(options_.chain)) throw std::runtime_error("netfilter: bad chain name");
    if (!rules_.ValidMarks()) throw std::runtime_error("netfilter: the marks must be distinct bits");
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
        // rule's --queue-bypass let packets through, and only when failing open.
        const std::uint32_t mask = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
        if (nfq_set_queue_flags(queue_, mask, NFQA_CFG_F_GSO) < 0)
            throw std::runtime_error("netfilter: cannot set queue flags");
        nfq_set_queue_maxlen(queue_, options_.queueMaxLength);
        nfnl_rcvbufsiz(nfq_nfnlh(handle_), options_.receiveBuffer);
        const int one = 1;
        setsockopt(nfq_fd(handle_), SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
        const timeval backstop{1, 0};
        setsockopt(nfq_fd(handle_), SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof backstop);
        adapters_.AddPresent();
        rulesTouched = true;
        rules_.Install(queueNumber);
    } catch (...) {
        // Failing closed, a chain taken over stays: nothing passes until a daemon runs.
        if (rulesTouched && options_.failOpen) NetfilterChain::Remove(options_);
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
    arrived_.clear();
    nfq_handle_packet(handle_, buffer_.data(), static_cast<int>(n));
    // The payloads stay in buffer_ until the next receive.
    for (const Arrived& a : arrived_) HandlePacket(a);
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
    // Failing closed, a stop is a restart's first half as much as a crash
    // is: the chain stays, dropping what it queues until the next daemon
    // takes it over; only NetfilterChain::Remove (waldr --remove-rules, the
    // package's removal) opens the machine. Failing open, everything goes.
    if (!options_.failOpen) {
        rules_.Leave();
        Close();  // what is still queued or held is dropped with the queue
        return;
    }
    rules_.Remove();
    ProcessReady();  // with the rules gone nothing new arrives; judge what did
    {
        // Held packets pass, as everything does once the daemon is gone.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> held;
        {
            std::lock_guard lock(verdictMutex_);
            held.assign(held_.begin(), held_.end());
            held_.clear();
        }
        for (const auto& [id, mark] : held) SetVerdict(id, Decision::Accept, mark);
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
    std::uint32_t mark = 0;
    {
        std::lock_guard lock(verdictMutex_);
        if (!queue_) return false;
        const auto it = held_.find(id);
        if (it == held_.end()) {
            // The observer may hand the id on before it has returned Hold.
            if (!observing_ || observed_ != id) return false;
            early_ = decision;
            return true;
        }
        mark = it->second;
        held_.erase(it);
    }
    SetVerdict(id, decision, mark);
    return true;
}

// `mark`: the packet's mark as it came; the broadcast bit the chain added
// is taken off again before the packet goes on.
void NetfilterAdapter::SetVerdict(std::uint32_t id, Decision decision, std::uint32_t mark, std::uint32_t skipMark) {
    std::lock_guard lock(verdictMutex_);
    if (!queue_) return;
    int rc = 0;
    switch (decision) {
        case Decision::Accept:
        case Decision::AcceptFlow:
            // With the generation in its mark the packet comes back through
            // the chain, which marks its connection and lets it pass.
            if (skipMark != 0)
                rc = nfq_set_verdict2(queue_, id, NF_REPEAT, skipMark & ~options_.broadcastMark, 0, nullptr);
            else if (mark & options_.broadcastMark)
                rc = nfq_set_verdict2(queue_, id, NF_ACCEPT, mark & ~options_.broadcastMark, 0, nullptr);
            else
                rc = nfq_set_verdict(queue_, id, NF_ACCEPT, 0, nullptr);
            break;
        case Decision::Reject: rc = nfq_set_verdict2(queue_, id, NF_REPEAT, options_.rejectMark, 0, nullptr); break;
        case Decision::Drop:
        case Decision::Hold: rc = nfq_set_verdict(queue_, id, NF_DROP, 0, nullptr); break;
    }
    if (rc < 0 && verdictFailures_.fetch_add(1) == 0)
        std::fprintf(stderr, "waldr: a verdict was not taken (%s); failures are counted\n", std::strerror(errno));
}

// Inside libnetfilter_queue's C code: only notes the packet.
int NetfilterAdapter::OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    const std::uint32_t hook = header->hook;
    const std::uint32_t ifindex = hook == NF_INET_LOCAL_OUT ? nfq_get_outdev(data) : nfq_get_indev(data);
    auto* adapter = static_cast<NetfilterAdapter*>(self);
    try {
        adapter->arrived_.push_back({ntohl(header->packet_id), hook, ifindex, nfq_get_nfmark(data), payload, length});
    } catch (...) {
        // No room to note it: it waits in the queue until the daemon stops.
    }
    return 0;
}

// The observer's verdict; one that fails refuses the packet.
Decision NetfilterAdapter::Observe(const QueuedPacket& packet) {
    try {
        return observer_(packet);
    } catch (const std::exception& e) {
        if (!observerFailed_.exchange(true))
            std::fprintf(stderr, "waldr: a packet could not be judged and was dropped: %s\n", e.what());
        return Decision::Drop;
    }
}

void NetfilterAdapter::HandlePacket(const Arrived& arrived) {
    QueuedPacket packet{};
    packet.id = arrived.id;
    packet.outgoing = arrived.hook == NF_INET_LOCAL_OUT;
    packet.ifindex = arrived.ifindex;
    const std::uint8_t* payload = arrived.payload;
    packet.ip = payload;
    packet.size = arrived.length > 0 ? static_cast<std::size_t>(arrived.length) : 0;
    packet.length = packet.size;
    if (packet.size >= 40 && payload[0] >> 4 == 6)
        packet.length = std::max<std::size_t>(packet.size, kIpv6HeaderSize + (payload[4] << 8 | payload[5]));
    else if (packet.size >= 4)
        packet.length = std::max<std::size_t>(packet.size, payload[2] << 8 | payload[3]);
    packet.generation = rules_.Generation();
    const bool broadcast = !packet.outgoing && (arrived.mark & options_.broadcastMark);
    packet.filterAccepted = packet.size == 0 || adapters_.IsLoopback(packet.ifindex) ||
                            adapters_.Pass(packet.outgoing, broadcast, packet.ifindex, payload, packet.size);

    if (!observer_) {
        SetVerdict(packet.id, packet.filterAccepted ? Decision::Accept : Decision::Drop, arrived.mark);
        return;
    }
    {
        std::lock_guard lock(verdictMutex_);
        observing_ = true;
        observed_ = packet.id;
        early_.reset();
    }
    Decision decision = Observe(packet);
    std::uint32_t skipMark = 0;
    if (decision == Decision::AcceptFlow) {
        if (const auto span = SpanFor(packet, arrived.mark))
            skipMark = rules_.SkipMark(arrived.mark, packet.generation, *span);
        decision = Decision::Accept;
    }
    {
        std::lock_guard lock(verdictMutex_);
        observing_ = false;
        if (decision == Decision::Hold) {
            if (!early_) {
                held_[packet.id] = arrived.mark;
                return;
            }
            decision = *early_;
        }
    }
    SetVerdict(packet.id, decision, arrived.mark, skipMark);
}

// A packet that already carries a generation came back without matching its
// rule (the generation changed meanwhile): judged again, it is not marked
// again, or it would go round for as long as the new rule is not in. The
// packet that carries the mark passes the chain's skip rules on its way
// back, so it must be one either span lets skip: none with SYN, FIN or RST.
// The whole connection is tried first, then its traffic alone.
std::optional<SkipSpan> NetfilterAdapter::SpanFor(const QueuedPacket& packet, std::uint32_t mark) const {
    if (packet.generation == 0 || !skipJudge_ || adapters_.IsLoopback(packet.ifindex)) return std::nullopt;
    if (rules_.Marked(mark)) return std::nullopt;
    std::size_t offset = 0;
    std::uint8_t protocol = 0;
    if (!FindTransport(packet.ip, packet.size, offset, protocol) || protocol != IPPROTO_TCP ||
        packet.size < offset + 14)
        return std::nullopt;
    constexpr std::uint8_t kSynFinRst = 0x07;
    if (packet.ip[offset + 13] & kSynFinRst) return std::nullopt;
    try {
        if (skipJudge_(packet, SkipSpan::Connection)) return SkipSpan::Connection;
        if (skipJudge_(packet, SkipSpan::Traffic)) return SkipSpan::Traffic;
    } catch (const std::exception&) {
        // judged again from its next packet
    }
    return std::nullopt;
}

}  // namespace ndis
