#include "driver/history/HistoryRecorder.h"

#include <cstring>

#include "driver/shared/ControlCodes.h"
#include "platform/ByteOrder.h"
#include "platform/identity/Establish.h"

namespace waldr::history {

namespace {

constexpr auto kTakeEvery = std::chrono::seconds(1);
// A pid not seen for this long is named anew.
constexpr auto kForgetAfter = std::chrono::minutes(2);
// Who could not be named: gone before its first take, or the kernel's own sockets.
constexpr std::uint32_t kUnknownUid = 0xFFFFFFFF;
constexpr std::array<std::uint8_t, 16> kOtherNetworks = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool IsV4(const std::uint8_t* a) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a, kMapped, sizeof kMapped) == 0;
}

}  // namespace

HistoryRecorder::HistoryRecorder(HistoryRecorderOptions options)
    : options_(std::move(options)), store_(options_.store) {
    if (!options_.establish) options_.establish = identity::Establish;
}

HistoryRecorder::~HistoryRecorder() { Stop(); }

void HistoryRecorder::Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void HistoryRecorder::Stop() {
    {
        std::lock_guard lock(runMu_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    FlushNow();
}

void HistoryRecorder::Run() {
    auto nextFlush = std::chrono::steady_clock::now() + options_.flushEvery;
    std::unique_lock lock(runMu_);
    while (!stopping_) {
        wake_.wait_for(lock, kTakeEvery, [this] { return stopping_; });
        if (stopping_) break;
        lock.unlock();
        if (std::chrono::steady_clock::now() >= nextFlush) {
            FlushNow();
            nextFlush = std::chrono::steady_clock::now() + options_.flushEvery;
        } else {
            std::lock_guard take(takeMu_);
            TakeTraffic();
        }
        lock.lock();
    }
}

bool HistoryRecorder::FlushNow() {
    std::lock_guard take(takeMu_);
    if (options_.countSkipped) options_.countSkipped();
    TakeTraffic();
    TakeRefusedPackets();
    return store_.Flush();
}

ProgramKey HistoryRecorder::NameOf(std::uint32_t pid) {
    const auto now = std::chrono::steady_clock::now();
    if (pid == 0) return {"", kUnknownUid};
    auto known = names_.find(pid);
    if (const auto identity = options_.establish(pid)) {
        if (known == names_.end() || known->second.startTime != identity->startTime ||
            known->second.program.path != identity->path || known->second.program.uid != identity->uid)
            known =
                names_.insert_or_assign(pid, Named{{identity->path, identity->uid}, identity->startTime, now}).first;
        known->second.seen = now;
        return known->second.program;
    }
    // Gone since: the name it had at the last take, when it was seen there.
    if (known != names_.end()) return known->second.program;
    return {"", kUnknownUid};
}

void HistoryRecorder::TakeTraffic() {
    if (!options_.take) return;
    for (const ProcessTraffic& t : options_.take()) {
        // The name the acting thread carried is the one that acted: the pid may be gone or reused by now.
        const ProgramKey program = t.named ? ProgramKey{t.path, t.uid} : NameOf(t.processId);
        store_.AddTraffic(program, {.sent = t.sent, .received = t.received, .made = t.made, .accepted = t.accepted});
        for (std::uint32_t op = 0; op < std::size(t.refused); ++op)
            store_.AddProgramRefusals(program, op, t.refused[op]);
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(names_, [now](const auto& entry) { return now - entry.second.seen > kForgetAfter; });
}

void HistoryRecorder::NoteRefusedPacket(std::uint8_t protocol, std::uint8_t direction, const std::uint8_t* remote) {
    std::array<std::uint8_t, 16> network{};
    // The network only: a /24 of IPv4, a /64 of IPv6.
    std::memcpy(network.data(), remote, IsV4(remote) ? 15 : 8);
    std::lock_guard lock(refusedMu_);
    NetworkKey key{protocol, direction, network};
    auto it = refusedPackets_.find(key);
    if (it == refusedPackets_.end() && refusedPackets_.size() >= kMaxRemoteNetworks)
        it = refusedPackets_.try_emplace({protocol, direction, kOtherNetworks}, 0).first;
    else if (it == refusedPackets_.end())
        it = refusedPackets_.emplace(key, 0).first;
    ++it->second;
}

void HistoryRecorder::TakeRefusedPackets() {
    std::map<NetworkKey, std::uint64_t> taken;
    {
        std::lock_guard lock(refusedMu_);
        taken.swap(refusedPackets_);
    }
    for (const auto& [key, count] : taken) {
        const auto& [protocol, direction, network] = key;
        store_.AddIpRefusals(protocol, direction, network == kOtherNetworks ? "*" : RemoteNetworkOf(network.data()),
                             count);
    }
}

std::uint32_t HistoryRecorder::Read(const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                                    std::uint32_t outSize, std::uint32_t& returned) {
    returned = 0;
    std::string error;
    const auto query = DecodeHistoryQuery({in, inSize}, error);
    if (!query || out == nullptr || outSize < kHistoryAnswerHeaderSize) return STATUS_INVALID_PARAMETER;
    returned = static_cast<std::uint32_t>(EncodeHistoryAnswer(store_.Read(*query), out, outSize));
    return STATUS_SUCCESS;
}

std::uint32_t HistoryRecorder::Clear() {
    std::lock_guard take(takeMu_);
    if (options_.take) options_.take();
    {
        std::lock_guard lock(refusedMu_);
        refusedPackets_.clear();
    }
    return store_.Clear() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

std::unique_ptr<HistoryRecorder> MakeDaemonHistory(const std::filesystem::path& stateFolder,
                                                   const DaemonSettings& settings, std::function<void()> countSkipped) {
    HistoryRecorderOptions o;
    o.store.file = stateFolder / "history.sqlite";
    o.store.maxBytes = std::uint64_t(settings.historySizeMegabytes) << 20;
    o.flushEvery = std::chrono::seconds(settings.historyFlushSeconds);
    o.take = [] { return TdiInterception::Instance().TakeTraffic(); };
    o.countSkipped = std::move(countSkipped);
    return std::make_unique<HistoryRecorder>(std::move(o));
}

void NoteRefused(HistoryRecorder& history, const FilterRecord& packet, const std::optional<PacketAddresses>& full) {
    if (packet.EtherType.host() != kEtherTypeIPv4) return;  // an IPv6 packet's frame is IPv4 too
    const auto remote = full ? std::to_array(full->remote) : byteorder::MappedIpv4(packet.RemoteAddr.raw());
    history.NoteRefusedPacket(packet.IpProtocol, packet.Direction, remote.data());
}

std::uint32_t ReadCall(HistoryRecorder* history, vxd::DIOCParams& p) {
    if (history == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::uint32_t returned = 0;
    const std::uint32_t status = history->Read(p.lpvInBuffer, p.cbInBuffer, p.lpvOutBuffer, p.cbOutBuffer, returned);
    if (p.lpcbBytesReturned) *p.lpcbBytesReturned = returned;
    return status;
}

}  // namespace waldr::history
