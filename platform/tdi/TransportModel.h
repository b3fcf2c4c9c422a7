// The model TCP/IP transport "MSTCP": address objects and connections behind
// the twenty-entry dispatch table, with client event handlers. Clients (the
// socket monitor, tests) call it through the table they get from the VTDI
// lookup, so that a driver that patched the table sees every call. The network
// side (what the peer does) enters through the Complete*/Indicate* calls, which
// invoke the clients' completion routines and event handlers.
//
// Calls may come from several threads at once; no lock is held while a client
// routine or handler runs, so handlers may call through the table again.
//
// Driving it from real sockets (each request under vxd::ScopedCaller of the
// socket's owner, table from vxd::VtdiGetInfo().Procedure()("MSTCP")):
//   bound or listening socket   TdiOpenAddress(requested port, or 0 for an
//                               ephemeral one; OpenAddressOptions{real port})
//   listening TCP socket        TdiSetEventHandler(TDI_EVENT_CONNECT, ...);
//                               incoming SYN -> IndicateConnect, the handler
//                               opens/associates a connection and names it
//   UDP server socket           TdiSetEventHandler(TDI_EVENT_RECEIVE_DATAGRAM)
//   first SYN of a program      TdiOpenConnection, TdiAssociateAddress,
//                               TdiConnect (TDI_PENDING), then CompleteConnect
//                               on SYN-ACK (TDI_SUCCESS) or RST (failure)
//   data                        TdiSend(length) / IndicateReceive,
//                               TdiSendDatagram / IndicateDatagram
//   FIN, RST, socket gone       TdiDisconnect or IndicateDisconnect,
//                               TdiCloseConnection, TdiCloseAddress
// A request refused by a driver hooked into the table returns 0xFE.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/tdi/Tdi.h"

namespace tdi {

constexpr const char* kTransportName = "MSTCP";
constexpr const char* kTransportModule = "tcpip.dll";

// Options of TdiOpenAddress understood by the model: the port the endpoint is
// actually bound to. With a requested port of 0 and no bound port the model
// chooses an ephemeral port itself.
struct OpenAddressOptions {
    std::uint16_t boundPort;
};

struct AddressObject {
    std::uint32_t protocol = 0;
    std::uint16_t port = 0;
    TdiEventHandler handlers[kEventTypeCount] = {};
    std::uint32_t contexts[kEventTypeCount] = {};
};

enum class ConnectionState { Idle, Connecting, Listening, Connected };

struct ConnectionObject {
    std::uint32_t context = 0;
    std::uint32_t address = 0;
    ConnectionState state = ConnectionState::Idle;
    std::uint32_t remoteAddr = 0;
    std::uint16_t remotePort = 0;
    TdiCompletion completion = nullptr;
    std::uint32_t completionContext = 0;
    std::uint32_t bytesSent = 0;
};

class TransportModel {
public:
    static TransportModel& Mstcp();

    // Brings the transport up: registers the exports of "tcpip.dll" with the
    // loader and makes the dispatch table findable by the VTDI lookup.
    void Load();
    // Takes the transport down: forgets every object, restores the original
    // entries of the dispatch table and withdraws it from the lookup.
    void Unload();

    // The table clients call through (drivers may have patched it).
    TdiDispatchTable* Table() { return &table_; }
    static const TdiDispatchTable& OriginalEntries();

    // Network side. Each returns TDI_INVALID_CONNECTION / TDI_ADDR_INVALID for
    // unknown handles.
    // Finishes a pending connect with `status`, calling the client's routine.
    TdiStatus CompleteConnect(std::uint32_t connection, TdiStatus status);
    // Offers an incoming connection to the address's connect handler. On
    // acceptance `accepted` receives the handle of the connection the client
    // named; a missing handler or a refusal gives TDI_CONN_REFUSED.
    TdiStatus IndicateConnect(std::uint32_t address, std::uint32_t remoteAddr, std::uint16_t remotePort,
                              std::uint32_t* accepted);
    // Indicates received bytes on a connection (normal or expedited data);
    // `taken` receives what the client took.
    TdiStatus IndicateReceive(std::uint32_t connection, const std::uint8_t* data, std::uint32_t length, bool expedited,
                              std::uint32_t* taken);
    TdiStatus IndicateDatagram(std::uint32_t address, std::uint32_t remoteAddr, std::uint16_t remotePort,
                               const std::uint8_t* data, std::uint32_t length, std::uint32_t* taken);
    // The peer closed or reset the connection: it becomes idle and the
    // client's disconnect handler is told.
    TdiStatus IndicateDisconnect(std::uint32_t connection);

    std::optional<AddressObject> Address(std::uint32_t handle) const;
    std::optional<ConnectionObject> Connection(std::uint32_t handle) const;

    // The entry points behind the original table.
    static TdiStatus OpenAddress(TdiRequest*, TaIpAddress*, std::uint32_t, const void*);
    static TdiStatus CloseAddress(TdiRequest*);
    static TdiStatus OpenConnection(TdiRequest*, std::uint32_t);
    static TdiStatus CloseConnection(TdiRequest*);
    static TdiStatus AssociateAddress(TdiRequest*, std::uint32_t);
    static TdiStatus DisAssociateAddress(TdiRequest*);
    static TdiStatus Connect(TdiRequest*, const std::uint32_t*, TdiConnectionInformation*, TdiConnectionInformation*);
    static TdiStatus Disconnect(TdiRequest*, const std::uint32_t*, std::uint16_t, TdiConnectionInformation*,
                                TdiConnectionInformation*);
    static TdiStatus Listen(TdiRequest*, std::uint16_t, TdiConnectionInformation*, TdiConnectionInformation*);
    static TdiStatus Accept(TdiRequest*, TdiConnectionInformation*, TdiConnectionInformation*);
    static TdiStatus Receive(TdiRequest*, std::uint16_t*, std::uint32_t*, std::uint8_t*);
    static TdiStatus Send(TdiRequest*, std::uint16_t, std::uint32_t, const std::uint8_t*);
    static TdiStatus SendDatagram(TdiRequest*, TdiConnectionInformation*, std::uint32_t, std::uint32_t*,
                                  const std::uint8_t*);
    static TdiStatus ReceiveDatagram(TdiRequest*, TdiConnectionInformation*, TdiConnectionInformation*, std::uint32_t,
                                     std::uint32_t*, std::uint8_t*);
    static TdiStatus SetEventHandler(std::uint32_t, std::uint32_t, TdiEventHandler, std::uint32_t);
    static TdiStatus QueryInformation(TdiRequest*, std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t);
    static TdiStatus SetInformation(TdiRequest*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t);
    static TdiStatus Action(TdiRequest*, std::uint32_t, std::uint8_t*, std::uint32_t, std::uint32_t);
    static TdiStatus QueryInformationEx(TdiRequest*, const void*, std::uint8_t*, std::uint32_t*, const void*);
    static TdiStatus SetInformationEx(TdiRequest*, const void*, const std::uint8_t*, std::uint32_t);

private:
    TransportModel();
    std::uint32_t NextHandle();
    std::uint16_t NextEphemeralPort(std::uint32_t protocol);
    bool PortInUse(std::uint32_t protocol, std::uint16_t port) const;

    mutable std::mutex mu_;
    TdiDispatchTable table_;
    std::unordered_map<std::uint32_t, AddressObject> addresses_;
    std::unordered_map<std::uint32_t, ConnectionObject> connections_;
    std::uint32_t lastHandle_ = 0;
    std::uint16_t nextEphemeral_ = 0;
};

}  // namespace tdi
