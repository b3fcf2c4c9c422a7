#include "driver/TdiInterception.h"

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tdi/SystemServices.h"
#include "platform/tdi/Tdi.h"
#include "platform/vxd/Vmm.h"

namespace waldr {
namespace {

using namespace tdi;

constexpr const char* kTransportName = "MSTCP";
constexpr const char* kTcpipModule = "tcpip.dll";
constexpr std::size_t kEntriesReplaced = 15;

struct ConnectionRec;

struct ClientHandler {
    TdiEventHandler handler;
    std::uint32_t context;
};

struct AddressRec {
    std::uint32_t id;
    std::uint32_t handle;
    std::list<ConnectionRec*> connections;  // connecting or connected
    ClientHandler events[kEventTypeCount];
    std::uint32_t protocol;
    std::uint16_t localPort;
    std::uint16_t requestedPort;
    std::uint32_t lastDatagramSent;
    std::uint32_t lastDatagramReceived;
    std::uint32_t state;
    std::uint32_t processHandle;
    std::uint32_t permission;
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
    std::uint32_t bytesSent;
    std::uint32_t bytesReceived;
    std::uint32_t state;
    std::uint32_t walkMark;
    bool linked;
    std::list<ConnectionRec*>::iterator link;
    std::list<ConnectionRec*>::iterator active;
};

struct SavedCompletion {
    TdiCompletion routine;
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
    // Clients' completions of connects under way, by connection identity; kept
    // when the tables are cleared, as the transport will still complete them.
    std::unordered_map<std::uint32_t, SavedCompletion> pendingConnects;
    std::uint32_t tcpSent = 0, tcpReceived = 0, udpSent = 0, udpReceived = 0;
    std::uint32_t walkCounter = 0;

    bool installed = false;
    TdiDispatchTable* table = nullptr;
    // The transport's own entries, which the hooks call on. Each installation
    // keeps its copy for good: a call that entered a hook just before the
    // table was restored still forwards through it.
    std::atomic<const TdiDispatchTable*> original{nullptr};
    std::list<TdiDispatchTable> originals;

