// A transport client for the tests: drives the "MSTCP" dispatch table the way
// the socket monitor does (caller set per call, 32-bit handles and contexts)
// and records completions and event indications it receives.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/tdi/SystemServices.h"
#include "platform/tdi/Tdi.h"
#include "platform/tdi/TransportModel.h"
#include "platform/vxd/Vmm.h"

namespace tditest {

using namespace tdi;

// The bytes are set in the order the address is written, so the result compares directly with a
// row's RemoteAddr.raw() and with the remote address of a question.
inline std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    byteorder::NetU32 n;
    n.bytes[0] = a, n.bytes[1] = b, n.bytes[2] = c, n.bytes[3] = d;
    return n.raw();
}

struct Completion {
    // The value the client passed with its request, by which a test tells whose request completed.
    std::uint32_t context;
    TdiStatus status;
};

// What the client's handlers saw; one instance shared by the handlers.
struct ClientLog {
    // Guards the fields below, because handlers may run on several threads. It is not recursive,
    // so a handler must not be triggered while a test holds it.
    std::mutex mu;
    std::vector<Completion> completions;
    std::uint32_t received = 0;
    std::uint32_t datagrams = 0;
    std::uint32_t acceptWith = 0;  // context a connect handler names; 0 refuses
};
// The log outlives a single test, so a fixture has to clear it before each one.
inline ClientLog& Log() {
    static ClientLog log;
    return log;
}

inline void OnComplete(std::uint32_t context, TdiStatus status, std::uint32_t) {
    std::lock_guard lock(Log().mu);
    Log().completions.push_back({context, status});
}

// Names the accepting connection by the context given to OpenConnection, not by its handle. On a
// refusal the output is left untouched.
inline TdiStatus OnConnect(std::uint32_t, std::uint32_t, const void*, std::uint32_t, const void*, std::uint32_t,
                           const void*, std::uint32_t* accepting, TdiConnectionInformation**) {
    std::lock_guard lock(Log().mu);
    if (Log().acceptWith == 0) return TDI_NOT_ACCEPTED;
    *accepting = Log().acceptWith;
    return TDI_MORE_PROCESSING;
}

// Takes all the indicated bytes, so nothing is left over for a later receive.
inline TdiStatus OnReceive(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t indicated, std::uint32_t,
                           std::uint32_t* taken, const std::uint8_t*, void**) {
    std::lock_guard lock(Log().mu);
    Log().received += indicated;
    *taken = indicated;
    return TDI_SUCCESS;
}

// Counts and takes what is available, where OnReceive goes by what is indicated.
inline TdiStatus OnDatagram(std::uint32_t, std::uint32_t, const void*, std::uint32_t, const void*, std::uint32_t,
                            std::uint32_t, std::uint32_t available, std::uint32_t* taken, const std::uint8_t*, void**) {
    std::lock_guard lock(Log().mu);
    Log().datagrams += available;
    *taken = available;
    return TDI_SUCCESS;
}

// Plays one program with a fixed process id. Handles are returned as plain numbers and nothing is
// closed on destruction, so what a test leaves open stays open in the transport.
class TdiClient {
public:
    explicit TdiClient(std::uint32_t pid) : pid_(pid) {}

    // Looked up again for each call, so the same client goes through the hooks while they are
    // installed and straight to the transport otherwise.
    static TdiDispatchTable& Table() { return *vxd::VtdiGetInfo().Procedure()(kTransportName); }

