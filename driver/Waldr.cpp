#include "driver/Waldr.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "driver/SavedTable.h"
#include "platform/StateFolder.h"
#include "platform/identity/Establish.h"
#include "platform/ndis/Ipv6.h"
#include "platform/tdi/TransportModel.h"

namespace waldr {

// What the transport interception needs of the rest of the driver.
class Waldr::Services final : public TdiDriverServices {
public:
    explicit Services(Waldr& waldr) : waldr_(waldr), driver_(waldr.driver_) {}
    bool AppControlOn() const override { return driver_.AppControlOn(); }
    void SetAppControl(bool on) override { driver_.SetAppControl(on); }
    std::uint32_t ProcessIdKey() const override { return driver_.Key().Get(); }
    bool Ask(std::uint32_t operation, std::uint32_t processHandle, std::uint32_t remoteAddr,
             std::uint16_t port) override {
        return driver_.Requests().Ask(operation, processHandle, remoteAddr, port);
    }
    std::optional<bool> AskAtOnce(std::uint32_t operation, std::uint32_t processHandle, std::uint16_t port) override {
        return driver_.Requests().AskAtOnce(operation, processHandle, port);
    }
    // Connections that skip the queue on an answer of this port are judged again.
    void AuthorisedPortChanged(std::uint8_t protocol, std::uint16_t port) override {
        if (waldr_.skipping_.AuthorisedPortChanged(protocol, port)) waldr_.JudgeAgain();
    }

private:
    Waldr& waldr_;
    Driver& driver_;
};

namespace {

constexpr unsigned kSpareWorkers = 16;
constexpr const char* kTableFile = "filters";
constexpr const char* kAppTableFile = "apptable";
constexpr const char* kPreviousSuffix = ".previous";

void PrepareDeviceDirectory(const std::string& path) {
    const auto dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0755);
    }
}

// The addresses of the IPv6 packet the frame being judged stands for, as
// seen from this machine; nullopt for an IPv4 packet's frame.
std::optional<PacketAddresses> Ipv6AddressesOf(std::uint8_t direction) {
    const std::uint8_t* ip = ndis::CurrentIpv6Packet();
    if (ip == nullptr) return std::nullopt;
    constexpr std::size_t kSource = 8, kDestination = 24;
    const bool sent = direction == kDirSend;
    PacketAddresses a;
    std::memcpy(a.local, ip + (sent ? kSource : kDestination), kAddressSize);
    std::memcpy(a.remote, ip + (sent ? kDestination : kSource), kAddressSize);
    return a;
}

}  // namespace

Waldr::Waldr(const DaemonSettings& settings)
    : settings_(settings),
      model_(ndis::MakeVersion(5, 0)),
      mstcp_(model_, {.name = "MSTCP", .major = 4, .keepFrames = false}),
      // Frames are judged under the lock the control codes change the filter under.
      packets_(model_,
               [this](const std::uint8_t* frame, std::size_t size, std::uint8_t direction) {
                   const auto full = Ipv6AddressesOf(direction);
                   std::lock_guard lock(driver_.FilterLock());
                   const auto action = driver_.Filter().Match(frame, size, direction, full ? &*full : nullptr);
                   if (action == 0 && history_) history::NoteRefused(*history_, driver_.Filter().CurrentPacket(), full);
                   return action;
               }),
      services_(std::make_unique<Services>(*this)) {
    auto& tdi = TdiInterception::Instance();
    tdi.SetServices(services_.get());
    driver_.Filter().SetAuthorisedPorts(&tdi);
    auto& hooks = driver_.Hooks();
    hooks.ndisSetup = [this] { return packets_.Setup() == 0; };
    hooks.hookBoundProtocols = [this] { packets_.HookAllBoundProtocols(); };
    hooks.prepareTdi = [&tdi] { tdi.PrepareForLaterTcpip(); };
    hooks.installTdiHooks = [&tdi] { return tdi.InstallTdiHooks(); };
    hooks.readConnections = [this, &tdi](std::uint8_t* out, std::uint32_t size, bool addressed) {
        CountSkipped();
        return static_cast<std::uint32_t>(tdi.ReadConnections(out, size, addressed));
    };
    hooks.readCounters = [this, &tdi] {
        CountSkipped();
        return tdi.Counters();
    };
    hooks.judgementChanged = [this] { JudgeAgain(); };
    hooks.tableLoaded = [this](const std::uint8_t* records, std::size_t size, std::uint64_t serial) {
        KeepTable(records, size, serial);
    };
    hooks.appTableLoaded = [this](const std::uint8_t* bytes, std::size_t size, std::uint64_t serial) {
        if (monitor_ && size > 0)
            monitor_->Rejudge([this](std::uint32_t pid, socketmon::SocketMonitor::Act act, std::uint16_t port) {
                return Settled(pid, act, port);
            });
        KeepAppTable(bytes, size, serial);
    };
    driver_.Requests().SetFailOpen(settings_.failOpen);
    hooks.hostName = [this](const std::uint8_t* address) {
        dnsnames::Address a;
        std::copy_n(address, a.size(), a.begin());
        return hostNames_.NameOf(a);
    };
    hooks.readHistory = [this](vxd::DIOCParams& p) { return history::ReadCall(history_.get(), p); };
    hooks.clearHistory = [this] { return history_ ? history_->Clear() : STATUS_INVALID_DEVICE_REQUEST; };
}

