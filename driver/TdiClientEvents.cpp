// What the interception puts between the transport and its clients: the
// event handlers it registers in their place, which keep the records and
// counters before passing each indication on, and the completion of connects.
#include "driver/TdiInterceptionState.h"

namespace waldr::tdi_interception {

using namespace tdi;

namespace {

// Passes an incoming connection to the client's handler and, if the client takes it, marks the
// connection's record as accepted. `addressId` is the context HookSetEventHandler registered in
// place of the client's own; an id, unlike a pointer, can still be looked up after the record has
// gone.
TdiStatus ConnectWrapper(std::uint32_t addressId, std::uint32_t remoteLength, const void* remote,
                         std::uint32_t userDataLength, const void* userData, std::uint32_t optionsLength,
                         const void* options, std::uint32_t* acceptingContext, TdiConnectionInformation** info) {
    ClientHandler client;
    {
        std::lock_guard lock(SharedState().mu);
        AddressRec* a = SharedState().addresses.ById(addressId);
        if (a == nullptr) return TDI_INVALID_STATE;
        client = a->events[TDI_EVENT_CONNECT];
    }
    if (client.handler == nullptr) return TDI_INVALID_STATE;
    // Called with the lock released, because the handler may call transport entries whose hooks
    // take the same lock.
    TdiStatus status = EventHandlerAs<ConnectEventHandler>(client.handler)(
        client.context, remoteLength, remote, userDataLength, userData, optionsLength, options, acceptingContext, info);
    // The client takes the connection by returning TDI_MORE_PROCESSING with its connection's
    // context in `*acceptingContext`; other outcomes change no record.
    if (status != TDI_MORE_PROCESSING || acceptingContext == nullptr) return status;
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    ParseIpAddress(remote, remoteLength, &ip, &port);
    std::lock_guard lock(SharedState().mu);
    // Looked up afresh: while the handler ran without the lock, the address may have been closed.
    AddressRec* a = SharedState().addresses.ById(addressId);
    ConnectionRec* conn = a ? ConnectionByClientContext(*acceptingContext, a) : nullptr;
    if (conn != nullptr) {
        SetRemote(*conn, ip, port);
        conn->state = kConnectionAccepted;
        ++conn->unsampled.accepted;
        LinkToAddress(conn, a);
    }
    return status;
}

TdiStatus ReceiveOn(std::uint32_t eventType, std::uint32_t addressId, std::uint32_t connectionContext,
                    std::uint32_t flags, std::uint32_t indicated, std::uint32_t available, std::uint32_t* taken,
                    const std::uint8_t* data, void** buffer) {
    ClientHandler client{};
    {
        std::lock_guard lock(SharedState().mu);
        if (AddressRec* a = SharedState().addresses.ById(addressId)) {
            client = a->events[eventType];
            if (client.handler != nullptr) {
                if (ConnectionRec* conn = ConnectionByClientContext(connectionContext, a)) {
                    // Counts the bytes handed over in this call, not all that the transport holds:
                    // 1460 indicated out of 4000 available adds 1460.
                    conn->bytesReceived += indicated;
                    conn->unsampled.received += indicated;
                }
                SharedState().tcpReceived += indicated;
            }
        }
    }
    // HookSetEventHandler clears the stored handler before the transport drops the wrapper, so an
    // indication can still arrive in between; it takes no bytes.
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
        std::lock_guard lock(SharedState().mu);
        AddressRec* a = SharedState().addresses.ById(addressId);
        if (a == nullptr) return TDI_INVALID_STATE;
        // A datagram is counted by its full size, `available`, and before the handler is looked
        // at, so it counts even when the client has no handler.
        a->lastDatagramReceived = available;
        a->unsampled.received += available;
        SharedState().udpReceived += available;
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

}  // namespace

TdiEventHandler WrapperFor(std::uint32_t eventType) {
    switch (eventType) {
        case TDI_EVENT_CONNECT: return AsEventHandler(ConnectWrapper);
        case TDI_EVENT_RECEIVE: return AsEventHandler(ReceiveWrapper);
        case TDI_EVENT_RECEIVE_DATAGRAM: return AsEventHandler(DatagramWrapper);
        // HookSetEventHandler comes here with event types below kEventTypeCount other than
        // disconnect and error, and what the cases above leave is taken as expedited data. A new
        // event type needs its own case.
        default: return AsEventHandler(ExpeditedWrapper);
    }
}

// Applies the outcome of a connect to the connection's record; returns the
// client's completion if it was still waiting for one.
bool FinishConnect(std::uint32_t connectionId, TdiStatus status, SavedCompletion* client) {
    std::lock_guard lock(SharedState().mu);
    auto pending = SharedState().pendingConnects.find(connectionId);
    // The entry in pendingConnects decides who finishes the connect. The completion routine and
    // HookConnect, on an immediate status, both come here; the first removes the entry and applies
    // the outcome, the second finds none and gets false.
    if (pending == SharedState().pendingConnects.end()) return false;
    *client = pending->second;
    SharedState().pendingConnects.erase(pending);
    // The record may be gone by now; the client still gets its completion.
    if (ConnectionRec* conn = SharedState().connections.ById(connectionId)) {
        if (status == TDI_SUCCESS) {
            conn->state = kConnectionConnected;
            ++conn->unsampled.made;
        } else {
            conn->state = kConnectionIdle;
            // Undoes the LinkToAddress that HookConnect made before it called the transport.
            Unlink(conn);
        }
    }
    return true;
}

void ConnectCompletion(std::uint32_t connectionId, TdiStatus status, std::uint32_t byteCount) {
    SavedCompletion client;
    // The client's routine runs after FinishConnect has released the lock, with the client's own
    // context in place of the connection id the transport was given. A client that gave no routine
    // is skipped.
    if (FinishConnect(connectionId, status, &client) && client.routine != nullptr)
        client.routine(client.context, status, byteCount);
}

}  // namespace waldr::tdi_interception
