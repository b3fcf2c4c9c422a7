// The driver's packet filter: filter table, matcher and packet log ring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/shared/DriverRecords.h"

namespace waldr {

// Answers whether a local port was opened by a program that is not denied
// (the address objects the transport interception keeps).
class AuthorisedPortSource {
public:
    virtual bool IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const = 0;

protected:
    ~AuthorisedPortSource() = default;
};

class PacketFilter {
public:
    // Filter off, no records, log ring empty (W = 1, R = 0).
    void Reset();
    // Loads size / 34 records (at most 1000); a partial trailing record is ignored.
    void Load(const std::uint8_t* data, std::size_t size);
    void SetEnabled(bool on);
    bool Enabled() const;
    std::size_t Count() const;
    // Judges one frame (Ethernet header first). Returns the action: 0 drop, else pass.
    // Not reentrant: callers serialise matches.
    std::uint8_t Match(const std::uint8_t* frame, std::size_t size, std::uint8_t direction);
    // Copies the unread log records, oldest first, never more than `size` bytes.
    std::size_t ReadLog(std::uint8_t* out, std::size_t size);
    void SetAuthorisedPorts(const AuthorisedPortSource* source);
};

}  // namespace waldr