    // Hooked services call on without the lock, while hooking and unhooking
    // change them under it.
    std::atomic<vxd::RegisterExportsFn> previousRegisterExports{nullptr};
    std::atomic<vxd::NdisRegisterProtocolFn> previousRegisterProtocol{nullptr};
    std::atomic<vxd::VtdiGetInfoFn> previousGetInfo{nullptr};
    std::atomic<decltype(TdiDispatchTable::TdiOpenAddress)> tcpipOpenAddress{nullptr};
};

State& S() {
    static State state;
    return state;
}

const TdiDispatchTable& Original() { return *S().original.load(std::memory_order_acquire); }

// Entry by entry, each an atomic store, as callers may be calling through the table.
void PatchEntries(TdiDispatchTable& t, const TdiDispatchTable& from) {
    SetEntry(t.TdiOpenAddress, from.TdiOpenAddress);
    SetEntry(t.TdiCloseAddress, from.TdiCloseAddress);
    SetEntry(t.TdiOpenConnection, from.TdiOpenConnection);
    SetEntry(t.TdiCloseConnection, from.TdiCloseConnection);
    SetEntry(t.TdiAssociateAddress, from.TdiAssociateAddress);
    SetEntry(t.TdiDisAssociateAddress, from.TdiDisAssociateAddress);
    SetEntry(t.TdiConnect, from.TdiConnect);
    SetEntry(t.TdiDisconnect, from.TdiDisconnect);
    SetEntry(t.TdiListen, from.TdiListen);
    SetEntry(t.TdiAccept, from.TdiAccept);
    SetEntry(t.TdiReceive, from.TdiReceive);
    SetEntry(t.TdiSend, from.TdiSend);
    SetEntry(t.TdiSendDatagram, from.TdiSendDatagram);
    SetEntry(t.TdiReceiveDatagram, from.TdiReceiveDatagram);
    SetEntry(t.TdiSetEventHandler, from.TdiSetEventHandler);
}

TdiDriverServices& Services() { return *S().services.load(std::memory_order_acquire); }

std::uint32_t CurrentProcessHandle() { return vxd::IsWin32Caller() ? vxd::GetCurrentProcessHandle() : 0; }

bool Accepted(TdiStatus status) { return status == TDI_SUCCESS || status == TDI_PENDING; }

// Operations the user need not be asked about.
bool AskUser(std::uint32_t operation, std::uint32_t process, std::uint32_t remoteAddr, std::uint16_t port) {
    if (operation == kOpUdpSend && port == 53) return true;
    if (operation == kOpUdpReceive && port == 0) return true;
    return Services().Ask(operation, process, remoteAddr, port);
}

void Unlink(ConnectionRec* conn) {
    if (!conn->linked) return;
    conn->address->connections.erase(conn->link);
    conn->linked = false;
}

void LinkToAddress(ConnectionRec* conn, AddressRec* address) {
    Unlink(conn);
    conn->address = address;
    conn->link = address->connections.insert(address->connections.end(), conn);
    conn->linked = true;
}

void Detach(ConnectionRec* conn) {
    Unlink(conn);
    conn->address = nullptr;
}

// Connection the client names by its own context: one in the address's list,
// else one associated with the address, else any.
ConnectionRec* ConnectionByClientContext(std::uint32_t context, const AddressRec* address) {
    for (ConnectionRec* c : address->connections)
        if (c->clientContext == context) return c;
    ConnectionRec* other = nullptr;
    for (ConnectionRec* c : S().connections.Active()) {
        if (c->clientContext != context) continue;
        if (c->address == address) return c;
        if (other == nullptr) other = c;
    }
    return other;
}

void ClearTables() {
    State& s = S();
    s.addresses.Clear();
    s.addressesByPort.clear();
    s.connections.Clear();
    s.tcpSent = s.tcpReceived = s.udpSent = s.udpReceived = 0;
    s.walkCounter = 0;
    s.table = nullptr;
}

// Stores an answer in the address record the question was about, if it still lives.
std::uint32_t StorePermission(std::uint32_t addressId, bool allowed) {
    std::uint32_t permission = allowed ? kPermissionAllowed : kPermissionDenied;
    std::lock_guard lock(S().mu);
    if (AddressRec* a = S().addresses.ById(addressId)) a->permission = permission;
    return permission;
}

// ---- client event wrappers ---------------------------------------------

TdiStatus ConnectWrapper(std::uint32_t addressId, std::uint32_t remoteLength, const void* remote,
                         std::uint32_t userDataLength, const void* userData, std::uint32_t optionsLength,
                         const void* options, std::uint32_t* acceptingContext, TdiConnectionInformation** info) {
    ClientHandler client;
    {
        std::lock_guard lock(S().mu);
        AddressRec* a = S().addresses.ById(addressId);
        if (a == nullptr) return TDI_INVALID_STATE;
        client = a->events[TDI_EVENT_CONNECT];
    }
    if (client.handler == nullptr) return TDI_INVALID_STATE;
    TdiStatus status = EventHandlerAs<ConnectEventHandler>(client.handler)(
        client.context, remoteLength, remote, userDataLength, userData, optionsLength, options, acceptingContext, info);
    if (status != TDI_MORE_PROCESSING || acceptingContext == nullptr) return status;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ParseIpAddress(remote, remoteLength, &ip, &port);
    std::lock_guard lock(S().mu);
    AddressRec* a = S().addresses.ById(addressId);
    ConnectionRec* conn = a ? ConnectionByClientContext(*acceptingContext, a) : nullptr;
    if (conn != nullptr) {
        conn->remoteAddr = ip;
        conn->remotePort = port;
        conn->state = kConnectionAccepted;
        LinkToAddress(conn, a);
    }
    return status;
}

TdiStatus ReceiveOn(std::uint32_t eventType, std::uint32_t addressId, std::uint32_t connectionContext,
                    std::uint32_t flags, std::uint32_t indicated, std::uint32_t available, std::uint32_t* taken,
                    const std::uint8_t* data, void** buffer) {
    ClientHandler client{};
    {
        std::lock_guard lock(S().mu);
        if (AddressRec* a = S().addresses.ById(addressId)) {
            client = a->events[eventType];
            if (client.handler != nullptr) {
                if (ConnectionRec* conn = ConnectionByClientContext(connectionContext, a))
                    conn->bytesReceived += indicated;
                S().tcpReceived += indicated;
            }
        }
    }
    if (client.handler == nullptr) {
        if (taken) *taken = 0;
        return TDI_INVALID_STATE;
    }
    return EventHandlerAs<ReceiveEventHandler>(client.handler)(client.context, connectionContext, flags, indicated,
                                                               available, taken, data, buffer);
}

TdiStatus ReceiveWrapper(std::uint32_t addressId, std::uint32_t connectionContext, std::uint32_t flags,
                         std::uint32_t indicated, std::uint32_t available, std::uint32_t* taken,
                         const std::uint8_t* data, void** buffer) {
    return ReceiveOn(TDI_EVENT_RECEIVE, addressId, connectionContext, flags, indicated, available, taken, data, buffer);
}

TdiStatus ExpeditedWrapper(std::uint32_t addressId, std::uint32_t connectionContext, std::uint32_t flags,
                           std::uint32_t indicated, std::uint32_t available, std::uint32_t* taken,
                           const std::uint8_t* data, void** buffer) {
    return ReceiveOn(TDI_EVENT_RECEIVE_EXPEDITED, addressId, connectionContext, flags, indicated, available, taken,
                     data, buffer);
}

TdiStatus DatagramWrapper(std::uint32_t addressId, std::uint32_t addressLength, const void* address,
                          std::uint32_t optionsLength, const void* options, std::uint32_t flags,
                          std::uint32_t indicated, std::uint32_t available, std::uint32_t* taken,
                          const std::uint8_t* data, void** buffer) {
    ClientHandler client{};
    {
        std::lock_guard lock(S().mu);
        AddressRec* a = S().addresses.ById(addressId);
        if (a == nullptr) return TDI_INVALID_STATE;
        a->lastDatagramReceived = available;
        S().udpReceived += available;
        client = a->events[TDI_EVENT_RECEIVE_DATAGRAM];
    }
    if (client.handler == nullptr) {
        if (taken) *taken = 0;
        return TDI_INVALID_STATE;
    }
    return EventHandlerAs<ReceiveDatagramEventHandler>(client.handler)(client.context, addressLength, address,
                                                                       optionsLength, options, flags, indicated,
                                                                       available, taken, data, buffer);
}

// ---- connect completion ------------------------------------------------

// Applies the outcome of a connect to the connection's record; returns the
// client's completion if it was still waiting for one.
bool FinishConnect(std::uint32_t connectionId, TdiStatus status, SavedCompletion* client) {
    std::lock_guard lock(S().mu);
    auto pending = S().pendingConnects.find(connectionId);
    if (pending == S().pendingConnects.end()) return false;
    *client = pending->second;
    S().pendingConnects.erase(pending);
    if (ConnectionRec* conn = S().connections.ById(connectionId)) {
        if (status == TDI_SUCCESS) {
            conn->state = kConnectionConnected;
        } else {
            conn->state = kConnectionIdle;
            Unlink(conn);
        }
    }
    return true;
}

void ConnectCompletion(std::uint32_t connectionId, TdiStatus status, std::uint32_t byteCount) {
    SavedCompletion client;
    if (FinishConnect(connectionId, status, &client) && client.routine != nullptr)
        client.routine(client.context, status, byteCount);
}

// ---- the replaced entry points -----------------------------------------

TdiStatus HookOpenAddress(TdiRequest* request, TaIpAddress* address, std::uint32_t protocol, const void* options) {
    std::uint32_t ip = 0;
    std::uint16_t requested = 0;
    if (address != nullptr) ParseIpAddress(address, sizeof *address, &ip, &requested);
    TdiStatus status = Original().TdiOpenAddress(request, address, protocol, options);
    if (status != TDI_SUCCESS || request == nullptr) return status;

    std::uint16_t local = 0;
    if (address != nullptr) ParseIpAddress(address, sizeof *address, &ip, &local);
    if (local == 0) {
        TdiRequest query{};
        query.Handle = request->Handle;
        TdiAddressInfo info{};
        std::uint32_t size = sizeof info;
        if (Original().TdiQueryInformation(&query, TDI_QUERY_ADDRESS_INFO, reinterpret_cast<std::uint8_t*>(&info),
                                           &size, 0) == TDI_SUCCESS)
            local = info.Address.sin_port.host();
    }
    std::uint32_t process = CurrentProcessHandle();

    std::unique_lock lock(S().mu);
    AddressRec* a = S().addresses.Take();
    if (a == nullptr) {
        // The client is told the open failed, so the transport must not keep the address.
        lock.unlock();
        TdiRequest close{};
        close.Handle = request->Handle;
        Original().TdiCloseAddress(&close);
        return TDI_NO_RESOURCES;
    }
    S().addresses.SetHandle(a, request->Handle);
    a->protocol = protocol;
    a->requestedPort = requested;
    a->localPort = local;
    auto& samePort = S().addressesByPort[local];
    a->samePort = samePort.insert(samePort.end(), a);
    a->processHandle = process;
    return status;
}

TdiStatus HookCloseAddress(TdiRequest* request) {
    TdiStatus status = Original().TdiCloseAddress(request);
    if (status != TDI_SUCCESS || request == nullptr) return status;
    std::lock_guard lock(S().mu);
    if (AddressRec* a = S().addresses.ByHandle(request->Handle)) {
        // Connections still associated lose their address rather than point at a reused record.
        for (ConnectionRec* c : S().connections.Active())
            if (c->address == a) Detach(c);
        auto port = S().addressesByPort.find(a->localPort);
        port->second.erase(a->samePort);
        if (port->second.empty()) S().addressesByPort.erase(port);
        S().addresses.Release(a);
    }
    return status;
}

TdiStatus HookOpenConnection(TdiRequest* request, std::uint32_t context) {
    TdiStatus status = Original().TdiOpenConnection(request, context);
    if (status != TDI_SUCCESS || request == nullptr) return status;
    std::lock_guard lock(S().mu);
    if (ConnectionRec* c = S().connections.Take()) {
        S().connections.SetHandle(c, request->Handle);
        c->clientContext = context;
    }
    return status;
}

TdiStatus HookCloseConnection(TdiRequest* request) {
    TdiStatus status = Original().TdiCloseConnection(request);
    if (status != TDI_SUCCESS || request == nullptr) return status;
    std::lock_guard lock(S().mu);
    if (ConnectionRec* c = S().connections.ByHandle(request->Handle)) {
        c->state = kConnectionIdle;
        Detach(c);
        S().connections.Release(c);
    }
    return status;
}

TdiStatus HookAssociateAddress(TdiRequest* request, std::uint32_t addressHandle) {
    TdiStatus status = Original().TdiAssociateAddress(request, addressHandle);
    if (status != TDI_SUCCESS || request == nullptr) return status;
    std::lock_guard lock(S().mu);
    if (ConnectionRec* c = S().connections.ByHandle(request->Handle)) {
        Detach(c);
        c->address = S().addresses.ByHandle(addressHandle);
    }
    return status;
}

TdiStatus HookDisAssociateAddress(TdiRequest* request) {
    TdiStatus status = Original().TdiDisAssociateAddress(request);
    if (status != TDI_SUCCESS || request == nullptr) return status;
    std::lock_guard lock(S().mu);
    if (ConnectionRec* c = S().connections.ByHandle(request->Handle)) Detach(c);
    return status;
}

TdiStatus HookConnect(TdiRequest* request, const std::uint32_t* timeout, TdiConnectionInformation* requestInfo,
                      TdiConnectionInformation* returnInfo) {
    auto pass = [&] { return Original().TdiConnect(request, timeout, requestInfo, returnInfo); };
    if (request == nullptr) return pass();
    std::uint32_t connectionId, addressId, process, permission, ip = 0;
    std::uint16_t port = 0;
    if (requestInfo != nullptr)
        ParseIpAddress(requestInfo->RemoteAddress, requestInfo->RemoteAddressLength, &ip, &port);
    {
        std::lock_guard lock(S().mu);
        ConnectionRec* c = S().connections.ByHandle(request->Handle);
        if (c == nullptr || c->address == nullptr) return pass();
        c->address->state = kAddressConnecting;
        c->remoteAddr = ip;
        c->remotePort = port;
        c->state = kConnectionConnecting;
        connectionId = c->id;
        addressId = c->address->id;
        process = c->address->processHandle;
        permission = c->address->permission;
    }
    if (permission == kPermissionNotAsked)
        permission = StorePermission(addressId, AskUser(kOpTcpConnect, process, ip, port));
    if (Services().AppControlOn() && permission != kPermissionAllowed) return kTdiRefused;
    {
        std::lock_guard lock(S().mu);
        ConnectionRec* c = S().connections.ById(connectionId);
        AddressRec* a = S().addresses.ById(addressId);
        if (c == nullptr || a == nullptr || c->address != a) return pass();
        LinkToAddress(c, a);
        S().pendingConnects[connectionId] = {request->RequestNotifyObject, request->RequestContext};
    }
    TdiRequest copy = *request;
    copy.RequestNotifyObject = ConnectCompletion;
    copy.RequestContext = connectionId;
    TdiStatus status = Original().TdiConnect(&copy, timeout, requestInfo, returnInfo);
    request->Status = copy.Status;
    // A transport that answers at once does not call the completion routine.
    SavedCompletion unused;
    if (status != TDI_PENDING) FinishConnect(connectionId, status, &unused);
    return status;
}

TdiStatus HookDisconnect(TdiRequest* request, const std::uint32_t* timeout, std::uint16_t flags,
                         TdiConnectionInformation* info, TdiConnectionInformation* returnInfo) {
    if (request != nullptr) {
        std::lock_guard lock(S().mu);
        if (ConnectionRec* c = S().connections.ByHandle(request->Handle)) c->state = kConnectionIdle;
    }
    return Original().TdiDisconnect(request, timeout, flags, info, returnInfo);
}

// A listen request names its connection by the handle the transport gave at
// open, like every other connection request.
TdiStatus HookListen(TdiRequest* request, std::uint16_t flags, TdiConnectionInformation* acceptable,
                     TdiConnectionInformation* connected) {
    auto pass = [&] { return Original().TdiListen(request, flags, acceptable, connected); };
    if (request == nullptr) return pass();
    std::uint32_t connectionId, process;
    std::uint16_t port;
    {
        std::lock_guard lock(S().mu);
        ConnectionRec* c = S().connections.ByHandle(request->Handle);
        if (c == nullptr || c->address == nullptr) return pass();
        connectionId = c->id;
        process = c->address->processHandle;
        port = c->address->localPort;
    }
    if (Services().AppControlOn() && !AskUser(kOpTcpListen, process, 0, port)) return kTdiRefused;
    {
        std::lock_guard lock(S().mu);
        if (ConnectionRec* c = S().connections.ById(connectionId)) {
            c->state = kConnectionListening;
            if (c->address) c->address->state = kAddressListening;
        }
    }
    return pass();
}

TdiStatus HookAccept(TdiRequest* request, TdiConnectionInformation* acceptInfo,
                     TdiConnectionInformation* connectedInfo) {
    return Original().TdiAccept(request, acceptInfo, connectedInfo);
}

TdiStatus HookReceive(TdiRequest* request, std::uint16_t* flags, std::uint32_t* length, std::uint8_t* buffer) {
    return Original().TdiReceive(request, flags, length, buffer);
}

TdiStatus HookSend(TdiRequest* request, std::uint16_t flags, std::uint32_t length, const std::uint8_t* buffer) {
    auto pass = [&] { return Original().TdiSend(request, flags, length, buffer); };
    if (request == nullptr) return pass();
    std::uint32_t connectionId, addressId, process, permission, ip;
    std::uint16_t port;
    {
        std::lock_guard lock(S().mu);
        ConnectionRec* c = S().connections.ByHandle(request->Handle);
        if (c == nullptr || c->address == nullptr) return pass();
        connectionId = c->id;
        addressId = c->address->id;
        process = c->address->processHandle;
        permission = c->address->permission;
        ip = c->remoteAddr;
        port = c->remotePort;
    }
    if (Services().AppControlOn()) {
        if (permission == kPermissionNotAsked)
            permission = StorePermission(addressId, AskUser(kOpTcpSend, process, ip, port));
        if (permission != kPermissionAllowed) return kTdiRefused;
    }
    TdiStatus status = pass();
    if (Accepted(status)) {
        std::lock_guard lock(S().mu);
        if (ConnectionRec* c = S().connections.ById(connectionId)) c->bytesSent += length;
        S().tcpSent += length;
    }
    return status;
}

TdiStatus HookSendDatagram(TdiRequest* request, TdiConnectionInformation* info, std::uint32_t length,
                           std::uint32_t* bytesSent, const std::uint8_t* buffer) {
    auto pass = [&] { return Original().TdiSendDatagram(request, info, length, bytesSent, buffer); };
    if (request == nullptr) return pass();
    std::uint32_t ip = 0, addressId, process, permission;
    std::uint16_t port = 0;
    if (info != nullptr) ParseIpAddress(info->RemoteAddress, info->RemoteAddressLength, &ip, &port);
    {
        std::lock_guard lock(S().mu);
        AddressRec* a = S().addresses.ByHandle(request->Handle);
        if (a == nullptr) return pass();
        addressId = a->id;
        process = a->processHandle;
        permission = a->permission;
    }
    if (permission == kPermissionNotAsked)
        permission = StorePermission(addressId, AskUser(kOpUdpSend, process, ip, port));
    if (Services().AppControlOn() && permission != kPermissionAllowed) return kTdiRefused;
    TdiStatus status = pass();
    if (Accepted(status)) {
        std::lock_guard lock(S().mu);
        if (AddressRec* a = S().addresses.ById(addressId)) a->lastDatagramSent = length;
        S().udpSent += length;
    }
    return status;
}

TdiStatus HookReceiveDatagram(TdiRequest* request, TdiConnectionInformation* receiveInfo,
                              TdiConnectionInformation* returnInfo, std::uint32_t length, std::uint32_t* received,
                              std::uint8_t* buffer) {
    return Original().TdiReceiveDatagram(request, receiveInfo, returnInfo, length, received, buffer);
}

TdiEventHandler WrapperFor(std::uint32_t eventType) {
    switch (eventType) {
        case TDI_EVENT_CONNECT: return AsEventHandler(ConnectWrapper);
        case TDI_EVENT_RECEIVE: return AsEventHandler(ReceiveWrapper);
        case TDI_EVENT_RECEIVE_DATAGRAM: return AsEventHandler(DatagramWrapper);
        default: return AsEventHandler(ExpeditedWrapper);
    }
}

TdiStatus HookSetEventHandler(std::uint32_t addressHandle, std::uint32_t eventType, TdiEventHandler handler,
                              std::uint32_t context) {
    auto pass = [&] { return Original().TdiSetEventHandler(addressHandle, eventType, handler, context); };
    if (eventType >= kEventTypeCount || eventType == TDI_EVENT_DISCONNECT || eventType == TDI_EVENT_ERROR)
        return pass();
    std::uint32_t addressId, process, protocol;
    std::uint16_t localPort, requestedPort;
    {
        std::lock_guard lock(S().mu);
        AddressRec* a = S().addresses.ByHandle(addressHandle);
        if (a == nullptr) return pass();
        if (eventType == TDI_EVENT_CONNECT || eventType == TDI_EVENT_RECEIVE_DATAGRAM) a->state = kAddressListening;
        addressId = a->id;
        process = a->processHandle;
        protocol = a->protocol;
        localPort = a->localPort;
        requestedPort = a->requestedPort;
    }
    if (handler != nullptr && Services().AppControlOn()) {
        bool allowed = true;
        if (eventType == TDI_EVENT_CONNECT)
            allowed = AskUser(kOpTcpListen, process, 0, localPort);
        else if (eventType == TDI_EVENT_RECEIVE_DATAGRAM && protocol == kProtocolUdp)
            allowed = AskUser(kOpUdpReceive, process, 0, requestedPort);
        if (!allowed) {
            StorePermission(addressId, false);
            return kTdiRefused;
        }
    }
    {
        std::lock_guard lock(S().mu);
        AddressRec* a = S().addresses.ById(addressId);
        if (a == nullptr) return pass();
        a->events[eventType] = {handler, handler ? context : 0};
    }
    if (handler == nullptr) return Original().TdiSetEventHandler(addressHandle, eventType, nullptr, 0);
    return Original().TdiSetEventHandler(addressHandle, eventType, WrapperFor(eventType), addressId);
}

// ---- watchers ------------------------------------------------------------

bool EqualsIgnoringAsciiCase(const char* a, std::string_view b) {
    std::size_t i = 0;
    for (; a[i] != 0; ++i) {
        if (i >= b.size()) return false;
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
    }
    return i == b.size();
}

TdiDispatchTable* LookupWatcher(const char* name) {
    TdiDispatchTable* result = S().previousGetInfo.load()(name);
    if (name == nullptr || !EqualsIgnoringAsciiCase(name, kTransportName)) return result;
    if (result != nullptr && !TdiInterception::Instance().Installed()) TdiInterception::Instance().InstallTdiHooks();
    std::lock_guard lock(S().mu);
    return S().table;
}

// Names are compared exactly; a counted name may include its terminating zero.
bool NameIs(const std::uint8_t* name, std::uint32_t length, const std::uint8_t* expect, std::uint32_t expectLength,
            std::uint32_t terminator) {
    if (length == expectLength + terminator) {
        for (std::uint32_t i = expectLength; i < length; ++i)
            if (name[i] != 0) return false;
    } else if (length != expectLength) {
        return false;
    }
    return std::memcmp(name, expect, expectLength) == 0;
}

bool IsTcpipProtocol(const vxd::ProtocolRegistration* r) {
    if (r == nullptr || r->characteristics == nullptr || r->characteristicsLength < 2 || r->name == nullptr)
        return false;
    bool ndis310 = r->characteristics[0] == 3 && r->characteristics[1] == 10;
    if (ndis310) return NameIs(r->name, r->nameLength, reinterpret_cast<const std::uint8_t*>("MSTCP"), 5, 1);
    static const std::uint8_t wide[10] = {'M', 0, 'S', 0, 'T', 0, 'C', 0, 'P', 0};
    return NameIs(r->name, r->nameLength, wide, sizeof wide, 2);
}

void RegistrationWatcher(std::uint32_t* status, std::uint32_t* protocolHandle,
                         const vxd::ProtocolRegistration* registration) {
    // The lookup is hooked once: a second hook would chain the watcher to itself.
    if (IsTcpipProtocol(registration) && S().previousGetInfo == nullptr)
        vxd::VtdiGetInfo().Hook(LookupWatcher, &S().previousGetInfo);
    S().previousRegisterProtocol.load()(status, protocolHandle, registration);
}

TdiStatus OpenAddressReplacement(TdiRequest* request, TaIpAddress* address, std::uint32_t protocol,
                                 const void* options) {
    if (!TdiInterception::Instance().Installed()) TdiInterception::Instance().InstallTdiHooks();
    return S().tcpipOpenAddress.load()(request, address, protocol, options);
}

std::uint32_t ExportWatcher(const char* moduleName, std::uint32_t count, const char* const* names,
                            vxd::ExportAddress* addresses, const std::uint16_t* ordinals) {
    if (moduleName != nullptr && names != nullptr && addresses != nullptr &&
        std::strcmp(moduleName, kTcpipModule) == 0) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (names[i] == nullptr || std::strcmp(names[i], "TdiOpenAddress") != 0) continue;
            S().tcpipOpenAddress = reinterpret_cast<decltype(TdiDispatchTable::TdiOpenAddress)>(addresses[i]);
            addresses[i] = reinterpret_cast<vxd::ExportAddress>(OpenAddressReplacement);
            break;
        }
    }
    return S().previousRegisterExports.load()(moduleName, count, names, addresses, ordinals);
}

