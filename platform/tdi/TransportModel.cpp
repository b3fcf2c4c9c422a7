/*
 * Models a TCP/IP transport in memory: clients call static entry points through a dispatch table,
 * and a network side reports connects, data and disconnects back to them. Address and connection
 * objects live in two maps under one lock, and a connection refers to its address by handle. A
 * client opens an address and a connection, associates them, then connects or listens; that
 * request returns TDI_PENDING, and its routine runs when the network side completes it or a
 * disconnect or close of the connection cancels it. Client routines and handlers run with the lock
 * released, so they can call back into the entry points.
 */
#include "platform/tdi/TransportModel.h"

#include <cstring>

#include "platform/tdi/SystemServices.h"

namespace tdi {
namespace {

// First port handed out to a client that asks for none. The range runs to 65535, which makes 65536
// - 49152 = 16384 ports.
constexpr std::uint16_t kEphemeralFirst = 49152;

// Table entries are plain function pointers with no object argument, so the entry points reach
// their state through this single instance.
TransportModel& Model() { return TransportModel::Mstcp(); }

// Entries that carry no behaviour in the model.
TdiStatus Unsupported() { return TDI_INVALID_REQUEST; }

}  // namespace

TaIpAddress MakeIpAddress(std::uint32_t addr, std::uint16_t port) {
    TaIpAddress a{};
    a.TAAddressCount = 1;
    // Counts the bytes that follow the count, length and type fields: 2 for the port, 4 for the
    // address and 8 zeros. With the 8 bytes before them that gives the structure's 22.
    a.AddressLength = 14;
    a.AddressType = TDI_ADDRESS_TYPE_IP;
    // The port arrives in host order and is converted, while `addr` is already a network-order
    // image and is stored unchanged.
    a.sin_port.setHost(port);
    a.in_addr.setRaw(addr);
    return a;
}

bool ParseIpAddress(const void* address, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port) {
    if (address == nullptr || length < sizeof(TaIpAddress)) return false;
    TaIpAddress a;
    // Copied into a local because the caller's bytes come with no promise of type or alignment.
    std::memcpy(&a, address, sizeof a);
    // A count above 1 passes, but only the first address is read. On failure `addr` and `port`
    // stay unwritten, so callers must test the result before using them.
    if (a.TAAddressCount.get() < 1 || a.AddressType.get() != TDI_ADDRESS_TYPE_IP || a.AddressLength.get() < 14)
        return false;
    *addr = a.in_addr.raw();
    *port = a.sin_port.host();
    return true;
}

// The order must match the members of TdiDispatchTable, since the initializer is positional. The
// table is const and separate from table_, so it still holds the model's own functions after
// clients' copies of the entries have been patched.
const TdiDispatchTable& TransportModel::OriginalEntries() {
    static const TdiDispatchTable entries{
        OpenAddress,
        CloseAddress,
        OpenConnection,
        CloseConnection,
        AssociateAddress,
        DisAssociateAddress,
        Connect,
        Disconnect,
        Listen,
        Accept,
        Receive,
        Send,
        SendDatagram,
        ReceiveDatagram,
        SetEventHandler,
        QueryInformation,
        SetInformation,
        Action,
        QueryInformationEx,
        SetInformationEx,
    };
    return entries;
}

// Starts as a copy, so patching an entry of table_ leaves OriginalEntries intact for Unload to
// restore from.
TransportModel::TransportModel() : table_(OriginalEntries()) {}

TransportModel& TransportModel::Mstcp() {
    static TransportModel model;
    return model;
}

// Announces the two exports first and makes the dispatch table findable second, so whoever finds
// the transport by name can already look up its exports.
void TransportModel::Load() {
    static const char* const names[] = {"TdiOpenAddress", "TdiCloseAddress"};
    vxd::ExportAddress addresses[] = {reinterpret_cast<vxd::ExportAddress>(OriginalEntries().TdiOpenAddress),
                                      reinterpret_cast<vxd::ExportAddress>(OriginalEntries().TdiCloseAddress)};
    // Goes through the current procedure rather than straight to the loader, so an installed hook
    // sees the module and may replace entries of `addresses` before they are stored. The table
    // entries are not touched by this.
    vxd::VxdLdrRegisterExports().Procedure()(kTransportModule, 2, names, addresses, nullptr);
    vxd::VtdiRegisterTransport(kTransportName, &table_);
}

// Withdraws the name before clearing the state, so new lookups stop finding the table first. A
// client that kept the table pointer can still call through it and then finds no objects.
void TransportModel::Unload() {
    vxd::VtdiRegisterTransport(kTransportName, nullptr);
    vxd::VxdLdrForgetModule(kTransportModule);
    std::lock_guard lock(mu_);
    addresses_.clear();
    connections_.clear();
    lastHandle_ = 0;
    nextEphemeral_ = 0;
    // Drops any patched entries, so the next Load offers the model's own functions again.
    table_ = OriginalEntries();
}

// Addresses and connections share one number space, so a handle is never live in both maps. Zero
// is skipped because a connection's `address` of 0 means it has none. The caller holds mu_.
std::uint32_t TransportModel::NextHandle() {
    do {
        ++lastHandle_;
    } while (lastHandle_ == 0 || addresses_.count(lastHandle_) || connections_.count(lastHandle_));
    return lastHandle_;
}

// Ports are separate for each protocol: TCP 80 does not block UDP 80. The caller holds mu_, as the
// scan walks the address map.
bool TransportModel::PortInUse(std::uint32_t protocol, std::uint16_t port) const {
    for (const auto& [handle, a] : addresses_)
        if (a.protocol == protocol && a.port == port) return true;
    return false;
}

// Continues from the last port given out instead of restarting at the lowest, so a port just
// closed is not reused at once. One full pass of the range without a free port returns 0, which
// OpenAddress turns into TDI_NO_FREE_ADDR. The caller holds mu_.
std::uint16_t TransportModel::NextEphemeralPort(std::uint32_t protocol) {
    for (int tries = 0; tries < 65536 - kEphemeralFirst; ++tries) {
        // Brings the counter back into range at the first use and after Unload has set it to 0.
        if (nextEphemeral_ < kEphemeralFirst) nextEphemeral_ = kEphemeralFirst;
        std::uint16_t port = nextEphemeral_++;
        if (!PortInUse(protocol, port)) return port;
    }
    return 0;
}

// Returns a copy made under the lock, so the caller can read it without holding mu_, but later
// changes to the object do not show in it.
std::optional<AddressObject> TransportModel::Address(std::uint32_t handle) const {
    std::lock_guard lock(mu_);
    auto it = addresses_.find(handle);
    if (it == addresses_.end()) return std::nullopt;
    return it->second;
}

std::optional<ConnectionObject> TransportModel::Connection(std::uint32_t handle) const {
    std::lock_guard lock(mu_);
    auto it = connections_.find(handle);
    if (it == connections_.end()) return std::nullopt;
    return it->second;
}

// ---- entry points -------------------------------------------------------

TdiStatus TransportModel::OpenAddress(TdiRequest* request, TaIpAddress* address, std::uint32_t protocol,
                                      const void* options) {
    if (request == nullptr || (protocol != kProtocolTcp && protocol != kProtocolUdp)) return TDI_INVALID_PARAMETER;
    std::uint16_t requested = 0;
    if (address != nullptr) {
        std::uint32_t ip;
        // Only the port is kept from the address; the IP is parsed for validity and then dropped.
        if (!ParseIpAddress(address, sizeof *address, &ip, &requested)) return TDI_BAD_ADDR;
    }
    // `options` is untyped in the table's signature, so a caller that passes a non-null pointer
    // must point it at an OpenAddressOptions.
    const auto* opts = static_cast<const OpenAddressOptions*>(options);
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    std::uint16_t port = requested;
    // Three cases in order: a bound port in the options overrides the requested one and skips the
    // in-use check, port 0 draws an ephemeral port, and any other port must be free. For example,
    // requesting 8080 with boundPort 50000 opens 50000.
    if (opts != nullptr && opts->boundPort != 0) {
        port = opts->boundPort;  // the real endpoint already holds it
    } else if (port == 0) {
        port = m.NextEphemeralPort(protocol);
        if (port == 0) return TDI_NO_FREE_ADDR;
    } else if (m.PortInUse(protocol, port)) {
        return TDI_ADDR_IN_USE;
    }
    std::uint32_t handle = m.NextHandle();
    AddressObject& a = m.addresses_[handle];
    a.protocol = protocol;
    a.port = port;
    request->Handle = handle;
    return TDI_SUCCESS;
}

TdiStatus TransportModel::CloseAddress(TdiRequest* request) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    if (m.addresses_.erase(request->Handle) == 0) return TDI_ADDR_INVALID;
    // Connections outlive their address. Clearing the reference lets them be associated again,
    // where a stale handle would make AssociateAddress answer TDI_ALREADY_ASSOCIATED.
    for (auto& [handle, c] : m.connections_)
        if (c.address == request->Handle) {
            c.address = 0;
            c.state = ConnectionState::Idle;
        }
    return TDI_SUCCESS;
}

