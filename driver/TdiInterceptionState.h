// What the files of the transport interception share: the endpoint and
// connection records, the state they live in, and the routines one file
// offers the others. Private to driver/TdiInterception*.cpp and driver/Tdi*.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "driver/TdiInterception.h"
#include "platform/tdi/SystemServices.h"
#include "platform/tdi/Tdi.h"
#include "platform/vxd/Vmm.h"

namespace waldr::tdi_interception {

inline constexpr const char* kTransportName = "MSTCP";

struct ConnectionRec;

// What passed over a record since the traffic history last took it; once
// the record goes (or changes address) it is kept by its process instead.
struct Unsampled {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint32_t made = 0;
    std::uint32_t accepted = 0;
    Unsampled& operator+=(const Unsampled& o) {
        sent += o.sent;
        received += o.received;
        made += o.made;
        accepted += o.accepted;
        return *this;
    }
};

struct ClientHandler {
    tdi::TdiEventHandler handler;
    std::uint32_t context;
};

struct AddressRec {
    std::uint32_t id;
    std::uint32_t handle;
    std::list<ConnectionRec*> connections;  // connecting or connected
    std::list<ConnectionRec*> associated;   // every connection whose address this is
    ClientHandler events[tdi::kEventTypeCount];
    std::uint32_t protocol;
    std::uint16_t localPort;
    std::uint16_t requestedPort;
    std::uint32_t lastDatagramSent;
    std::uint32_t lastDatagramReceived;
    std::uint32_t state;
    std::uint32_t processHandle;
    std::uint32_t permission;
    Unsampled unsampled;  // datagrams
    std::list<AddressRec*>::iterator active;
    std::list<AddressRec*>::iterator samePort;  // in State::addressesByPort
};

struct ConnectionRec {
    std::uint32_t id;
    std::uint32_t handle;
    AddressRec* address;
    std::uint32_t clientContext;
    std::uint32_t remoteAddr;
    std::uint16_t remotePort;
    std::array<std::uint8_t, 16> remoteFull;  // remoteAddr, or the IPv6 address it stands for
    std::uint32_t bytesSent;
    std::uint32_t bytesReceived;
    std::uint32_t state;
    std::uint32_t walkMark;
    Unsampled unsampled;
    bool linked;
    std::uint64_t linkedAt;  // when it joined its address's list: the list's order
    std::list<ConnectionRec*>::iterator link;
    std::list<ConnectionRec*>::iterator association;  // in AddressRec::associated
    std::list<ConnectionRec*>::iterator sameContext;  // in State::connectionsByContext
    std::list<ConnectionRec*>::iterator active;
};

// The remote end of a connection being made or accepted; its full address is
// the one the thread's operation names (an IPv6 peer's), else the IPv4 one.
inline void SetRemote(ConnectionRec& c, std::uint32_t ip, std::uint16_t port) {
    c.remoteAddr = ip;
    c.remotePort = port;
    if (const std::uint8_t* full = vxd::CurrentRemoteAddress())
        std::memcpy(c.remoteFull.data(), full, c.remoteFull.size());
    else
        c.remoteFull = byteorder::MappedIpv4(ip);
}

struct SavedCompletion {
    tdi::TdiCompletion routine;
    std::uint32_t context;
};

class NoServices final : public TdiDriverServices {
public:
    bool AppControlOn() const override { return false; }
    void SetAppControl(bool) override {}
    std::uint32_t ProcessIdKey() const override { return 0; }
    bool Ask(std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t) override { return true; }
};

// Records of one kind: the active list in creation order, a free list, and
// identities that are serials, unique among live records.
template <typename Rec>
class RecordTable {
public:
    Rec* Take() {
        if (list_.size() >= kMaxTdiRecords) return nullptr;
        Rec* rec;
        if (free_.empty()) {
            pool_.push_back(std::make_unique<Rec>());
            rec = pool_.back().get();
        } else {
            rec = free_.back();
            free_.pop_back();
        }
        *rec = Rec{};
        rec->id = NextId();
        rec->active = list_.insert(list_.end(), rec);
        byId_[rec->id] = rec;
        return rec;
    }
    // Makes `rec` findable by the transport's handle.
    void SetHandle(Rec* rec, std::uint32_t handle) {
        rec->handle = handle;
        byHandle_[handle] = rec;
    }
    void Release(Rec* rec) {
        auto h = byHandle_.find(rec->handle);
        if (h != byHandle_.end() && h->second == rec) byHandle_.erase(h);
        byId_.erase(rec->id);
        list_.erase(rec->active);
        rec->id = 0;
        free_.push_back(rec);
    }
    Rec* ById(std::uint32_t id) const {
        auto it = byId_.find(id);
        return it == byId_.end() ? nullptr : it->second;
    }
    Rec* ByHandle(std::uint32_t handle) const {
        auto it = byHandle_.find(handle);
        return it == byHandle_.end() ? nullptr : it->second;
    }
    const std::list<Rec*>& Active() const { return list_; }
    void Clear() {
        list_.clear();
        free_.clear();
        byId_.clear();
        byHandle_.clear();
        pool_.clear();
    }

private:
    std::uint32_t NextId() {
        do {
            ++lastId_;
        } while (lastId_ == 0 || byId_.count(lastId_));
        return lastId_;
    }