Waldr::~Waldr() { Stop(); }

bool Waldr::Start(std::string& error) {
    tdi::TransportModel::Mstcp().Load();
    vxd::SendControlMessage(driver_.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_INIT);
    loaded_ = true;
    // Before the chain is written, so that its first version already filters
    // and judges programs.
    ApplyKeptTables();
    if (state_)
        history_ = history::MakeDaemonHistory(state_->DescriptorPath(), settings_, [this] { CountSkipped(); });
    if (!StartPacketPath(error)) {
        Stop();
        return false;
    }
    if (history_) history_->Start();
    PrepareDeviceDirectory(settings_.device);
    device_ = std::make_unique<vxd::DeviceSocket>(
        driver_.Descriptor(),
        vxd::DeviceSocketOptions{settings_.device, settings_.group, {CTL_SET_REQUEST_EVENT, CTL_SET_ANSWER_EVENT}});
    if (!device_->Start(error)) {
        Stop();
        return false;
    }
    return true;
}

// Failing closed with a kept table that cannot be used (damaged, its previous
// one too; the folder refused), nothing the chain queues passes but loopback
// until a program loads a table: the rules it held are not known.
void Waldr::RefuseUntilATableIsLoaded(const char* why) {
    if (settings_.failOpen) return;
    FilterRecord loopback{}, everything{};
    loopback.EtherType.setHost(kEtherTypeIPv4);
    loopback.RemoteAddr.setHost(0x7F000000);
    loopback.RemoteMask.setHost(0xFF000000);
    loopback.Direction = kDirBoth;
    loopback.Action = kActionPass;
    everything.EtherType.setHost(kEtherTypeIPv4);
    everything.Direction = kDirBoth;
    everything.Action = kActionBlock;
    const FilterRecord table[] = {loopback, everything};
    driver_.ApplyTable(reinterpret_cast<const std::uint8_t*>(table), sizeof table);
    std::fprintf(stderr, "waldr: %s; failing closed, everything but loopback is refused until a table is loaded\n",
                 why);
}

// The newest of `name` and its previous copy that reads cleanly; each that
// does not is said on stderr. nullopt when neither does or none was kept.
std::optional<std::vector<std::uint8_t>> Waldr::ReadKept(const std::string& name, const char* what,
                                                         bool (*parse)(std::string_view, std::vector<std::uint8_t>&,
                                                                       std::string&),
                                                         bool& damaged) const {
    damaged = false;
    for (const std::string& file : {name, name + kPreviousSuffix}) {
        if (!state_->Exists(file)) continue;
        std::string error;
        std::vector<std::uint8_t> body;
        const auto bytes = state_->Read(file, LargestKeptTable(), error);
        if (bytes && parse(*bytes, body, error)) {
            if (damaged) std::fprintf(stderr, "waldr: using the previous kept %s\n", what);
            return body;
        }
        std::fprintf(stderr, "waldr: the kept %s is ignored (%s): %s\n", what, file.c_str(),
                     error.empty() ? "damaged" : error.c_str());
        damaged = true;
    }
    return std::nullopt;
}