TdiStatus TransportModel::OpenConnection(TdiRequest* request, std::uint32_t context) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    std::uint32_t handle = m.NextHandle();
    // Inserts the connection with its default fields. `context` is the client's own value, which
    // comes back in receive and disconnect events and which IndicateConnect matches to find the
    // accepting connection.
    m.connections_[handle].context = context;
    request->Handle = handle;
    return TDI_SUCCESS;
}

TdiStatus TransportModel::CloseConnection(TdiRequest* request) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    TdiCompletion routine;
    std::uint32_t context;
    {
        std::lock_guard lock(m.mu_);
        auto c = m.connections_.find(request->Handle);
        if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
        // Copied out before the erase, which destroys the object that holds them.
        routine = c->second.completion;
        context = c->second.completionContext;
        m.connections_.erase(c);
    }
    // A connect or listen still under way ends with the connection.
    if (routine) routine(context, TDI_CANCELLED, 0);
    return TDI_SUCCESS;
}

// Ties a connection to one address at a time; to move it, the client must call DisAssociateAddress
// first. Both handles are checked before anything is written, so a failure leaves the connection
// as it was.
TdiStatus TransportModel::AssociateAddress(TdiRequest* request, std::uint32_t addressHandle) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto c = m.connections_.find(request->Handle);
    if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
    if (c->second.address != 0) return TDI_ALREADY_ASSOCIATED;
    if (!m.addresses_.count(addressHandle)) return TDI_ADDR_INVALID;
    c->second.address = addressHandle;
    return TDI_SUCCESS;
}

