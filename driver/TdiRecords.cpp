// Upkeep of the endpoint and connection records, and the authorised-port
// question the matcher asks of them.
#include <optional>
#include <utility>

#include "driver/TdiInterceptionState.h"

namespace waldr {

using namespace tdi;

namespace tdi_interception {

// Only the link list is left here; conn->address and the association stay. The address must still
// be the one linked to, since conn->link is an iterator into that address's list.
void Unlink(ConnectionRec* conn) {
    if (!conn->linked) return;
    conn->address->connections.erase(conn->link);
    conn->linked = false;
}

// Returns null at the record limit before any index is touched. The new record belongs to no
// address until Associate or LinkToAddress runs.
ConnectionRec* TakeConnection(std::uint32_t handle, std::uint32_t clientContext) {
    State& s = SharedState();
    ConnectionRec* conn = s.connections.Take();
    if (conn == nullptr) return nullptr;
    s.connections.SetHandle(conn, handle);
    conn->clientContext = clientContext;
    // The context is the key ReleaseConnection uses to find this list again, so it must not change
    // while the record lives.
    auto& sameContext = s.connectionsByContext[clientContext];
    conn->sameContext = sameContext.insert(sameContext.end(), conn);
    return conn;
}

void Settle(Unsampled& unsampled, std::uint32_t processHandle) {
    if (unsampled.sent == 0 && unsampled.received == 0 && unsampled.made == 0 && unsampled.accepted == 0) return;
    SharedState().settled[processHandle] += unsampled;
    unsampled = {};
}

// Every connect passes here under the transport's lock: the path is copied
// only when the process's actor changed.
void NoteActor(std::uint32_t processHandle) {
    const identity::ProcessIdentity* actor = vxd::CurrentCallerIdentity();
    if (actor == nullptr) return;
    auto& known = SharedState().actors[processHandle];
    if (known.first != actor->uid || known.second != actor->path) known = {actor->uid, actor->path};
}

void NoteRefusal(std::uint32_t processHandle, std::uint32_t operation) {
    std::lock_guard lock(SharedState().mu);
    NoteActor(processHandle);
    auto& counts = SharedState().refused[processHandle];
    if (operation < counts.size()) ++counts[operation];
}

void Associate(ConnectionRec* conn, AddressRec* address) {
    if (conn->address != nullptr) {
        Settle(conn->unsampled, conn->address->processHandle);
        conn->address->associated.erase(conn->association);
    }
    conn->address = address;
    if (address != nullptr) conn->association = address->associated.insert(address->associated.end(), conn);
}

void LinkToAddress(ConnectionRec* conn, AddressRec* address) {
    Unlink(conn);
    Associate(conn, address);
    conn->link = address->connections.insert(address->connections.end(), conn);
    conn->linked = true;
    // The serial gives list order without walking the list: of two linked connections, the lower
    // linkedAt was linked first.
    conn->linkedAt = ++SharedState().links;
}

void Detach(ConnectionRec* conn) {
    Unlink(conn);
    Associate(conn, nullptr);
}

// Connection the client names by its own context: the first in the address's
// list, else the oldest associated with the address, else the oldest of all.
ConnectionRec* ConnectionByClientContext(std::uint32_t context, const AddressRec* address) {
    // If three connections share a context and an address, one unlinked, one with linkedAt 7 and
    // one with linkedAt 4, the last is returned, whatever their creation order.
    const auto& byContext = SharedState().connectionsByContext;
    const auto sameContext = byContext.find(context);
    if (sameContext == byContext.end()) return nullptr;
    ConnectionRec* linked = nullptr;
    ConnectionRec* associated = nullptr;
    for (ConnectionRec* c : sameContext->second) {
        if (c->address != address) continue;
        if (c->linked && (linked == nullptr || c->linkedAt < linked->linkedAt)) linked = c;
        if (associated == nullptr) associated = c;
    }
    if (linked != nullptr) return linked;
    // front() is valid because ReleaseConnection drops a context's list as soon as it empties.
    return associated != nullptr ? associated : sameContext->second.front();
}

// Needs localPort in its final value: ReleaseAddress looks the list up by it.
void IndexByPort(AddressRec* address) {
    auto& samePort = SharedState().addressesByPort[address->localPort];
    address->samePort = samePort.insert(samePort.end(), address);
}

void ReleaseAddress(AddressRec* address) {
    // Connections still associated lose their address rather than point at a reused record.
    while (!address->associated.empty()) Detach(address->associated.front());
    Settle(address->unsampled, address->processHandle);
    auto port = SharedState().addressesByPort.find(address->localPort);
    port->second.erase(address->samePort);
    if (port->second.empty()) SharedState().addressesByPort.erase(port);
    SharedState().addresses.Release(address);
}

// Detaching comes before Release, which puts the record up for reuse; an address list still
// pointing at it would then show another connection.
void ReleaseConnection(ConnectionRec* conn) {
    conn->state = kConnectionIdle;
    Detach(conn);
    auto& byContext = SharedState().connectionsByContext;
    const auto sameContext = byContext.find(conn->clientContext);
    sameContext->second.erase(conn->sameContext);
    if (sameContext->second.empty()) byContext.erase(sameContext);
    SharedState().connections.Release(conn);
}

// Destroys the records themselves, so no record pointer may be kept across this call. The identity
// serials are not reset, so an id kept from before does not soon match a new record.
void ClearTables() {
    State& s = SharedState();
    s.addresses.Clear();
    s.addressesByPort.clear();
    s.connections.Clear();
    s.connectionsByContext.clear();
    s.tcpSent = s.tcpReceived = s.udpSent = s.udpReceived = 0;
    s.walkCounter = 0;
    s.table = nullptr;
}

// Stores an answer in the address record the question was about, if it still lives.
std::uint32_t StorePermission(std::uint32_t addressId, bool allowed) {
    std::uint32_t permission = allowed ? kPermissionAllowed : kPermissionDenied;
    std::optional<std::pair<std::uint8_t, std::uint16_t>> listening;
    {
        std::lock_guard lock(SharedState().mu);
        // Looked up by id, not pointer, as the record may have been released and reused while user
        // mode was being asked.
        AddressRec* a = SharedState().addresses.ById(addressId);
        if (a == nullptr) return permission;
        a->permission = permission;
        if (a->state == kAddressListening) listening.emplace(std::uint8_t(a->protocol), a->localPort);
    }
    // Protocol and port were copied under the lock, because the record may be gone by now.
    if (listening) Services().AuthorisedPortChanged(listening->first, listening->second);
    return permission;
}

}  // namespace tdi_interception

using namespace tdi_interception;

// The oldest listening address of the protocol decides alone: if it was denied, a later allowed
// listener on the same port does not change the answer. A listener not asked about yet counts as
// authorised.
bool TdiInterception::IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const {
    std::lock_guard lock(SharedState().mu);
    const auto samePort = SharedState().addressesByPort.find(port);
    if (samePort == SharedState().addressesByPort.end()) return false;
    for (const AddressRec* a : samePort->second)
        if (a->state == kAddressListening && a->protocol == protocol) return a->permission != kPermissionDenied;
    return false;
}

}  // namespace waldr
