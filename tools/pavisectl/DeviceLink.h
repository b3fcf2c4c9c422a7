// One open handle on the waldr device and the calls pavisectl makes through
// it. A handle is one connection to the daemon, so a command that calls
// repeatedly (watch) keeps a single link open.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/shared/DriverRecords.h"
#include "driver/shared/HostNames.h"
#include "platform/win32/Win32Device.h"

namespace pavisectl {

using Bytes = std::vector<std::uint8_t>;

// A log record or a connection row with the full addresses the daemon adds.
struct LogEntry {
    waldr::PacketLogRecord record;
    waldr::PacketAddresses addresses;
};
struct ConnectionEntry {
    waldr::ConnectionRecord record;
    std::uint8_t remote[waldr::kAddressSize];
};
static_assert(sizeof(LogEntry) == waldr::kLogAddressedRecordSize &&
              sizeof(ConnectionEntry) == waldr::kConnectionAddressedRecordSize);

struct CallResult {
    std::uint32_t status = 0;
    std::uint32_t returned = 0;
    Bytes in, out;
};

class DeviceLink {
public:
    // Throws with a readable reason when the device cannot be opened.
    DeviceLink();
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    CallResult Call(std::uint32_t code, Bytes in, std::size_t outSize);
    // The records the daemon's log ring held; empties the ring.
    std::vector<LogEntry> ReadLog();
    std::vector<ConnectionEntry> ReadConnections();
    // The host names local programs looked up for the addresses, one per
    // address ("" where none is known), or for the entries' remote addresses.
    std::vector<std::string> ReadHostNames(const std::vector<waldr::Address16>& addresses);
    std::vector<std::string> RemoteHostNames(const std::vector<LogEntry>& entries);
    std::vector<std::string> RemoteHostNames(const std::vector<ConnectionEntry>& entries);

private:
    win32::HANDLE handle_;
};

// Thrown for a call the driver refused; the message names its status.
struct DriverError : std::runtime_error {
    explicit DriverError(std::uint32_t status);
};

std::string Hex(const std::uint8_t* p, std::size_t n);
// One connection-table row as `key=value` words (an IPv6 remote end as [address]:port).
// `hostName`, when known, follows as host=NAME.
std::string ConnectionText(const ConnectionEntry& c, const std::string& hostName = {});

}  // namespace pavisectl