TdiStatus TransportModel::DisAssociateAddress(TdiRequest* request) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto c = m.connections_.find(request->Handle);
    if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
    if (c->second.address == 0) return TDI_NOT_ASSOCIATED;
    // A connection that is connecting, listening or connected must return to Idle first, for
    // instance through Disconnect, because events for it are found through its address.
    if (c->second.state != ConnectionState::Idle) return TDI_CONNECTION_ACTIVE;
    c->second.address = 0;
    return TDI_SUCCESS;
}

// Only records the attempt. The connection stays in Connecting until CompleteConnect decides the
// outcome, and the remote address is parsed before the lock is taken because that needs no shared
// state.
TdiStatus TransportModel::Connect(TdiRequest* request, const std::uint32_t*, TdiConnectionInformation* requestInfo,
                                  TdiConnectionInformation*) {
    if (request == nullptr || requestInfo == nullptr) return TDI_INVALID_PARAMETER;
    std::uint32_t ip;
    std::uint16_t port;
    if (!ParseIpAddress(requestInfo->RemoteAddress, requestInfo->RemoteAddressLength, &ip, &port)) return TDI_BAD_ADDR;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto c = m.connections_.find(request->Handle);
    if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
    ConnectionObject& conn = c->second;
    if (conn.address == 0) return TDI_NOT_ASSOCIATED;
    if (conn.state != ConnectionState::Idle) return TDI_CONNECTION_ACTIVE;
    conn.state = ConnectionState::Connecting;
    conn.remoteAddr = ip;
    conn.remotePort = port;
    // Saved by value, so the request block is not needed once this returns. A null routine is
    // allowed, and the outcome is then not reported to the client.
    conn.completion = request->RequestNotifyObject;
    conn.completionContext = request->RequestContext;
    return TDI_PENDING;
}

