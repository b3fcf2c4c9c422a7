// Upkeep of the endpoint and connection records, and the authorised-port
// question the matcher asks of them.
#include <optional>
#include <utility>

#include "driver/TdiInterceptionState.h"

namespace waldr {

using namespace tdi;

namespace tdi_interception {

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
    for (ConnectionRec* c : SharedState().connections.Active()) {
        if (c->clientContext != context) continue;
        if (c->address == address) return c;
        if (other == nullptr) other = c;
    }
    return other;
}

void IndexByPort(AddressRec* address) {
    auto& samePort = SharedState().addressesByPort[address->localPort];
    address->samePort = samePort.insert(samePort.end(), address);
}

void ReleaseAddress(AddressRec* address) {
    // Connections still associated lose their address rather than point at a reused record.
    for (ConnectionRec* c : SharedState().connections.Active())
        if (c->address == address) Detach(c);
    auto port = SharedState().addressesByPort.find(address->localPort);
    port->second.erase(address->samePort);
    if (port->second.empty()) SharedState().addressesByPort.erase(port);
    SharedState().addresses.Release(address);
}

void ReleaseConnection(ConnectionRec* conn) {
    conn->state = kConnectionIdle;
    Detach(conn);
    SharedState().connections.Release(conn);
}

void ClearTables() {
    State& s = SharedState();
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
    std::optional<std::pair<std::uint8_t, std::uint16_t>> listening;
    {
        std::lock_guard lock(SharedState().mu);
        AddressRec* a = SharedState().addresses.ById(addressId);
        if (a == nullptr) return permission;
        a->permission = permission;
        if (a->state == kAddressListening) listening.emplace(std::uint8_t(a->protocol), a->localPort);
    }
    if (listening) Services().AuthorisedPortChanged(listening->first, listening->second);
    return permission;
}

}  // namespace tdi_interception

using namespace tdi_interception;

bool TdiInterception::IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const {
    std::lock_guard lock(SharedState().mu);
    const auto samePort = SharedState().addressesByPort.find(port);
    if (samePort == SharedState().addressesByPort.end()) return false;
    for (const AddressRec* a : samePort->second)
        if (a->state == kAddressListening && a->protocol == protocol) return a->permission != kPermissionDenied;
    return false;
}

}  // namespace waldr
