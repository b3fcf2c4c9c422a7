// The fifteen entries the interception patches into the transport's table.
// Each keeps the records, asks user mode where the operation needs an answer,
// and calls on to the transport's own entry.
#include <optional>
#include <utility>

#include "driver/TdiInterceptionState.h"

#include "platform/vxd/Vmm.h"

namespace waldr::tdi_interception {

using namespace tdi;

namespace {

// Callers that are not Win32 programs are recorded under process 0.
std::uint32_t CurrentProcessHandle() { return vxd::IsWin32Caller() ? vxd::GetCurrentProcessHandle() : 0; }

// A pending send counts as accepted: its bytes are added at once, not when it completes.
bool Accepted(TdiStatus status) { return status == TDI_SUCCESS || status == TDI_PENDING; }

bool MayWait() { return tdi::ScopedNoWaiting::MayWait(); }

// Per-program control refused `operation`: counted for the traffic history.
TdiStatus Refuse(std::uint32_t process, std::uint32_t operation) {
    NoteRefusal(process, operation);
    return kTdiRefused;
}

// The user's answer; on a thread that must not wait for it, only one given
// at once (the application table's), else nullopt. A datagram handler of an
// address the client did not choose (the transport's pick) only takes
// replies, which the user need not be asked about.
std::optional<bool> AskUser(std::uint32_t operation, std::uint32_t process, std::uint32_t remoteAddr,
                            std::uint16_t port) {
    if (operation == kOpUdpReceive && port == 0) return true;
    if (!MayWait()) return Services().AskAtOnce(operation, process, port);
    tdi::UnputQuestion::Take();  // an earlier call's note is not this one's
    return Services().Ask(operation, process, remoteAddr, port);
}

// The address's permission: the stored one, else the user's answer, which is
// stored; nullopt on a thread that must not wait for it.
std::optional<std::uint32_t> PermissionFor(std::uint32_t permission, std::uint32_t addressId, std::uint32_t operation,
                                           std::uint32_t process, std::uint32_t remoteAddr, std::uint16_t port) {
    // A stored permission settles the matter whatever the operation, remote address or port: an
    // address allowed once for a connect is not asked about again when it sends.
    if (permission != kPermissionNotAsked) return permission;
    const auto allowed = AskUser(operation, process, remoteAddr, port);
    if (!allowed) return std::nullopt;
    // A refusal that comes with a note is not a verdict on the program. It is handed back as
    // kPermissionUnanswered without being stored, so the address's next operation asks again.
    if (!*allowed && tdi::UnputQuestion::Take()) return kPermissionUnanswered;
    return StorePermission(addressId, *allowed);
}

// The port the transport bound: the one the client asked for, else the one
// the transport chose, which only a query after the open tells.
std::uint16_t BoundPort(std::uint32_t addressHandle, const TaIpAddress* address) {
    // A client that asked for port 8080 gets 8080 without a query; one that asked for 0 gets the
    // port the transport reports, such as 1042. If the query fails, the result is 0.
    std::uint32_t ip = 0;
    std::uint16_t local = 0;
    if (address != nullptr) ParseIpAddress(address, sizeof *address, &ip, &local);
    if (local != 0) return local;
    TdiRequest query{};
    query.Handle = addressHandle;
    TdiAddressInfo info{};
    std::uint32_t size = sizeof info;
    if (Original().TdiQueryInformation(&query, TDI_QUERY_ADDRESS_INFO, reinterpret_cast<std::uint8_t*>(&info), &size,
                                       0) == TDI_SUCCESS)
        local = info.Address.sin_port.host();
    return local;
}

TdiStatus HookOpenAddress(TdiRequest* request, TaIpAddress* address, std::uint32_t protocol, const void* options) {
    std::uint32_t ip = 0;
    std::uint16_t requested = 0;
    if (address != nullptr) ParseIpAddress(address, sizeof *address, &ip, &requested);
    TdiStatus status = Original().TdiOpenAddress(request, address, protocol, options);
    if (status != TDI_SUCCESS || request == nullptr) return status;
    // Done before the lock is taken, because it may call into the transport, and after the open,
    // because the query needs the handle the transport has just given.
    std::uint16_t local = BoundPort(request->Handle, address);
    std::uint32_t process = CurrentProcessHandle();

    std::unique_lock lock(SharedState().mu);
    AddressRec* a = SharedState().addresses.Take();
    if (a == nullptr) {
        // The client is told the open failed, so the transport must not keep the address.
        lock.unlock();
        TdiRequest close{};
        close.Handle = request->Handle;
        Original().TdiCloseAddress(&close);
        return TDI_NO_RESOURCES;
    }
    SharedState().addresses.SetHandle(a, request->Handle);
    a->protocol = protocol;
    // Both ports are kept: 0 here later tells AskUser that the transport picked the port, while
    // localPort is the one that listen questions and port changes name.
    a->requestedPort = requested;
    a->localPort = local;
    IndexByPort(a);
    a->processHandle = process;
    return status;
}

// Keeps the records of a request once the transport has carried it out.
template <typename Keep>
TdiStatus OnSuccess(TdiStatus status, const TdiRequest* request, Keep keep) {
    // The transport's call is an argument, so it has already run, without the lock, when this
    // starts. `keep` runs under the lock and must not take it again; a status other than
    // TDI_SUCCESS, TDI_PENDING included, leaves the records alone.
    if (status != TDI_SUCCESS || request == nullptr) return status;
    std::lock_guard lock(SharedState().mu);
    keep(request->Handle);
    return status;
}

TdiStatus HookCloseAddress(TdiRequest* request) {
    // Filled in under the lock, before ReleaseAddress gives the record up, and used once the lock
    // is released to report that a listening port has closed.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> listened;
    const TdiStatus status = OnSuccess(Original().TdiCloseAddress(request), request, [&](std::uint32_t handle) {
        AddressRec* a = SharedState().addresses.ByHandle(handle);
        if (a == nullptr) return;
        if (a->state == kAddressListening) listened.emplace(std::uint8_t(a->protocol), a->localPort);
        ReleaseAddress(a);
    });
    if (listened) Services().AuthorisedPortChanged(listened->first, listened->second);
    return status;
}

TdiStatus HookOpenConnection(TdiRequest* request, std::uint32_t context) {
    // The client's context goes with the handle, because the transport's events name a connection
    // by that context while requests name it by the handle.
    return OnSuccess(Original().TdiOpenConnection(request, context), request,
                     [context](std::uint32_t handle) { TakeConnection(handle, context); });
}

TdiStatus HookCloseConnection(TdiRequest* request) {
    return OnSuccess(Original().TdiCloseConnection(request), request, [](std::uint32_t handle) {
        if (ConnectionRec* c = SharedState().connections.ByHandle(handle)) ReleaseConnection(c);
    });
}

TdiStatus HookAssociateAddress(TdiRequest* request, std::uint32_t addressHandle) {
    return OnSuccess(Original().TdiAssociateAddress(request, addressHandle), request,
                     [addressHandle](std::uint32_t handle) {
                         if (ConnectionRec* c = SharedState().connections.ByHandle(handle)) {
                             // The old link goes first, so a connection that is associated anew
                             // does not stay linked to its former address.
                             Unlink(c);
                             Associate(c, SharedState().addresses.ByHandle(addressHandle));
                         }
                     });
}

TdiStatus HookDisAssociateAddress(TdiRequest* request) {
    return OnSuccess(Original().TdiDisAssociateAddress(request), request, [](std::uint32_t handle) {
        if (ConnectionRec* c = SharedState().connections.ByHandle(handle)) Detach(c);
    });
}

// What a request on an associated connection needs of its records, read under the lock.
struct ConnectionView {
    // Holds copies, not pointers, since the records can go as soon as the lock is released; the
    // ids serve to find them again.
    std::uint32_t connectionId, addressId, process, permission, remoteAddr;
    std::uint16_t remotePort, localPort;
};

// False when the connection is unknown or has no address.
bool ViewConnection(std::uint32_t handle, ConnectionView* view) {
    std::lock_guard lock(SharedState().mu);
    const ConnectionRec* c = SharedState().connections.ByHandle(handle);
    if (c == nullptr || c->address == nullptr) return false;
    *view = {c->id,         c->address->id, c->address->processHandle, c->address->permission,
             c->remoteAddr, c->remotePort,  c->address->localPort};
    return true;
}

// Runs in stages with the lock released between them: read the records, mark them as connecting,
// get the permission, link the connection, then call the transport. The question may block for
// long, so the later stages look the records up again by id and pass the request on unchanged if
// they no longer fit.
TdiStatus HookConnect(TdiRequest* request, const std::uint32_t* timeout, TdiConnectionInformation* requestInfo,
                      TdiConnectionInformation* returnInfo) {
    auto pass = [&] { return Original().TdiConnect(request, timeout, requestInfo, returnInfo); };
    if (request == nullptr) return pass();
    std::uint32_t connectionId, addressId, process, permission, ip = 0;
    std::uint16_t port = 0;
    if (requestInfo != nullptr)
        ParseIpAddress(requestInfo->RemoteAddress, requestInfo->RemoteAddressLength, &ip, &port);
    {
        std::lock_guard lock(SharedState().mu);
        ConnectionRec* c = SharedState().connections.ByHandle(request->Handle);
        // A connection the records do not know, or one without an address, goes to the transport
        // without a question.
        if (c == nullptr || c->address == nullptr) return pass();
        connectionId = c->id;
        addressId = c->address->id;
        process = c->address->processHandle;
        permission = c->address->permission;
    }
    // A thread that must not wait goes on only with an answer given at once,
    // and changes nothing before it has one.
    std::optional<std::uint32_t> known;
    if (!MayWait()) {
        // Done before the connection's state changes, so a thread told kTdiWouldWait leaves no
        // connect half started and can try again.
        known = PermissionFor(permission, addressId, kOpTcpConnect, process, ip, port);
        if (!known) return tdi::kTdiWouldWait;
    }
    {
        std::lock_guard lock(SharedState().mu);
        ConnectionRec* c = SharedState().connections.ById(connectionId);
        // The address id is compared too: the connection may have been associated with another
        // address meanwhile, for which this permission does not hold.
        if (c == nullptr || c->address == nullptr || c->address->id != addressId) return pass();
        c->address->state = kAddressConnecting;
        SetRemote(*c, ip, port);
        c->state = kConnectionConnecting;
    }
    // A thread that may wait asks only here, so the records show the connection as connecting
    // while the question is open.
    if (!known) known = PermissionFor(permission, addressId, kOpTcpConnect, process, ip, port);
    if (!known) return tdi::kTdiWouldWait;
    // Tested before the refusal, so a connect nobody answered gets its own status and is not noted
    // as refused.
    if (*known == kPermissionUnanswered) return tdi::kTdiUnanswered;
    // With per-program control off, a stored refusal does not stop the connect.
    if (Services().AppControlOn() && *known != kPermissionAllowed) return Refuse(process, kOpTcpConnect);
    {
        std::lock_guard lock(SharedState().mu);
        ConnectionRec* c = SharedState().connections.ById(connectionId);
        AddressRec* a = SharedState().addresses.ById(addressId);
        if (c == nullptr || a == nullptr || c->address != a) return pass();
        // The link and the pending entry must be in place before the transport is called: the
        // completion can arrive before TdiConnect returns, and FinishConnect ignores a connection
        // without an entry. If the connect fails, FinishConnect unlinks it again.
        LinkToAddress(c, a);
        NoteActor(process);
        SharedState().pendingConnects[connectionId] = {request->RequestNotifyObject, request->RequestContext};
    }
    // The copy carries the replaced routine and context, so the client's request keeps its own.
    // The status is copied back afterwards.
    TdiRequest copy = *request;
    copy.RequestNotifyObject = ConnectCompletion;
    copy.RequestContext = connectionId;
    TdiStatus status = Original().TdiConnect(&copy, timeout, requestInfo, returnInfo);
    request->Status = copy.Status;
    // A transport that answers at once does not call the completion routine.
    SavedCompletion unused;
    // Settles the records and drops the client's saved routine, since the client learns the
    // outcome from the return value. If the completion has already run, this finds no entry and
    // does nothing.
    if (status != TDI_PENDING) FinishConnect(connectionId, status, &unused);
    return status;
}

TdiStatus HookDisconnect(TdiRequest* request, const std::uint32_t* timeout, std::uint16_t flags,
                         TdiConnectionInformation* info, TdiConnectionInformation* returnInfo) {
    if (request != nullptr) {
        std::lock_guard lock(SharedState().mu);
        if (ConnectionRec* c = SharedState().connections.ByHandle(request->Handle)) c->state = kConnectionIdle;
    }
    return Original().TdiDisconnect(request, timeout, flags, info, returnInfo);
}

// A listen request names its connection by the handle the transport gave at
// open, like every other connection request.
TdiStatus HookListen(TdiRequest* request, std::uint16_t flags, TdiConnectionInformation* acceptable,
                     TdiConnectionInformation* connected) {
    auto pass = [&] { return Original().TdiListen(request, flags, acceptable, connected); };
    ConnectionView v;
    if (request == nullptr || !ViewConnection(request->Handle, &v)) return pass();
    if (Services().AppControlOn()) {
        // With control on, each listen request is put to AskUser: the address's stored permission
        // is neither read nor changed here.
        const auto allowed = AskUser(kOpTcpListen, v.process, 0, v.localPort);
        if (!allowed) return tdi::kTdiWouldWait;
        if (!*allowed) return Refuse(v.process, kOpTcpListen);
    }
    {
        std::lock_guard lock(SharedState().mu);
        if (ConnectionRec* c = SharedState().connections.ById(v.connectionId)) {
            c->state = kConnectionListening;
            if (c->address) c->address->state = kAddressListening;
        }
    }
    Services().AuthorisedPortChanged(kProtocolTcp, v.localPort);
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
    ConnectionView v;
    if (request == nullptr || !ViewConnection(request->Handle, &v)) return pass();
    // The check precedes the call, so refused bytes reach neither the transport nor the counters.
    // The question names the remote end from the connection's record, as a send request carries
    // none.
    if (Services().AppControlOn()) {
        const auto permission =
            PermissionFor(v.permission, v.addressId, kOpTcpSend, v.process, v.remoteAddr, v.remotePort);
        if (!permission) return tdi::kTdiWouldWait;
        if (*permission != kPermissionAllowed) return Refuse(v.process, kOpTcpSend);
    }
    TdiStatus status = pass();
    if (Accepted(status)) {
        std::lock_guard lock(SharedState().mu);
        if (ConnectionRec* c = SharedState().connections.ById(v.connectionId)) {
            c->bytesSent += length;
            c->unsampled.sent += length;
        }
        // The total grows even when the connection's record has gone during the call.
        SharedState().tcpSent += length;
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
        std::lock_guard lock(SharedState().mu);
        AddressRec* a = SharedState().addresses.ByHandle(request->Handle);
        if (a == nullptr) return pass();
        addressId = a->id;
        process = a->processHandle;
        permission = a->permission;
    }
    // A name look-up is never asked about, and it answers nothing for the
    // socket's other datagrams.
    if (permission != kPermissionNotAsked || port != 53) {
        // A datagram to port 53 comes here only when a permission is already stored. A socket not
        // yet asked about may send there and stays not asked; once its refusal is stored, its
        // datagrams to port 53 are refused too while control is on.
        const auto known = PermissionFor(permission, addressId, kOpUdpSend, process, ip, port);
        if (!known) return tdi::kTdiWouldWait;
        if (Services().AppControlOn() && *known != kPermissionAllowed) return Refuse(process, kOpUdpSend);
    }
    TdiStatus status = pass();
    if (Accepted(status)) {
        std::lock_guard lock(SharedState().mu);
        if (AddressRec* a = SharedState().addresses.ById(addressId)) {
            a->lastDatagramSent = length;
            a->unsampled.sent += length;
            // Until the socket's answer is kept (its first datagrams): who sends, for the history.
            if (permission != kPermissionAllowed) NoteActor(process);
        }
        SharedState().udpSent += length;
    }
    return status;
}

TdiStatus HookReceiveDatagram(TdiRequest* request, TdiConnectionInformation* receiveInfo,
                              TdiConnectionInformation* returnInfo, std::uint32_t length, std::uint32_t* received,
                              std::uint8_t* buffer) {
    return Original().TdiReceiveDatagram(request, receiveInfo, returnInfo, length, received, buffer);
}

// Puts a wrapper in the client's place: the client's handler and context stay in the address
// record, and the transport gets the wrapper with the record's id as its context.
TdiStatus HookSetEventHandler(std::uint32_t addressHandle, std::uint32_t eventType, TdiEventHandler handler,
                              std::uint32_t context) {
    auto pass = [&] { return Original().TdiSetEventHandler(addressHandle, eventType, handler, context); };
    // Disconnect and error events go through untouched. The range test also guards the index into
    // `events` below.
    if (eventType >= kEventTypeCount || eventType == TDI_EVENT_DISCONNECT || eventType == TDI_EVENT_ERROR)
        return pass();
    std::uint32_t addressId, process, protocol;
    std::uint16_t localPort, requestedPort;
    {
        std::lock_guard lock(SharedState().mu);
        AddressRec* a = SharedState().addresses.ByHandle(addressHandle);
        if (a == nullptr) return pass();
        if (eventType == TDI_EVENT_CONNECT || eventType == TDI_EVENT_RECEIVE_DATAGRAM) a->state = kAddressListening;
        addressId = a->id;
        process = a->processHandle;
        protocol = a->protocol;
        localPort = a->localPort;
        requestedPort = a->requestedPort;
    }
    if (handler != nullptr && Services().AppControlOn()) {
        // Receive events of a connection keep this default and are not asked about. A listen
        // question names the bound port, a datagram question the requested one: if the client
        // asked for 0 and the transport chose 1042, AskUser sees 0 and allows it.
        std::optional<bool> allowed = true;
        if (eventType == TDI_EVENT_CONNECT)
            allowed = AskUser(kOpTcpListen, process, 0, localPort);
        else if (eventType == TDI_EVENT_RECEIVE_DATAGRAM && protocol == kProtocolUdp)
            allowed = AskUser(kOpUdpReceive, process, 0, requestedPort);
        if (!allowed) return tdi::kTdiWouldWait;
        if (!*allowed) {
            // Only a refusal is stored, so the address's later sends and connects find it without
            // a new question; leave to listen or receive does not count as leave to send.
            StorePermission(addressId, false);
            return Refuse(process, eventType == TDI_EVENT_CONNECT ? kOpTcpListen : kOpUdpReceive);
        }
    }
    {
        std::lock_guard lock(SharedState().mu);
        AddressRec* a = SharedState().addresses.ById(addressId);
        if (a == nullptr) return pass();
        // Stored before the transport learns of the wrapper, so the first indication finds the
        // client's handler.
        a->events[eventType] = {handler, handler ? context : 0};
    }
    if (eventType == TDI_EVENT_CONNECT || eventType == TDI_EVENT_RECEIVE_DATAGRAM)
        Services().AuthorisedPortChanged(std::uint8_t(protocol), localPort);
    // Removal goes to the transport as a real null; a wrapper left registered would still be
    // called.
    if (handler == nullptr) return Original().TdiSetEventHandler(addressHandle, eventType, nullptr, 0);
    return Original().TdiSetEventHandler(addressHandle, eventType, WrapperFor(eventType), addressId);
}

}  // namespace

const TdiDispatchTable& HookEntries() {
    // The entries are matched to the table by position. HookCloseAddress, HookCloseConnection and
    // HookDisAssociateAddress have the same signature, so the compiler would not notice if they
    // were swapped. The fifteen hooks are followed by five nulls, places for which no hook is
    // supplied.
    static const TdiDispatchTable entries{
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
    return entries;
}

}  // namespace waldr::tdi_interception