// Accepts any state, so disconnecting an idle connection succeeds too. The association with the
// address is kept, which lets the client connect or listen again straight away.
TdiStatus TransportModel::Disconnect(TdiRequest* request, const std::uint32_t*, std::uint16_t,
                                     TdiConnectionInformation*, TdiConnectionInformation*) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    TdiCompletion routine;
    std::uint32_t context;
    {
        std::lock_guard lock(m.mu_);
        auto c = m.connections_.find(request->Handle);
        if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
        c->second.state = ConnectionState::Idle;
        routine = c->second.completion;
        context = c->second.completionContext;
        // Cleared under the lock, so a later close or disconnect cannot run the same routine
        // again.
        c->second.completion = nullptr;
    }
    if (routine) routine(context, TDI_CANCELLED, 0);
    return TDI_SUCCESS;
}

// Waits for IndicateConnect, which picks a listening connection only when the address has no
// connect handler.
TdiStatus TransportModel::Listen(TdiRequest* request, std::uint16_t, TdiConnectionInformation*,
                                 TdiConnectionInformation*) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto c = m.connections_.find(request->Handle);
    if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
    ConnectionObject& conn = c->second;
    if (conn.address == 0) return TDI_NOT_ASSOCIATED;
    if (conn.state != ConnectionState::Idle) return TDI_CONNECTION_ACTIVE;
    conn.state = ConnectionState::Listening;
    conn.completion = request->RequestNotifyObject;
    conn.completionContext = request->RequestContext;
    return TDI_PENDING;
}

// Changes nothing: a connection is already Connected by the time the network side has reported it,
// so this only confirms that state.
TdiStatus TransportModel::Accept(TdiRequest* request, TdiConnectionInformation*, TdiConnectionInformation*) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto c = m.connections_.find(request->Handle);
    if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
    return c->second.state == ConnectionState::Connected ? TDI_SUCCESS : TDI_INVALID_STATE;
}

TdiStatus TransportModel::Receive(TdiRequest* request, std::uint16_t*, std::uint32_t* receiveLength, std::uint8_t*) {
    if (request == nullptr || receiveLength == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto c = m.connections_.find(request->Handle);
    if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
    if (c->second.state != ConnectionState::Connected) return TDI_INVALID_STATE;
    *receiveLength = 0;  // data reaches clients through their receive handlers
    return TDI_SUCCESS;
}

TdiStatus TransportModel::Send(TdiRequest* request, std::uint16_t, std::uint32_t length, const std::uint8_t*) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto c = m.connections_.find(request->Handle);
    if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
    if (c->second.state != ConnectionState::Connected) return TDI_INVALID_STATE;
    // Only the length is counted; the payload is not read or kept.
    c->second.bytesSent += length;
    return TDI_SUCCESS;
}

TdiStatus TransportModel::SendDatagram(TdiRequest* request, TdiConnectionInformation* info, std::uint32_t length,
                                       std::uint32_t* bytesSent, const std::uint8_t*) {
    if (request == nullptr || info == nullptr) return TDI_INVALID_PARAMETER;
    std::uint32_t ip;
    std::uint16_t port;
    // The destination must parse as IPv4, but its values are not used further.
    if (!ParseIpAddress(info->RemoteAddress, info->RemoteAddressLength, &ip, &port)) return TDI_BAD_ADDR;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto a = m.addresses_.find(request->Handle);
    if (a == m.addresses_.end()) return TDI_ADDR_INVALID;
    if (a->second.protocol != kProtocolUdp) return TDI_INVALID_REQUEST;
    // Reports the whole length as sent, since there is no partial send in the model.
    if (bytesSent) *bytesSent = length;
    return TDI_SUCCESS;
}