    // Port 0 lets the transport choose. A bound port other than 0 is handed over as an option, and
    // 0 sends no options at all. Returns 0 on failure, with the reason in status if the caller
    // asked for it.
    std::uint32_t OpenAddress(std::uint32_t protocol, std::uint16_t port, std::uint16_t bound = 0,
                              TdiStatus* status = nullptr) {
        vxd::ScopedCaller caller(pid_);
        TaIpAddress address = MakeIpAddress(0, port);
        OpenAddressOptions options{bound};
        TdiRequest request{};
        TdiStatus s = Entry(Table().TdiOpenAddress)(&request, &address, protocol, bound ? &options : nullptr);
        if (status) *status = s;
        return s == TDI_SUCCESS ? request.Handle : 0;
    }
    TdiStatus CloseAddress(std::uint32_t address) {
        vxd::ScopedCaller caller(pid_);
        TdiRequest request{address};
        return Entry(Table().TdiCloseAddress)(&request);
    }
    std::uint32_t OpenConnection(std::uint32_t context) {
        vxd::ScopedCaller caller(pid_);
        TdiRequest request{};
        return Entry(Table().TdiOpenConnection)(&request, context) == TDI_SUCCESS ? request.Handle : 0;
    }
    TdiStatus CloseConnection(std::uint32_t connection) {
        vxd::ScopedCaller caller(pid_);
        // No completion routine is set here; of these calls only Connect and Listen set one and
        // can reach OnComplete.
        TdiRequest request{connection};
        return Entry(Table().TdiCloseConnection)(&request);
    }
    TdiStatus Associate(std::uint32_t connection, std::uint32_t address) {
        vxd::ScopedCaller caller(pid_);
        TdiRequest request{connection};
        return Entry(Table().TdiAssociateAddress)(&request, address);
    }
    TdiStatus DisAssociate(std::uint32_t connection) {
        vxd::ScopedCaller caller(pid_);
        TdiRequest request{connection};
        return Entry(Table().TdiDisAssociateAddress)(&request);
    }
    // An address and one connection associated with it, as for a TCP socket.
    std::uint32_t TcpSocket(std::uint16_t port, std::uint32_t context, std::uint32_t* address = nullptr) {
        // Both ends must exist before they can be associated. The address is handed out separately
        // because it needs its own close.
        std::uint32_t a = OpenAddress(kProtocolTcp, port);
        std::uint32_t c = OpenConnection(context);
        Associate(c, a);
        if (address) *address = a;
        return c;
    }
    // The context comes back in the log when the connect completes. A pending connect outlives
    // this call, but the address and the request are on the stack, so nobody may reach back into
    // them later.
    TdiStatus Connect(std::uint32_t connection, std::uint32_t ip, std::uint16_t port, std::uint32_t context = 0) {
        vxd::ScopedCaller caller(pid_);
        TaIpAddress remote = MakeIpAddress(ip, port);
        TdiConnectionInformation info{0, nullptr, 0, nullptr, sizeof remote, &remote};
        TdiRequest request{connection, OnComplete, context, 0};
        return Entry(Table().TdiConnect)(&request, nullptr, &info, nullptr);
    }
    TdiStatus Listen(std::uint32_t connection) {
        vxd::ScopedCaller caller(pid_);
        // Listens complete with context 0, which sets them apart from connects that were given a
        // context.
        TdiRequest request{connection, OnComplete, 0, 0};
        return Entry(Table().TdiListen)(&request, 0, nullptr, nullptr);
    }
    TdiStatus Disconnect(std::uint32_t connection) {
        vxd::ScopedCaller caller(pid_);
        TdiRequest request{connection};
        return Entry(Table().TdiDisconnect)(&request, nullptr, 0, nullptr, nullptr);
    }
    TdiStatus Send(std::uint32_t connection, std::uint32_t length) {
        vxd::ScopedCaller caller(pid_);
        TdiRequest request{connection};
        return Entry(Table().TdiSend)(&request, 0, length, nullptr);
    }
    TdiStatus SendDatagram(std::uint32_t address, std::uint32_t ip, std::uint16_t port, std::uint32_t length) {
        vxd::ScopedCaller caller(pid_);
        TaIpAddress remote = MakeIpAddress(ip, port);
        TdiConnectionInformation info{0, nullptr, 0, nullptr, sizeof remote, &remote};
        TdiRequest request{address};
        std::uint32_t sent = 0;
        return Entry(Table().TdiSendDatagram)(&request, &info, length, &sent, nullptr);
    }
    // A template because the handlers differ in signature; AsEventHandler brings them to the one
    // type the table takes. The handlers in this header ignore the context.
    template <typename F>
    TdiStatus SetEvent(std::uint32_t address, std::uint32_t type, F handler, std::uint32_t context = 7) {
        vxd::ScopedCaller caller(pid_);
        return Entry(Table().TdiSetEventHandler)(address, type, AsEventHandler(handler), context);
    }
    // Registering a null handler removes the one in place.
    TdiStatus ClearEvent(std::uint32_t address, std::uint32_t type) {
        vxd::ScopedCaller caller(pid_);
        return Entry(Table().TdiSetEventHandler)(address, type, nullptr, 0);
    }

private:
    std::uint32_t pid_;
};

}  // namespace tditest
