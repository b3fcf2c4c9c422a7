// The transport interface of the TCP/IP stack as its clients and the driver see
// it: request blocks, statuses, IPv4 transport addresses, the twenty-entry
// dispatch table and the client event handlers. Handles and contexts are 32-bit
// values, as on the system this interface comes from; they are never pointers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/ByteOrder.h"

namespace tdi {

using TdiStatus = std::uint32_t;

enum : TdiStatus {
    TDI_SUCCESS = 0,
    TDI_NO_RESOURCES = 1,
    TDI_ADDR_IN_USE = 2,
    TDI_BAD_ADDR = 3,
    TDI_NO_FREE_ADDR = 4,
    TDI_ADDR_INVALID = 6,
    TDI_BUFFER_OVERFLOW = 9,
    TDI_BAD_EVENT_TYPE = 10,
    TDI_CONN_REFUSED = 14,
    TDI_INVALID_CONNECTION = 15,
    TDI_ALREADY_ASSOCIATED = 16,
    TDI_NOT_ASSOCIATED = 17,
    TDI_CONNECTION_ACTIVE = 18,
    TDI_CONNECTION_RESET = 20,
    TDI_TIMED_OUT = 21,
    TDI_NOT_ACCEPTED = 23,
    TDI_MORE_PROCESSING = 24,
    TDI_INVALID_STATE = 25,
    TDI_INVALID_PARAMETER = 26,
    TDI_INVALID_QUERY = 31,
    TDI_BUFFER_TOO_SMALL = 33,
    TDI_CANCELLED = 34,
    TDI_INVALID_REQUEST = 0xFE,
    TDI_PENDING = 0xFF,
};

// What the driver answers a call the user refused, and what its clients see:
// the transport's own "invalid request", so the refusal reads as a failure.
constexpr TdiStatus kTdiRefused = TDI_INVALID_REQUEST;

// What the driver answers, instead of asking, a call that needs the user's
// answer on a thread that must not wait for one (ScopedNoWaiting): nothing
// was done, and the caller makes the call again where it may wait.
constexpr TdiStatus kTdiWouldWait = 0xFD;

// What the driver answers a connect whose question could not be put (every
// slot taken, too many waiting for one): nothing was decided or kept, and
// the caller drops the packet without a verdict its program sees, so that
// the program tries again and is asked then.
constexpr TdiStatus kTdiUnanswered = 0xFC;

// Set by the request queue on the asking thread when it refused a question
// it could not put; taken by the hook that asked.
class UnputQuestion {
public:
    static void Note() { unput_ = true; }
    static bool Take() { return std::exchange(unput_, false); }

private:
    static inline thread_local bool unput_ = false;
};

// While one lives, the calling thread must not wait for the user: a thread
// that every packet of the machine waits behind.
class ScopedNoWaiting {
public:
    ScopedNoWaiting() : previous_(noWaiting_) { noWaiting_ = true; }
    ~ScopedNoWaiting() { noWaiting_ = previous_; }
    ScopedNoWaiting(const ScopedNoWaiting&) = delete;
    ScopedNoWaiting& operator=(const ScopedNoWaiting&) = delete;
    static bool MayWait() { return !noWaiting_; }

private:
    static inline thread_local bool noWaiting_ = false;
    bool previous_;
};

constexpr std::uint32_t kProtocolTcp = 6;
constexpr std::uint32_t kProtocolUdp = 17;

// Query type of TdiQueryInformation that reports an address object's address.
constexpr std::uint32_t TDI_QUERY_ADDRESS_INFO = 3;

enum TdiEventType : std::uint32_t {
    TDI_EVENT_CONNECT = 0,
    TDI_EVENT_DISCONNECT = 1,
    TDI_EVENT_ERROR = 2,
    TDI_EVENT_RECEIVE = 3,
    TDI_EVENT_RECEIVE_DATAGRAM = 4,
    TDI_EVENT_RECEIVE_EXPEDITED = 5,
};
constexpr std::uint32_t kEventTypeCount = 6;

constexpr std::uint16_t TDI_ADDRESS_TYPE_IP = 2;

// A transport address holding one IPv4 address (22 bytes). Port and address in
// network order, as in the packet.
struct TaIpAddress {
    byteorder::LeU32 TAAddressCount;
    byteorder::LeU16 AddressLength;
    byteorder::LeU16 AddressType;
    byteorder::NetU16 sin_port;
    byteorder::NetU32 in_addr;
    std::uint8_t sin_zero[8];
};
static_assert(sizeof(TaIpAddress) == 22);

// `addr` is the IPv4 address as it appears in the packet (network order
// image), `port` the host-order port.
TaIpAddress MakeIpAddress(std::uint32_t addr, std::uint16_t port);
// Reads an IPv4 address and host-order port out of a transport address of
// `length` bytes; false when it is short or not IPv4.
bool ParseIpAddress(const void* address, std::uint32_t length, std::uint32_t* addr, std::uint16_t* port);

// Address information answered by TDI_QUERY_ADDRESS_INFO (26 bytes).
struct TdiAddressInfo {
    byteorder::LeU32 ActivityCount;
    TaIpAddress Address;
};
static_assert(sizeof(TdiAddressInfo) == 26);

using TdiCompletion = void (*)(std::uint32_t context, TdiStatus status, std::uint32_t byteCount);

// The request block of every request entry. `Handle` names the address object
// (address requests) or the connection (connection requests) the request is
// about; open requests receive the new handle there.
struct TdiRequest {
    std::uint32_t Handle = 0;
    TdiCompletion RequestNotifyObject = nullptr;
    std::uint32_t RequestContext = 0;
    TdiStatus Status = 0;
};

struct TdiConnectionInformation {
    std::uint32_t UserDataLength;
    const void* UserData;
    std::uint32_t OptionsLength;
    const void* Options;
    std::uint32_t RemoteAddressLength;
    const void* RemoteAddress;
};

// Client event handlers, one signature per event type. `eventContext` is the
// context given at registration.
using ConnectEventHandler = TdiStatus (*)(std::uint32_t eventContext, std::uint32_t remoteAddressLength,
                                          const void* remoteAddress, std::uint32_t userDataLength, const void* userData,
                                          std::uint32_t optionsLength, const void* options,
                                          std::uint32_t* acceptingContext, TdiConnectionInformation** acceptInfo);
using DisconnectEventHandler = TdiStatus (*)(std::uint32_t eventContext, std::uint32_t connectionContext,
                                             std::uint32_t dataLength, const void* data, std::uint32_t optionsLength,
                                             const void* options, std::uint32_t flags);
using ErrorEventHandler = TdiStatus (*)(std::uint32_t eventContext, TdiStatus status);
using ReceiveEventHandler = TdiStatus (*)(std::uint32_t eventContext, std::uint32_t connectionContext,
                                          std::uint32_t flags, std::uint32_t indicated, std::uint32_t available,
                                          std::uint32_t* taken, const std::uint8_t* data, void** buffer);
using ReceiveDatagramEventHandler = TdiStatus (*)(std::uint32_t eventContext, std::uint32_t addressLength,
                                                  const void* address, std::uint32_t optionsLength, const void* options,
                                                  std::uint32_t flags, std::uint32_t indicated, std::uint32_t available,
                                                  std::uint32_t* taken, const std::uint8_t* data, void** buffer);

// A registered handler travels untyped, as the registration entry takes every
// kind; the event type says which signature it has.
using TdiEventHandler = void (*)();
template <typename F>
TdiEventHandler AsEventHandler(F handler) {
    return reinterpret_cast<TdiEventHandler>(handler);
}
template <typename F>
F EventHandlerAs(TdiEventHandler handler) {
    return reinterpret_cast<F>(handler);
}

// The transport's entry points, in table order.
struct TdiDispatchTable {
    TdiStatus (*TdiOpenAddress)(TdiRequest* request, TaIpAddress* address, std::uint32_t protocol, const void* options);
    TdiStatus (*TdiCloseAddress)(TdiRequest* request);
    TdiStatus (*TdiOpenConnection)(TdiRequest* request, std::uint32_t context);
    TdiStatus (*TdiCloseConnection)(TdiRequest* request);
    TdiStatus (*TdiAssociateAddress)(TdiRequest* request, std::uint32_t addressHandle);
    TdiStatus (*TdiDisAssociateAddress)(TdiRequest* request);
    TdiStatus (*TdiConnect)(TdiRequest* request, const std::uint32_t* timeout, TdiConnectionInformation* requestInfo,
                            TdiConnectionInformation* returnInfo);
    TdiStatus (*TdiDisconnect)(TdiRequest* request, const std::uint32_t* timeout, std::uint16_t flags,
                               TdiConnectionInformation* info, TdiConnectionInformation* returnInfo);
    TdiStatus (*TdiListen)(TdiRequest* request, std::uint16_t flags, TdiConnectionInformation* acceptable,
                           TdiConnectionInformation* connected);
    TdiStatus (*TdiAccept)(TdiRequest* request, TdiConnectionInformation* acceptInfo,
                           TdiConnectionInformation* connectedInfo);
    TdiStatus (*TdiReceive)(TdiRequest* request, std::uint16_t* flags, std::uint32_t* receiveLength,
                            std::uint8_t* buffer);
    TdiStatus (*TdiSend)(TdiRequest* request, std::uint16_t flags, std::uint32_t length, const std::uint8_t* buffer);
    TdiStatus (*TdiSendDatagram)(TdiRequest* request, TdiConnectionInformation* connectionInfo, std::uint32_t length,
                                 std::uint32_t* bytesSent, const std::uint8_t* buffer);
    TdiStatus (*TdiReceiveDatagram)(TdiRequest* request, TdiConnectionInformation* receiveInfo,
                                    TdiConnectionInformation* returnInfo, std::uint32_t receiveLength,
                                    std::uint32_t* bytesReceived, std::uint8_t* buffer);
    TdiStatus (*TdiSetEventHandler)(std::uint32_t addressHandle, std::uint32_t eventType, TdiEventHandler handler,
                                    std::uint32_t context);
    TdiStatus (*TdiQueryInformation)(TdiRequest* request, std::uint32_t queryType, std::uint8_t* buffer,
                                     std::uint32_t* bufferSize, std::uint32_t isConnection);
    TdiStatus (*TdiSetInformation)(TdiRequest* request, std::uint32_t setType, const std::uint8_t* buffer,
                                   std::uint32_t bufferSize, std::uint32_t isConnection);
    TdiStatus (*TdiAction)(TdiRequest* request, std::uint32_t actionType, std::uint8_t* buffer,
                           std::uint32_t bufferSize, std::uint32_t isConnection);
    TdiStatus (*TdiQueryInformationEx)(TdiRequest* request, const void* objectId, std::uint8_t* buffer,
                                       std::uint32_t* bufferSize, const void* context);
    TdiStatus (*TdiSetInformationEx)(TdiRequest* request, const void* objectId, const std::uint8_t* buffer,
                                     std::uint32_t bufferSize);
};

// A driver patches entries of a transport's table in place while clients call
// through them, so each entry is read and written as an atomic.
template <typename Fn>
Fn Entry(Fn& entry) {
    return std::atomic_ref<Fn>(entry).load(std::memory_order_acquire);
}
template <typename Fn>
void SetEntry(Fn& entry, Fn value) {
    std::atomic_ref<Fn>(entry).store(value, std::memory_order_release);
}
constexpr std::size_t kDispatchEntries = 20;
static_assert(sizeof(TdiDispatchTable) == kDispatchEntries * sizeof(void (*)()));

}  // namespace tdi