TdiStatus TransportModel::ReceiveDatagram(TdiRequest* request, TdiConnectionInformation*, TdiConnectionInformation*,
                                          std::uint32_t, std::uint32_t* bytesReceived, std::uint8_t*) {
    if (request == nullptr) return TDI_INVALID_PARAMETER;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    if (!m.addresses_.count(request->Handle)) return TDI_ADDR_INVALID;
    if (bytesReceived) *bytesReceived = 0;  // datagrams reach clients through their handlers
    return TDI_SUCCESS;
}

TdiStatus TransportModel::SetEventHandler(std::uint32_t addressHandle, std::uint32_t eventType, TdiEventHandler handler,
                                          std::uint32_t context) {
    // Checked before the lock because `eventType` indexes the handler and context arrays below;
    // the highest valid value is 5.
    if (eventType >= kEventTypeCount) return TDI_BAD_EVENT_TYPE;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    auto a = m.addresses_.find(addressHandle);
    if (a == m.addresses_.end()) return TDI_ADDR_INVALID;
    a->second.handlers[eventType] = handler;
    // A null handler removes the registration, and its context is cleared with it so that no old
    // value is left beside an empty slot.
    a->second.contexts[eventType] = handler ? context : 0;
    return TDI_SUCCESS;
}

TdiStatus TransportModel::QueryInformation(TdiRequest* request, std::uint32_t queryType, std::uint8_t* buffer,
                                           std::uint32_t* bufferSize, std::uint32_t isConnection) {
    if (request == nullptr || bufferSize == nullptr || buffer == nullptr) return TDI_INVALID_PARAMETER;
    if (queryType != TDI_QUERY_ADDRESS_INFO) return TDI_INVALID_QUERY;
    // `bufferSize` is the capacity on entry and the bytes written on success. Anything under 26
    // bytes fails with nothing written, so a partial answer is not possible.
    if (*bufferSize < sizeof(TdiAddressInfo)) return TDI_BUFFER_TOO_SMALL;
    auto& m = Model();
    std::lock_guard lock(m.mu_);
    std::uint32_t handle = request->Handle;
    if (isConnection) {
        auto c = m.connections_.find(handle);
        if (c == m.connections_.end()) return TDI_INVALID_CONNECTION;
        // A connection is answered with its address object's information. Without an association
        // the handle is 0, which NextHandle does not give out, so the lookup below ends in
        // TDI_ADDR_INVALID.
        handle = c->second.address;
    }
    auto a = m.addresses_.find(handle);
    if (a == m.addresses_.end()) return TDI_ADDR_INVALID;
    TdiAddressInfo info{};
    info.ActivityCount = 1;
    info.Address = MakeIpAddress(0, a->second.port);
    std::memcpy(buffer, &info, sizeof info);
    *bufferSize = sizeof info;
    return TDI_SUCCESS;
}

TdiStatus TransportModel::SetInformation(TdiRequest*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                         std::uint32_t) {
    return Unsupported();
}
TdiStatus TransportModel::Action(TdiRequest*, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t) {
    return Unsupported();
}
TdiStatus TransportModel::QueryInformationEx(TdiRequest*, const void*, std::uint8_t*, std::uint32_t*, const void*) {
    return Unsupported();
}
TdiStatus TransportModel::SetInformationEx(TdiRequest*, const void*, const std::uint8_t*, std::uint32_t) {
    return Unsupported();
}

// ---- network side -------------------------------------------------------