    std::vector<std::unique_ptr<Rec>> pool_;
    std::vector<Rec*> free_;
    std::list<Rec*> list_;
    std::unordered_map<std::uint32_t, Rec*> byId_;
    std::unordered_map<std::uint32_t, Rec*> byHandle_;
    std::uint32_t lastId_ = 0;
};

struct State {
    mutable std::mutex mu;
    NoServices noServices;
    std::atomic<TdiDriverServices*> services{&noServices};

    RecordTable<AddressRec> addresses;
    // The active addresses of each local port in creation order: the matcher
    // asks about a port for every packet it judges, so it must not walk them all.
    std::unordered_map<std::uint16_t, std::list<AddressRec*>> addressesByPort;
    RecordTable<ConnectionRec> connections;
    // The active connections of each client context in creation order: every
    // received payload names its connection by that context.
    std::unordered_map<std::uint32_t, std::list<ConnectionRec*>> connectionsByContext;
    std::uint64_t links = 0;
    // Clients' completions of connects under way, by connection identity; kept
    // when the tables are cleared, as the transport will still complete them.
    std::unordered_map<std::uint32_t, SavedCompletion> pendingConnects;
    std::uint32_t tcpSent = 0, tcpReceived = 0, udpSent = 0, udpReceived = 0;
    std::uint32_t walkCounter = 0;
    // By process handle: what records that went carried, and the operations
    // per-program control refused (by operation), until the history takes them.
    std::unordered_map<std::uint32_t, Unsampled> settled;
    std::unordered_map<std::uint32_t, std::array<std::uint64_t, kAppOperations>> refused;
    // By process handle: the identity the acting thread carried (uid, path), until the history takes it.
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::string>> actors;

    bool installed = false;
    tdi::TdiDispatchTable* table = nullptr;
    // The transport's own entries, which the hooks call on. Each installation
    // keeps its copy for good: a call that entered a hook just before the
    // table was restored still forwards through it.
    std::atomic<const tdi::TdiDispatchTable*> original{nullptr};
    std::list<tdi::TdiDispatchTable> originals;
};

// TdiInterception.cpp: the state and the installation.
State& SharedState();
const tdi::TdiDispatchTable& Original();
TdiDriverServices& Services();

// TdiRecords.cpp: record upkeep; every routine but StorePermission runs under SharedState().mu.
ConnectionRec* TakeConnection(std::uint32_t handle, std::uint32_t clientContext);
void Associate(ConnectionRec* conn, AddressRec* address);
void LinkToAddress(ConnectionRec* conn, AddressRec* address);
void Unlink(ConnectionRec* conn);
void Detach(ConnectionRec* conn);
ConnectionRec* ConnectionByClientContext(std::uint32_t context, const AddressRec* address);
void IndexByPort(AddressRec* address);
void ReleaseAddress(AddressRec* address);
void ReleaseConnection(ConnectionRec* conn);
void ClearTables();
// What a record carried goes to its process's count (the record is about to go or change hands).
void Settle(Unsampled& unsampled, std::uint32_t processHandle);
// Takes the lock itself: an operation per-program control refused, for the history.
void NoteRefusal(std::uint32_t processHandle, std::uint32_t operation);
// Under the lock: who the acting thread says acts for `processHandle`, for the history.
void NoteActor(std::uint32_t processHandle);
// Takes the lock itself; returns the permission stored.
std::uint32_t StorePermission(std::uint32_t addressId, bool allowed);

// TdiClientEvents.cpp: what stands between the transport and its clients.
tdi::TdiEventHandler WrapperFor(std::uint32_t eventType);
bool FinishConnect(std::uint32_t connectionId, tdi::TdiStatus status, SavedCompletion* client);
void ConnectCompletion(std::uint32_t connectionId, tdi::TdiStatus status, std::uint32_t byteCount);

// TdiHooks.cpp: the entries patched into the transport's table.
const tdi::TdiDispatchTable& HookEntries();

// TdiWatchers.cpp: the loader and NDIS watched for TCP/IP coming up.
void WatchForTcpip();
void StopWatching();
// The transport lookup to use while SharedState().mu is held: our own watcher
// on it would install the hooks and so ask for that lock again.
vxd::VtdiGetInfoFn LookupBelowWatcher();

}  // namespace waldr::tdi_interception
