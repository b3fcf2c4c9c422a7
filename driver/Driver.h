// The driver frame: driver-wide state, the control-message dispatcher and the
// device-control codes. The packet interception and the transport hooks plug
// in through DriverHooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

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
    // `addressed`: CTL_READ_CONNECTIONS_ADDRESSED's rows, each with its full remote address.
    std::function<std::uint32_t(std::uint8_t* out, std::uint32_t size, bool addressed)> readConnections;
    // CTL_READ_COUNTERS.
    std::function<TrafficCounters()> readCounters;
    // After the table, the filter switch or per-program control changed:
    // verdicts given before may no longer hold. Called without the filter lock.
    std::function<void()> judgementChanged;
    // After CTL_LOAD_FILTERS: the records now in force; `serial` grows with
    // every load, so a slower earlier call can tell it was overtaken.
    std::function<void(const std::uint8_t* records, std::size_t size, std::uint64_t serial)> tableLoaded;
    // After CTL_LOAD_APP_TABLE (its bytes) and CTL_CLEAR_APP_TABLE (size 0);
    // `serial` as for tableLoaded.
    std::function<void(const std::uint8_t* bytes, std::size_t size, std::uint64_t serial)> appTableLoaded;
    // CTL_READ_HOST_NAMES: the name looked up for a 16-byte address, if any.
    std::function<std::optional<std::string>(const std::uint8_t* address)> hostName;
    // CTL_READ_HISTORY and CTL_CLEAR_HISTORY: a status; empty while no history is kept.
    std::function<std::uint32_t(vxd::DIOCParams& p)> readHistory;
    std::function<std::uint32_t()> clearHistory;
};

class Driver {
public:
    explicit Driver(DriverHooks hooks = {});
    ~Driver();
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
    const RequestQueue& Requests() const { return requests_; }
    const ProcessKey& Key() const { return key_; }
    // Programs are judged while one answers and while an application table
    // is loaded, which decides without anyone there.
    bool AppControlOn() const { return appControl_.load() || requests_.HasAppTable(); }
    // The transport hooks switch control off when they (re)build their tables.
    void SetAppControl(bool on) { appControl_ = on; }
    bool NdisSetupCompleted() const { return ndisReady_.load(); }
    // Loads a table kept from an earlier run and switches the filter on.
    void ApplyTable(const std::uint8_t* records, std::size_t size);
    // Decides by an application table kept from an earlier run; false with
    // `error` when it does not decode (nothing changes then).
    bool ApplyAppTable(std::span<const std::uint8_t> bytes, std::string& error);

private:
    // Who may make a call, beyond the device's own admission (root or the group).
    enum class Caller : std::uint8_t {
        Anyone,
        // The questions and answers: the handle that holds per-program control.
        Answerer,
        // The answerer's events and process id: the controlling handle, or
        // while nobody holds control any handle for itself (START takes them over).
        AnswererSetUp,
        // Control, the table and the filter switch: the controlling handle, any
        // handle while nobody holds control, and root always.
        Steering,
        // The controlling handle and root.
        ControllerOrRoot,
    };
    struct ControlEntry {
        std::uint32_t code;
        Caller caller;
        std::uint32_t (Driver::*run)(vxd::DIOCParams&);
    };
    static const ControlEntry kControls[];

    // What a handle set for itself before it took control.
    struct HandleSetUp {
        vxd::EventHandle requestEvent = 0;
        vxd::EventHandle answerEvent = 0;
        std::uint32_t key = 0;
    };

    std::uint32_t DeviceControl(vxd::DIOCParams& p);
    bool MayCall(Caller caller, const vxd::DIOCParams& p);
    void RunNdisSetup(int attempts);
    void ResetFilter();
    // Control off, every asker released as allowed; the filter and its table
    // stay as they are. Under filterLock_.
    void StopAppControlLocked();
    void JudgementChanged();
    // Under filterLock_: who holds control, 0 for nobody.
    std::uint32_t ControllerLocked() const { return appControl_ ? controlHandle_ : 0; }
    void DropSetUpLocked(std::uint32_t handle);

    std::uint32_t OpenHandle(vxd::DIOCParams& p);
    std::uint32_t CloseHandle(vxd::DIOCParams& p);
    std::uint32_t GetVersion(vxd::DIOCParams& p);
    std::uint32_t StartAppControl(vxd::DIOCParams& p);
    std::uint32_t QueryAppControl(vxd::DIOCParams& p);
    std::uint32_t StopAppControl(vxd::DIOCParams& p);
    std::uint32_t LoadFilters(vxd::DIOCParams& p);
    std::uint32_t SwitchFilter(vxd::DIOCParams& p);
    std::uint32_t ReadLog(vxd::DIOCParams& p);
    std::uint32_t ReadCounters(vxd::DIOCParams& p);
    std::uint32_t ReadConnections(vxd::DIOCParams& p);
    std::uint32_t SetEvent(vxd::DIOCParams& p);
    std::uint32_t SetClientProcess(vxd::DIOCParams& p);
    std::uint32_t ReadRequest(vxd::DIOCParams& p);
    std::uint32_t ReadRequestAddress(vxd::DIOCParams& p);
    std::uint32_t ReadRequestIdentity(vxd::DIOCParams& p);
    std::uint32_t ReadProcessIdentity(vxd::DIOCParams& p);
    std::uint32_t ReadHostNames(vxd::DIOCParams& p);
    std::uint32_t LoadAppTable(vxd::DIOCParams& p);
    std::uint32_t ReadAppTable(vxd::DIOCParams& p);
    std::uint32_t ClearAppTable(vxd::DIOCParams& p);
    std::uint32_t AnswerRequest(vxd::DIOCParams& p);
    std::uint32_t ReadHistory(vxd::DIOCParams& p);
    std::uint32_t ClearHistory(vxd::DIOCParams& p);

    DriverHooks hooks_;
    vxd::DeviceDescriptor descriptor_;
    PacketFilter filter_;
    std::mutex filterLock_;
    ProcessKey key_;
    RequestQueue requests_{key_};
    std::atomic<bool> appControl_{false};
    // The chain queues for the control that was started (QueryAppControl).
    std::atomic<bool> controlInForce_{false};
    // The handle that switched control on: its close ends control, so that a
    // program that died does not leave every asker parked for good.
    std::uint32_t controlHandle_ = 0;              // under filterLock_
    std::map<std::uint32_t, HandleSetUp> setUps_;  // under filterLock_
    std::uint64_t tableSerial_ = 0;                // under filterLock_
    std::uint64_t appTableSerial_ = 0;             // under filterLock_
    std::atomic<bool> ndisReady_{false};
    std::mutex ndisMutex_;
};

}  // namespace waldr