TdiStatus TransportModel::CompleteConnect(std::uint32_t connection, TdiStatus status) {
    TdiCompletion routine;
    std::uint32_t context;
    {
        std::lock_guard lock(mu_);
        auto c = connections_.find(connection);
        if (c == connections_.end()) return TDI_INVALID_CONNECTION;
        ConnectionObject& conn = c->second;
        if (conn.state != ConnectionState::Connecting) return TDI_INVALID_STATE;
        conn.state = status == TDI_SUCCESS ? ConnectionState::Connected : ConnectionState::Idle;
        routine = conn.completion;
        context = conn.completionContext;
        // Cleared before the routine runs, so the routine can start a new request on this
        // connection and have its own completion stored.
        conn.completion = nullptr;
    }
    if (routine) routine(context, status, 0);
    return TDI_SUCCESS;
}

// Offers an incoming connection to the address. A connect handler takes precedence; without one
// the first listening connection in handle order gets it. The result is TDI_CONN_REFUSED when
// neither leads to a connection.
TdiStatus TransportModel::IndicateConnect(std::uint32_t address, std::uint32_t remoteAddr, std::uint16_t remotePort,
                                          std::uint32_t* accepted) {
    ConnectEventHandler handler;
    std::uint32_t context;
    TdiCompletion listenRoutine = nullptr;
    std::uint32_t listenContext = 0;
    {
        std::lock_guard lock(mu_);
        auto a = addresses_.find(address);
        if (a == addresses_.end()) return TDI_ADDR_INVALID;
        handler = EventHandlerAs<ConnectEventHandler>(a->second.handlers[TDI_EVENT_CONNECT]);
        context = a->second.contexts[TDI_EVENT_CONNECT];
        if (handler == nullptr) {
            // Without a handler a pending listen takes the connection.
            auto c = connections_.begin();
            while (c != connections_.end() &&
                   (c->second.address != address || c->second.state != ConnectionState::Listening))
                ++c;
            if (c == connections_.end()) return TDI_CONN_REFUSED;
            c->second.state = ConnectionState::Connected;
            c->second.remoteAddr = remoteAddr;
            c->second.remotePort = remotePort;
            if (accepted) *accepted = c->first;
            listenRoutine = c->second.completion;
            listenContext = c->second.completionContext;
            c->second.completion = nullptr;
        }
    }
    // The handler was copied under the lock, so this test agrees with the branch taken there even
    // if the client has registered another since.
    if (handler == nullptr) {
        if (listenRoutine) listenRoutine(listenContext, TDI_SUCCESS, 0);
        return TDI_SUCCESS;
    }
    TaIpAddress remote = MakeIpAddress(remoteAddr, remotePort);
    std::uint32_t acceptingContext = 0;
    TdiConnectionInformation* acceptInfo = nullptr;
    TdiStatus status = handler(context, sizeof remote, &remote, 0, nullptr, 0, nullptr, &acceptingContext, &acceptInfo);
    // The handler accepts by answering TDI_MORE_PROCESSING and setting `acceptingContext`; even
    // TDI_SUCCESS counts as a refusal.
    if (status != TDI_MORE_PROCESSING) return TDI_CONN_REFUSED;
    std::lock_guard lock(mu_);
    for (auto& [handle, c] : connections_) {
        // Searched only now, under a fresh lock, because the handler may have opened, closed or
        // associated connections. The match needs the same address, the context the handler named
        // and the Idle state; if several fit, the lowest handle wins.
        if (c.address != address || c.context != acceptingContext || c.state != ConnectionState::Idle) continue;
        c.state = ConnectionState::Connected;
        c.remoteAddr = remoteAddr;
        c.remotePort = remotePort;
        if (accepted) *accepted = handle;
        return TDI_SUCCESS;
    }
    return TDI_CONN_REFUSED;
}

