// Byte records exchanged between waldr and the program through the device.
// Layouts are fixed: every size and offset is checked at compile time below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/ByteOrder.h"

namespace waldr {

using byteorder::LeU16;
using byteorder::LeU32;
using byteorder::NetU16;
using byteorder::NetU32;

constexpr std::uint32_t kInterfaceVersion = 0x02000406;

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;

enum : std::uint8_t { kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpUrg = 0x20 };
enum : std::uint8_t { kDirReceive = 0, kDirSend = 1, kDirBoth = 2 };
enum : std::uint8_t { kActionBlock = 0, kActionPass = 1, kActionContinue = 2 };
enum : std::uint8_t { kAlertLog = 0x01, kAlertAlarm = 0x04, kAlertSound = 0x08 };

// One rule of the filter table. For ICMP rules LocalPortLow carries the type
// (byte 13) and code (byte 14), 255 meaning any.
struct FilterRecord {
    NetU16 EtherType;
    std::uint8_t Reserved1[2];
    std::uint8_t IpProtocol;
    NetU32 LocalAddr;
    NetU32 RemoteAddr;
    LeU16 LocalPortLow;
    LeU16 RemotePortLow;
    std::uint8_t TcpFlags;
    std::uint8_t Direction;
    std::uint8_t Action;
    std::uint8_t AlertType;
    std::uint8_t Reserved2;
    NetU32 LocalMask;
    NetU32 RemoteMask;
    LeU16 LocalPortHigh;
    LeU16 RemotePortHigh;

