// Interception of the TCP/IP transport's entry points: the driver learns every
// TCP and UDP endpoint, its owner process, the connections over it and the
// bytes that pass, and asks user mode before a program connects, listens,
// sends or receives. Its tables feed the matcher (authorised ports), the
// traffic counters and the connection table.
//
// Entry points may run on several threads at once. The tables are guarded by
// one mutex that is never held while user mode is asked or while the
// transport or a client routine runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/PacketFilter.h"
#include "driver/shared/DriverRecords.h"

namespace waldr {

// What the interception needs from the rest of the driver.
class TdiDriverServices {
public:
    virtual bool AppControlOn() const = 0;
    virtual void SetAppControl(bool on) = 0;
    // Key that turns a process handle into the process id user mode knows.
    virtual std::uint32_t ProcessIdKey() const = 0;
    // Blocks until user mode answers; true when the operation is allowed.
    virtual bool Ask(std::uint32_t operation, std::uint32_t processHandle, std::uint32_t remoteAddrNetworkOrder,
                     std::uint16_t port) = 0;
    // What Ask would answer without waiting for user mode; nullopt when it would wait.
    virtual std::optional<bool> AskAtOnce(std::uint32_t /*operation*/, std::uint32_t /*processHandle*/,
                                          std::uint16_t /*port*/) {
        return std::nullopt;
    }
    // After the authorised-port answer of a port may have changed (a listener
    // came, went or was answered); called without the tables' lock.
    virtual void AuthorisedPortChanged(std::uint8_t /*protocol*/, std::uint16_t /*port*/) {}

protected:
    ~TdiDriverServices() = default;
};

enum : std::uint32_t { kPermissionNotAsked = 0, kPermissionDenied = 1, kPermissionAllowed = 2 };
// Refused for now, not kept: the question could not be put (tdi::UnputQuestion).
constexpr std::uint32_t kPermissionUnanswered = 3;
enum : std::uint32_t { kAddressOpened = 0, kAddressConnecting = 1, kAddressListening = 2 };
enum : std::uint32_t {
    kConnectionIdle = 0,
    kConnectionConnecting = 1,
    kConnectionListening = 2,
    kConnectionAccepted = 3,
    kConnectionConnected = 4,
};

// What a process's sockets carried, and what per-program control refused
// it, since the traffic history last took them.
struct ProcessTraffic {
    std::uint32_t processId = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint32_t made = 0;                      // connections it made
    std::uint32_t accepted = 0;                  // connections it accepted
    std::uint64_t refused[kAppOperations] = {};  // by operation (kOp*)
    // The program as the socket monitor established it when the process
    // connected or was refused (it may be gone by the time the history looks).
    bool named = false;
    std::uint32_t uid = 0;
    std::string path;
};

// Live records of each kind. Records mirror real endpoints; past this many an
// address open fails with status 1 and a connection goes untracked.
constexpr std::size_t kMaxTdiRecords = 65536;

class TdiInterception final : public AuthorisedPortSource {
public:
    static TdiInterception& Instance();

    // Without services, control is off, the key is 0 and every question is allowed.
    void SetServices(TdiDriverServices* services);

    // Static start: clears the tables and watches the loader and NDIS for
    // TCP/IP coming up, so that the hooks go in as soon as it does.
    void PrepareForLaterTcpip();
    // Patches the "MSTCP" dispatch table (true when installed now or before).
    bool InstallTdiHooks();
    // Restores the dispatch table and the watched services, and clears the tables.
    void RemoveTdiHooks();
    bool Installed() const;

    bool IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const override;

    // Writes up to 1000 ConnectionRecords, never more than `size` bytes;
    // returns the bytes written.
    // `addressed`: each row followed by its connection's full remote address.
    std::size_t ReadConnections(std::uint8_t* out, std::size_t size, bool addressed = false);
    TrafficCounters Counters() const;
    // Every process's traffic and refusals since the last call, the records
    // that went since included; the counts start again from zero.
    std::vector<ProcessTraffic> TakeTraffic();
    // Writes the 16-byte TrafficCounters when `size` allows; returns the bytes written.
    std::size_t ReadCounters(std::uint8_t* out, std::size_t size) const;

private:
    TdiInterception() = default;
};

}  // namespace waldr