void Waldr::ApplyKeptTables() {
    if (settings_.stateDir.empty()) return;
    std::string error;
    if (auto opened = platform::StateFolder::Open(settings_.stateDir, error)) state_.emplace(std::move(*opened));
    if (!state_) {
        std::fprintf(stderr, "waldr: no table is kept: %s\n", error.c_str());
        RefuseUntilATableIsLoaded("the state folder is refused");
        return;
    }
    bool damaged = false;
    if (auto bytes = ReadKept(kAppTableFile, "application table", ParseKeptAppTable, damaged)) {
        if (driver_.ApplyAppTable(*bytes, error))
            std::fprintf(stderr, "waldr: programs are judged by the kept application table (%zu rules)\n",
                         driver_.Requests().Table()->Size());
        else
            std::fprintf(stderr, "waldr: the kept application table is ignored: %s\n", error.c_str());
    }
    if (auto records = ReadKept(kTableFile, "filter table", ParseKeptFilterTable, damaged)) {
        driver_.ApplyTable(records->data(), records->size());
        std::fprintf(stderr, "waldr: filtering with the kept table (%zu records)\n",
                     records->size() / kFilterRecordSize);
    } else if (damaged) {
        RefuseUntilATableIsLoaded("no kept filter table reads cleanly");
    }
}

std::optional<bool> Waldr::Settled(std::uint32_t pid, socketmon::SocketMonitor::Act act, std::uint16_t port) const {
    using Act = socketmon::SocketMonitor::Act;
    const auto table = driver_.Requests().Table();
    if (!table) return std::nullopt;
    const auto program = identity::Establish(pid);
    if (!program) return std::nullopt;
    const std::uint32_t operation = act == Act::TcpConnect  ? kOpTcpConnect
                                    : act == Act::TcpListen ? kOpTcpListen
                                    : act == Act::UdpSend   ? kOpUdpSend
                                                            : kOpUdpReceive;
    const AppDecision decision = table->Decide(program->path, operation, port);
    if (decision.NeedsUser()) return std::nullopt;
    return decision.allowed;
}

// A slower earlier save never replaces a later one; the table it replaces
// stays as the previous one, the fallback should this one be damaged.
void Waldr::Keep(const char* name, std::string bytes, std::uint64_t serial, std::uint64_t& kept) {
    if (!state_) return;
    std::lock_guard lock(keepMutex_);
    if (serial < kept) return;
    kept = serial;
    try {
        if (bytes.empty()) {
            state_->Remove(name);
            state_->Remove(name + std::string(kPreviousSuffix));
        } else {
            state_->Write(name, bytes, name + std::string(kPreviousSuffix));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "waldr: the %s table is not kept: %s\n", name, e.what());
    }
}

void Waldr::KeepAppTable(const std::uint8_t* bytes, std::size_t size, std::uint64_t serial) {
    Keep(kAppTableFile, size == 0 ? std::string() : KeptAppTable(bytes, size), serial, keptAppSerial_);
}

void Waldr::KeepTable(const std::uint8_t* records, std::size_t size, std::uint64_t serial) {
    Keep(kTableFile, KeptFilterTable(records, size), serial, keptSerial_);
}