    std::uint8_t IcmpType() const { return LocalPortLow.bytes[0]; }
    std::uint8_t IcmpCode() const { return LocalPortLow.bytes[1]; }
    void SetIcmp(std::uint8_t type, std::uint8_t code) {
        LocalPortLow.bytes[0] = type;
        LocalPortLow.bytes[1] = code;
    }
};

// A logged packet: bytes 0-21 are the matched packet in FilterRecord layout
// (Action and AlertType those of the rule), bytes 22-33 are zero.
using PacketLogRecord = FilterRecord;

constexpr std::size_t kFilterRecordSize = 34;
constexpr std::size_t kCurrentPacketSize = 22;
constexpr std::size_t kMaxFilterRecords = 1000;
constexpr std::size_t kLogRingSlots = 50;
constexpr std::size_t kLogReadBufferSize = kLogRingSlots * kFilterRecordSize;  // 1700
// CTL_READ_LOG_ADDRESSED: each log record followed by its packet's full
// addresses, local then remote, 16 bytes each in network order (an IPv4
// address as ::ffff:a.b.c.d; an IPv6 packet's record holds 0.0.0.0).
constexpr std::size_t kAddressSize = 16;
constexpr std::size_t kLogAddressedRecordSize = kFilterRecordSize + 2 * kAddressSize;  // 66
struct PacketAddresses {
    std::uint8_t local[kAddressSize];
    std::uint8_t remote[kAddressSize];
};
static_assert(sizeof(PacketAddresses) == 2 * kAddressSize);

enum AppOperation : std::uint32_t {
    kOpTcpConnect = 0,
    kOpTcpListen = 1,
    kOpTcpSend = 2,
    kOpUdpSend = 3,
    kOpUdpReceive = 4
};
constexpr std::size_t kAppOperations = 5;

// The operation's word in pavisectl's output; `unknown` for any other value.
constexpr const char* AppOperationName(std::uint32_t op, const char* unknown) {
    constexpr const char* kNames[kAppOperations] = {"tcp-connect", "tcp-listen", "tcp-send", "udp-send", "udp-receive"};
    return op < kAppOperations ? kNames[op] : unknown;
}

constexpr std::uint32_t kVerdictAllow = 0;
constexpr std::uint32_t kVerdictDeny = 0xC0000022;

// A per-program question the daemon asks and the program answers.
struct AppRequest {
    LeU32 Slot;
    std::uint8_t Delivered;
    std::uint8_t AnsweredByRule;
    LeU32 Verdict;
    NetU32 RemoteAddr;
    LeU16 Port;
    std::uint8_t Reserved[4];
    LeU32 Operation;
    LeU32 ProcessId;
};
constexpr std::size_t kAppRequestSize = 28;
// CTL_READ_REQUEST_ADDRESS: input the request's 4-byte Slot, output 16 bytes,
// the remote address in network order (an IPv4 address as ::ffff:a.b.c.d).
constexpr std::size_t kRequestAddressSize = 16;
// CTL_READ_REQUEST_IDENTITY: input the request's 4-byte Slot, output the
// identity record of platform/identity/ProcessIdentity.h.
constexpr std::size_t kRequestIdentitySize = 4132;
// CTL_READ_REQUEST_WHOLE: the 28-byte record, its 16-byte address and its
// identity record, in that order; 0 bytes when no request waits.
constexpr std::size_t kRequestWholeSize = kAppRequestSize + kRequestAddressSize + kRequestIdentitySize;
// CTL_READ_PROCESS_IDENTITY: input a 4-byte pid, output the same record of
// that process; 0 bytes when there is none.

// One endpoint or connection of the connection table. Fields the row kind
// gives no meaning are named Unused*.
struct ConnectionRecord {
    LeU32 AddressId;  // the address record (owning address for a connection)
    LeU32 ProcessId;
    LeU32 Unused8;
    LeU32 Permission;  // 0 not asked, 1 denied, 2 allowed
    LeU32 Protocol;    // 6 or 17
    NetU32 RemoteAddr;
    LeU32 Unused24;
    LeU32 BytesSent;      // UDP: length of the last datagram sent
    LeU32 BytesReceived;  // UDP: length of the last datagram received
    LeU16 RemotePort;
    LeU16 LocalPort;
    LeU16 RequestedPort;
    LeU32 AddressState;  // 0 opened, 1 connecting out, 2 listening or receiving
    LeU16 Unused46;
    LeU32 ConnectionState;  // 0 idle, 1 connecting, 2 listening, 3 accepted, 4 connected
    LeU32 ConnectionId;     // listener rows: the address record
};
constexpr std::size_t kConnectionRecordSize = 56;
constexpr std::size_t kMaxConnectionRecords = 1000;
// CTL_READ_CONNECTIONS_ADDRESSED: each row followed by the connection's full
// remote address, 16 bytes as the log's (zero for rows without one).
constexpr std::size_t kConnectionAddressedRecordSize = kConnectionRecordSize + kAddressSize;  // 72

// CTL_READ_HOST_NAMES: input 1 to kMaxHostNameQueries addresses of 16 bytes
// (as the log's), output a kHostNameSize-byte field per address: the name a
// local program looked up for it, NUL-terminated, or all zero when none is
// known (a name that does not fit is not given).
constexpr std::size_t kHostNameSize = 256;
constexpr std::size_t kMaxHostNameQueries = 64;

struct TrafficCounters {
    LeU32 TcpSent;
    LeU32 TcpReceived;
    LeU32 UdpSent;
    LeU32 UdpReceived;
};
constexpr std::size_t kTrafficCountersSize = 16;

static_assert(sizeof(FilterRecord) == kFilterRecordSize && std::is_trivially_copyable_v<FilterRecord>);
static_assert(offsetof(FilterRecord, IpProtocol) == 4 && offsetof(FilterRecord, LocalAddr) == 5 &&
              offsetof(FilterRecord, RemoteAddr) == 9 && offsetof(FilterRecord, LocalPortLow) == 13 &&
              offsetof(FilterRecord, RemotePortLow) == 15 && offsetof(FilterRecord, TcpFlags) == 17 &&
              offsetof(FilterRecord, Direction) == 18 && offsetof(FilterRecord, Action) == 19 &&
              offsetof(FilterRecord, AlertType) == 20 && offsetof(FilterRecord, LocalMask) == 22 &&
              offsetof(FilterRecord, RemoteMask) == 26 && offsetof(FilterRecord, LocalPortHigh) == 30 &&
              offsetof(FilterRecord, RemotePortHigh) == 32);
static_assert(sizeof(AppRequest) == kAppRequestSize && std::is_trivially_copyable_v<AppRequest>);
static_assert(offsetof(AppRequest, Delivered) == 4 && offsetof(AppRequest, AnsweredByRule) == 5 &&
              offsetof(AppRequest, Verdict) == 6 && offsetof(AppRequest, RemoteAddr) == 10 &&
              offsetof(AppRequest, Port) == 14 && offsetof(AppRequest, Operation) == 20 &&
              offsetof(AppRequest, ProcessId) == 24);
static_assert(sizeof(ConnectionRecord) == kConnectionRecordSize && std::is_trivially_copyable_v<ConnectionRecord>);
static_assert(offsetof(ConnectionRecord, ProcessId) == 4 && offsetof(ConnectionRecord, Permission) == 12 &&
              offsetof(ConnectionRecord, Protocol) == 16 && offsetof(ConnectionRecord, RemoteAddr) == 20 &&
              offsetof(ConnectionRecord, BytesSent) == 28 && offsetof(ConnectionRecord, BytesReceived) == 32 &&
              offsetof(ConnectionRecord, RemotePort) == 36 && offsetof(ConnectionRecord, LocalPort) == 38 &&
              offsetof(ConnectionRecord, RequestedPort) == 40 && offsetof(ConnectionRecord, AddressState) == 42 &&
              offsetof(ConnectionRecord, ConnectionState) == 48 && offsetof(ConnectionRecord, ConnectionId) == 52);
static_assert(sizeof(TrafficCounters) == kTrafficCountersSize && std::is_trivially_copyable_v<TrafficCounters>);

}  // namespace waldr