// ---- connection table ----------------------------------------------------

std::uint32_t ProcessId(std::uint32_t handle, std::uint32_t key) { return handle == 0 ? 0 : handle ^ key; }

ConnectionRecord AddressRow(const AddressRec* a, std::uint32_t key) {
    ConnectionRecord r{};
    r.AddressId = a->id;
    r.ProcessId = ProcessId(a->processHandle, key);
    r.Permission = a->permission;
    r.Protocol = a->protocol;
    r.LocalPort = a->localPort;
    r.RequestedPort = a->requestedPort;
    r.AddressState = a->state;
    return r;
}

}  // namespace

TdiInterception& TdiInterception::Instance() {
    static TdiInterception instance;
    return instance;
}

void TdiInterception::SetServices(TdiDriverServices* services) {
    S().services.store(services ? services : &S().noServices, std::memory_order_release);
}

bool TdiInterception::Installed() const {
    std::lock_guard lock(S().mu);
    return S().installed;
}

void TdiInterception::PrepareForLaterTcpip() {
    Services().SetAppControl(false);
    {
        std::lock_guard lock(S().mu);
        ClearTables();
    }
    if (vxd::VxdLdrPresent() && S().previousRegisterExports == nullptr)
        vxd::VxdLdrRegisterExports().Hook(ExportWatcher, &S().previousRegisterExports);
    if (S().previousRegisterProtocol == nullptr)
        vxd::NdisRegisterProtocolService().Hook(RegistrationWatcher, &S().previousRegisterProtocol);
}