bool Waldr::StartPacketPath(std::string& error) {
    ndis::NetfilterOptions netfilterOptions;
    netfilterOptions.busyPoll = std::chrono::microseconds(settings_.busyPollMicros);
    netfilterOptions.fastPath = settings_.fastPath;
    netfilterOptions.failOpen = settings_.failOpen;
    netfilter_ = std::make_unique<ndis::NetfilterAdapter>(model_, mstcp_, netfilterOptions);
    netfilter_->SetBindingsChanged([this] { packets_.HookAllBoundProtocols(); });
    // Nothing is queued while neither the filter nor per-program control needs a packet.
    netfilter_->SetQueueing([this] { return driver_.Filter().Enabled() || driver_.AppControlOn(); });
    socketmon::SocketMonitorOptions monitorOptions;
    // Every question the request queue can hold, and every one waiting for a
    // slot, may park a worker; work that asks nothing still needs workers of
    // its own meanwhile.
    monitorOptions.maxWorkers =
        RequestQueue::kSlots - RequestQueue::kFirstRequestSlot + RequestQueue::kMaxSlotWaiters + kSpareWorkers;
    monitorOptions.countSkipped = settings_.fastPath;
    monitorOptions.appControlOn = [this] { return driver_.AppControlOn(); };
    AttachIdentityHooks();
    monitorOptions.callers = callers_.get();
    monitorOptions.names = &hostNames_;
    monitor_ = std::make_unique<socketmon::SocketMonitor>(
        [this](std::uint32_t id, ndis::Decision decision) { netfilter_->Verdict(id, decision); }, monitorOptions);
    if (monitor_->Start()) {
        netfilter_->SetObserver([m = monitor_.get()](const ndis::QueuedPacket& p) { return m->Observe(p); });
        netfilter_->SetSkipJudge(
            [this](const ndis::QueuedPacket& p, ndis::SkipSpan span) { return skipping_.MaySkip(p, span); });
    } else {
        std::fprintf(stderr, "waldr: programs are not asked: the transport hooks are not installed\n");
        monitor_.reset();
    }
    try {
        netfilter_->Start(static_cast<std::uint16_t>(settings_.queue));
    } catch (const std::exception& e) {
        error = std::string("packets cannot be judged: ") + e.what();
        return false;
    }
    netfilterThread_ = std::thread([this] { netfilter_->Run(); });
    JudgeAgain();
    return true;
}

void Waldr::AttachIdentityHooks() {
    if (!settings_.identityHooks) {
        std::fprintf(stderr, "waldr: socket owners are found by walking /proc (identity hooks off)\n");
        return;
    }
    try {
        std::filesystem::path cgroup = settings_.identityCgroup;
        if (cgroup.empty()) {
            const auto root = identity::Cgroup2Root();
            if (!root) throw std::runtime_error("no cgroup2 file system is mounted");
            cgroup = *root;
        }
        callers_ = identity::SocketCallers::Open(cgroup);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "waldr: socket owners are found by walking /proc: the socket hooks did not attach: %s\n",
                     e.what());
    }
}

void Waldr::CheckChains() {
    if (netfilter_) netfilter_->CheckChains();
}

// Device calls come only while the device is served, which begins after the
// packet path is set up and ends before it is taken down.
void Waldr::CountSkipped() {
    if (monitor_) monitor_->CountSkipped();
}

// What skipping connections relied on is forgotten before the new
// generation is published: a port noted for the new generation is never lost.
void Waldr::JudgeAgain() {
    if (!netfilter_) return;
    skipping_.Forget();
    try {
        netfilter_->NewGeneration();
    } catch (const std::exception& e) {
        // The watch writes the chain again within a second.
        std::fprintf(stderr, "waldr: %s\n", e.what());
    }
}

// The order matters: the queue reader stops calling the monitor first; the
// driver's exit then releases workers parked on questions, so the monitor can
// join them; the adapter its verdicts go to is freed last.
void Waldr::Stop() {
    if (device_) device_->Stop();
    device_.reset();
    if (netfilter_) netfilter_->Stop();
    if (netfilterThread_.joinable()) netfilterThread_.join();
    if (history_) history_->Stop();
    if (loaded_) vxd::SendControlMessage(driver_.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_EXIT);
    if (monitor_) monitor_->Stop();
    monitor_.reset();
    callers_.reset();
    netfilter_.reset();
    if (loaded_) {
        TdiInterception::Instance().RemoveTdiHooks();
        tdi::TransportModel::Mstcp().Unload();
        loaded_ = false;
    }
}

}  // namespace waldr