TdiStatus TransportModel::IndicateReceive(std::uint32_t connection, const std::uint8_t* data, std::uint32_t length,
                                          bool expedited, std::uint32_t* taken) {
    // Set first, so each early return reports 0 bytes taken.
    if (taken) *taken = 0;
    ReceiveEventHandler handler;
    std::uint32_t context, connectionContext;
    {
        std::lock_guard lock(mu_);
        auto c = connections_.find(connection);
        if (c == connections_.end()) return TDI_INVALID_CONNECTION;
        if (c->second.state != ConnectionState::Connected) return TDI_INVALID_STATE;
        auto a = addresses_.find(c->second.address);
        if (a == addresses_.end()) return TDI_NOT_ASSOCIATED;
        // Expedited data has its own handler and context, with no fallback to the normal receive
        // handler.
        std::uint32_t type = expedited ? TDI_EVENT_RECEIVE_EXPEDITED : TDI_EVENT_RECEIVE;
        handler = EventHandlerAs<ReceiveEventHandler>(a->second.handlers[type]);
        context = a->second.contexts[type];
        connectionContext = c->second.context;
    }
    if (handler == nullptr) return TDI_NOT_ACCEPTED;
    std::uint32_t took = 0;
    void* buffer = nullptr;
    // Offers all the data at once, so indicated and available are both `length`. If the handler
    // takes 60 of 100 bytes, `taken` becomes 60 and the caller still has the other 40 to deal
    // with, as nothing is queued here.
    TdiStatus status = handler(context, connectionContext, 0, length, length, &took, data, &buffer);
    if (taken) *taken = took;
    return status;
}

TdiStatus TransportModel::IndicateDatagram(std::uint32_t address, std::uint32_t remoteAddr, std::uint16_t remotePort,
                                           const std::uint8_t* data, std::uint32_t length, std::uint32_t* taken) {
    if (taken) *taken = 0;
    ReceiveDatagramEventHandler handler;
    std::uint32_t context;
    {
        std::lock_guard lock(mu_);
        auto a = addresses_.find(address);
        if (a == addresses_.end()) return TDI_ADDR_INVALID;
        // Mirrors SendDatagram: a TCP address exists but does not carry datagrams, so it gets a
        // different status from an unknown handle.
        if (a->second.protocol != kProtocolUdp) return TDI_INVALID_REQUEST;
        handler = EventHandlerAs<ReceiveDatagramEventHandler>(a->second.handlers[TDI_EVENT_RECEIVE_DATAGRAM]);
        context = a->second.contexts[TDI_EVENT_RECEIVE_DATAGRAM];
    }
    if (handler == nullptr) return TDI_NOT_ACCEPTED;
    TaIpAddress remote = MakeIpAddress(remoteAddr, remotePort);
    std::uint32_t took = 0;
    void* buffer = nullptr;
    // The sender's address lives on this stack frame, so the handler can use the pointer only
    // during the call.
    TdiStatus status = handler(context, sizeof remote, &remote, 0, nullptr, 0, length, length, &took, data, &buffer);
    if (taken) *taken = took;
    return status;
}

TdiStatus TransportModel::IndicateDisconnect(std::uint32_t connection) {
    DisconnectEventHandler handler = nullptr;
    std::uint32_t context = 0, connectionContext;
    {
        std::lock_guard lock(mu_);
        auto c = connections_.find(connection);
        if (c == connections_.end()) return TDI_INVALID_CONNECTION;
        // Set before the handler runs, so the handler can already disassociate or reconnect the
        // connection.
        c->second.state = ConnectionState::Idle;
        connectionContext = c->second.context;
        auto a = addresses_.find(c->second.address);
        if (a != addresses_.end()) {
            handler = EventHandlerAs<DisconnectEventHandler>(a->second.handlers[TDI_EVENT_DISCONNECT]);
            context = a->second.contexts[TDI_EVENT_DISCONNECT];
        }
    }
    // The handler's answer is ignored, since the connection is already down. With no address or no
    // handler the state change still counts as success.
    if (handler) handler(context, connectionContext, 0, nullptr, 0, nullptr, 0);
    return TDI_SUCCESS;
}

}  // namespace tdi