bool TdiInterception::InstallTdiHooks() {
    if (Installed()) return true;
    Services().SetAppControl(false);
    std::lock_guard lock(S().mu);
    State& s = S();
    if (s.installed) return true;
    ClearTables();
    vxd::VtdiGetInfoFn lookup = s.previousGetInfo.load();
    if (lookup == nullptr) lookup = vxd::VtdiGetInfo().Procedure();
    TdiDispatchTable* table = lookup(kTransportName);
    if (table == nullptr) return false;
    s.originals.push_back(*table);
    s.original.store(&s.originals.back(), std::memory_order_release);
    static const TdiDispatchTable replacements{
        HookOpenAddress,
        HookCloseAddress,
        HookOpenConnection,
        HookCloseConnection,
        HookAssociateAddress,
        HookDisAssociateAddress,
        HookConnect,
        HookDisconnect,
        HookListen,
        HookAccept,
        HookReceive,
        HookSend,
        HookSendDatagram,
        HookReceiveDatagram,
        HookSetEventHandler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    PatchEntries(*table, replacements);
    s.table = table;
    s.installed = true;
    return true;
}

void TdiInterception::RemoveTdiHooks() {
    State& s = S();
    if (auto previous = s.previousGetInfo.load()) vxd::VtdiGetInfo().Unhook(LookupWatcher, previous);
    if (auto previous = s.previousRegisterProtocol.load())
        vxd::NdisRegisterProtocolService().Unhook(RegistrationWatcher, previous);
    if (auto previous = s.previousRegisterExports.load()) vxd::VxdLdrRegisterExports().Unhook(ExportWatcher, previous);
    std::lock_guard lock(s.mu);
    s.previousGetInfo = nullptr;
    s.previousRegisterProtocol = nullptr;
    s.previousRegisterExports = nullptr;
    if (s.installed && s.table != nullptr) PatchEntries(*s.table, Original());
    s.installed = false;
    ClearTables();
}

bool TdiInterception::IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const {
    std::lock_guard lock(S().mu);
    const auto samePort = S().addressesByPort.find(port);
    if (samePort == S().addressesByPort.end()) return false;
    for (const AddressRec* a : samePort->second)
        if (a->state == kAddressListening && a->protocol == protocol) return a->permission != kPermissionDenied;
    return false;
}

std::size_t TdiInterception::ReadConnections(std::uint8_t* out, std::size_t size) {
    if (out == nullptr) return 0;
    const std::size_t capacity = std::min(kMaxConnectionRecords, size / kConnectionRecordSize);
    std::uint32_t key = Services().ProcessIdKey();
    std::lock_guard lock(S().mu);
    State& s = S();
    std::size_t n = 0;
    auto emit = [&](const ConnectionRecord& r) { std::memcpy(out + n++ * kConnectionRecordSize, &r, sizeof r); };
    for (const AddressRec* a : s.addresses.Active()) {
        if (n >= capacity) break;
        if (a->protocol == kProtocolUdp) {
            ConnectionRecord r = AddressRow(a, key);
            r.BytesSent = a->lastDatagramSent;
            r.BytesReceived = a->lastDatagramReceived;
            emit(r);
        } else if (a->protocol == kProtocolTcp) {
            if (a->state == kAddressListening) {
                ConnectionRecord r = AddressRow(a, key);
                r.ConnectionState = kConnectionListening;
                r.ConnectionId = a->id;
                emit(r);
            }
            if (++s.walkCounter == 0) s.walkCounter = 1;
            for (ConnectionRec* c : a->connections) {
                if (n >= capacity || c->walkMark == s.walkCounter) break;
                c->walkMark = s.walkCounter;
                ConnectionRecord r = AddressRow(a, key);
                r.RemoteAddr.setRaw(c->remoteAddr);
                r.BytesSent = c->bytesSent;
                r.BytesReceived = c->bytesReceived;
                r.RemotePort = c->remotePort;
                r.ConnectionState = c->state;
                r.ConnectionId = c->id;
                emit(r);
            }
        }
    }
    return n * kConnectionRecordSize;
}

TrafficCounters TdiInterception::Counters() const {
    TrafficCounters t{};
    std::lock_guard lock(S().mu);
    t.TcpSent = S().tcpSent;
    t.TcpReceived = S().tcpReceived;
    t.UdpSent = S().udpSent;
    t.UdpReceived = S().udpReceived;
    return t;
}

std::size_t TdiInterception::ReadCounters(std::uint8_t* out, std::size_t size) const {
    if (out == nullptr || size < kTrafficCountersSize) return 0;
    TrafficCounters t = Counters();
    std::memcpy(out, &t, sizeof t);
    return sizeof t;
}

}  // namespace waldr
