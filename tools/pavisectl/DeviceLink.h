// One open handle on the waldr device and the calls pavisectl makes through
// it. A handle is one connection to the daemon, so a command that calls
// repeatedly (watch) keeps a single link open.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/shared/DriverRecords.h"
#include "platform/win32/Win32Device.h"

namespace pavisectl {

using Bytes = std::vector<std::uint8_t>;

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
    std::vector<waldr::PacketLogRecord> ReadLog();
    std::vector<waldr::ConnectionRecord> ReadConnections();

private:
    win32::HANDLE handle_;
};

// Thrown for a call the driver refused; the message names its status.
struct DriverError : std::runtime_error {
    explicit DriverError(std::uint32_t status);
};

std::string Hex(const std::uint8_t* p, std::size_t n);
// One connection-table row as `key=value` words.
std::string ConnectionText(const waldr::ConnectionRecord& c);

}  // namespace pavisectl
