// The driver frame: driver-wide state, the control-message dispatcher and the
// device-control codes. The packet interception and the transport hooks plug
// in through DriverHooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "driver/PacketFilter.h"
#include "driver/ProcessKey.h"
#include "driver/RequestQueue.h"
#include "driver/shared/ControlCodes.h"
#include "driver/shared/DriverRecords.h"
#include "platform/vxd/Vmm.h"

namespace waldr {

// Seams to the packet interception and transport interception. Empty members
// mean "nothing there": set-up succeeds, no connections, zero counters.
struct DriverHooks {
    // Packet pool, buffers and probe protocol; true on success (failures are traced by it).
    std::function<bool()> ndisSetup;
    // Hooks every protocol bound so far; runs after a successful set-up.
    std::function<void()> hookBoundProtocols;
    // Static load: clear the transport tables and watch for TCP/IP to appear.
    std::function<void()> prepareTdi;
    // Dynamic load: install the transport hooks now; true when installed.
    std::function<bool()> installTdiHooks;
    // CTL_READ_CONNECTIONS: whole records, never more than `size` bytes; returns the bytes written.
    std::function<std::uint32_t(std::uint8_t* out, std::uint32_t size)> readConnections;
    // CTL_READ_COUNTERS.
    std::function<TrafficCounters()> readCounters;
    // After the table, the filter switch or per-program control changed:
    // verdicts given before may no longer hold. Called without the filter lock.
    std::function<void()> judgementChanged;
};

class Driver {
public:
    explicit Driver(DriverHooks hooks = {});
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Fill before the first control message.
    DriverHooks& Hooks() { return hooks_; }
    const vxd::DeviceDescriptor& Descriptor() const { return descriptor_; }

    std::uint32_t ControlProcedure(std::uint32_t message, vxd::DIOCParams* params);

    // The packet path matches under FilterLock(); the control codes change the
    // table, the switch and the log ring under it too.
    PacketFilter& Filter() { return filter_; }
    std::mutex& FilterLock() { return filterLock_; }
    RequestQueue& Requests() { return requests_; }
    const ProcessKey& Key() const { return key_; }
    bool AppControlOn() const { return appControl_.load(); }
    // The transport hooks switch control off when they (re)build their tables.
    void SetAppControl(bool on) { appControl_ = on; }
    bool NdisSetupCompleted() const { return ndisReady_.load(); }

private:
    std::uint32_t DeviceControl(vxd::DIOCParams& p);
    void OpenHandle();
    void RunNdisSetup(int attempts);
    void ResetFilter();
    // Filter and control off, every asker released as allowed; under filterLock_.
    void StopAppControlLocked();
    void JudgementChanged();

    DriverHooks hooks_;
    vxd::DeviceDescriptor descriptor_;
    PacketFilter filter_;
    std::mutex filterLock_;
    ProcessKey key_;
    RequestQueue requests_{key_};
    std::atomic<bool> appControl_{false};
    // The handle that switched control on: its close ends control, so that a
    // program that died does not leave every asker parked for good.
    std::uint32_t controlHandle_ = 0;  // under filterLock_
    std::atomic<bool> ndisReady_{false};
    std::mutex ndisMutex_;
};

}  // namespace waldr
