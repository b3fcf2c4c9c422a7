// The program's side of the waldr device: opening it (after starting the
// service where the system needs that), the version check, the control-code
// wrappers, the 500 ms collection of traffic rates and the packet log, and
// the loading of filter tables on a thread of its own.
//
// Calls may come from the user-interface thread and from the loading thread:
// one device call runs at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <array>

#include "driver/shared/DriverRecords.h"
#include "driver/shared/HistoryRecords.h"
#include "driver/shared/HostNames.h"
#include "platform/identity/ProcessIdentity.h"
#include "driverlink/ServiceControl.h"
#include "platform/win32/Win32Device.h"

namespace pavise {

// The periodic timer that drives the collection. The program backs it with a
// timer of the user-interface thread; tests fire it by hand.
class TPollTimer {
public:
    virtual ~TPollTimer() = default;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool Enabled() const = 0;
    virtual std::uint32_t Interval() const = 0;
};

// Creates a running timer that calls `onTick` every `intervalMs`.
using TPollTimerFactory =
    std::function<std::unique_ptr<TPollTimer>(std::uint32_t intervalMs, std::function<void()> onTick)>;

// A timer that only ticks when told to.
class TManualTimer : public TPollTimer {
public:
    TManualTimer(std::uint32_t intervalMs, std::function<void()> onTick)
        : interval_(intervalMs), onTick_(std::move(onTick)) {}
    void SetEnabled(bool enabled) override { enabled_ = enabled; }
    bool Enabled() const override { return enabled_; }
    std::uint32_t Interval() const override { return interval_; }
    // Runs one tick if enabled; returns whether it did.
    bool Fire() {
        if (!enabled_) return false;
        onTick_();
        return true;
    }

private:
    std::uint32_t interval_;
    std::function<void()> onTick_;
    bool enabled_ = true;
};

struct TRates {
    std::uint32_t Send;
    std::uint32_t Receive;
};
// Bytes per second from two readings of the daemon's counters `intervalMs`
// apart. The byte deltas wrap like the daemon's 32-bit counters; the rate
// itself is computed wide, so links faster than 8 MB/s do not wrap it.
TRates TrafficRates(const waldr::TrafficCounters& current, const waldr::TrafficCounters& previous,
                    std::uint32_t intervalMs);

// `addresses` holds the full addresses of each record's packet, one per record.
using TPacketLogEvent = std::function<void(const std::uint8_t* records, const waldr::PacketAddresses* addresses,
                                           std::uint32_t count)>;

class TDriverInterface {
public:
    static constexpr std::uint32_t kTimerInterval = 500;
    static constexpr std::uint32_t kTooManyFilters = 0xFFFFFF;
    static constexpr std::size_t kConnectionBufferSize = waldr::kMaxConnectionRecords * waldr::kConnectionRecordSize;

    explicit TDriverInterface(TPollTimerFactory timerFactory, ServiceControlSettings serviceSettings = {});
    ~TDriverInterface();
    TDriverInterface(const TDriverInterface&) = delete;
    TDriverInterface& operator=(const TDriverInterface&) = delete;

    bool OpenDevice();
    void CloseDevice();
    void QueryVersion();
    // Replaces the table in one step, then switches the filter on if this
    // program has not (or the daemon came back since).
    std::uint32_t LoadFilterTable(const waldr::FilterRecord* records, std::uint32_t count);
    // Loads the table on the loading thread and returns at once; the result
    // goes to OnFilterTableLoaded there. Tables load in the order queued, and
    // a table still waiting is replaced by a newer one (only the last counts).
    void QueueFilterTable(std::vector<waldr::FilterRecord> table);
    // Returns once every queued table has been loaded.
    void WaitForFilterTables();
    std::function<void(std::uint32_t result)> OnFilterTableLoaded;
    // Waits for the queued tables first, so that the daemon sees the filter
    // switched in the order the program asked.
    std::uint32_t SetPacketFilter(bool on);
    // Starting fails with STATUS_DEVICE_BUSY, touching nothing, while another
    // program (another desktop user's) holds per-program control. The filter
    // is left as it is.
    std::uint32_t SetAppControl(bool on);
    bool AppControlHeldElsewhere();
    std::uint32_t ReadCounters();
    void UpdateRates();
    std::uint32_t ReadPacketLog();
    std::uint32_t ReadConnectionTable();
    // A running process's identity as the daemon establishes it (this
    // program cannot read other users' processes); nullopt when the process
    // is gone or the daemon is away.
    std::optional<identity::ProcessIdentity> ReadProcessIdentity(std::uint32_t pid);
    // The host names local programs looked up for these 16-byte addresses,
    // one per address: empty where none is known or the daemon is away.
    using Address16 = waldr::Address16;
    std::vector<std::string> ReadHostNames(const std::vector<Address16>& addresses);
    // The daemon's traffic history: every row of `query` from its offset on,
    // page after page, at most `maxRows`. Returns the device's status (0, or
    // 0xC0000010 while the daemon keeps no history); the rows read before an
    // error stay in `rows`. Safe from any thread: windows call it off their own.
    std::uint32_t ReadHistory(const waldr::HistoryQuery& query, std::vector<waldr::HistoryRow>& rows,
                              std::size_t maxRows);
    // One tick of the timer.
    void TimerTick();

    // The device name that suits the running system.
    const char* DeviceName() const;

    TPollTimer* Timer() const { return timer_.get(); }
    ServiceControl& Service() { return service_; }
    bool IsWin9x() const { return win9x_; }
    bool IsNt5() const { return nt5_; }
    bool IsNtOther() const { return ntOther_; }

    std::uint8_t LogBuffer[waldr::kLogReadBufferSize] = {};
    std::uint32_t LogCount = 0;
    // The full addresses of LogBuffer's records, one per record.
    waldr::PacketAddresses LogAddresses[waldr::kLogRingSlots] = {};
    waldr::TrafficCounters CurrentCounters{};
    waldr::TrafficCounters PreviousCounters{};
    bool AppControlOn = false;
    // The filter's state as this program last set it; false after a reopen.
    std::atomic<bool> PacketFilterOn{false};
    win32::HANDLE DeviceHandle = win32::INVALID_HANDLE_VALUE;
    std::uint32_t LastError = 0;
    std::uint32_t DriverVersion = 0xFFFFFFFF;
    std::string DriverVersionText;
    bool DeviceOpened = false;
    std::uint32_t SendRate = 0;
    std::uint32_t ReceiveRate = 0;
    std::unique_ptr<std::uint8_t[]> ConnectionBuffer;
    std::uint32_t ConnectionCount = 0;
    // The full remote address of ConnectionBuffer's rows, one per row.
    std::vector<Address16> ConnectionAddresses;
    TPacketLogEvent OnPacketLog;
    // Called with the new handle after a handle that broke (the daemon went
    // away) was replaced: the daemon keeps nothing of the old connection, so
    // the owner reloads the filter table and re-registers the event channel.
    std::function<void(win32::HANDLE)> OnDeviceReopened;

private:
    // OpenDevice, then one control call; a connection the daemon dropped is
    // retired so the next call opens a new one.
    std::uint32_t Control(std::uint32_t code, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned = nullptr);
    void StartService();
    std::uint32_t SwitchFilter(bool on);
    void LoadQueuedTables();
    void StopLoading();

    // Held for every device call and for the handle's state.
    std::recursive_mutex deviceLock_;
    std::mutex loadMutex_;
    std::condition_variable loadChanged_;
    std::optional<std::vector<waldr::FilterRecord>> waitingTable_;
    bool loading_ = false;
    bool stopLoading_ = false;
    std::thread loader_;

    ServiceControl service_;
    std::unique_ptr<TPollTimer> timer_;
    bool win9x_ = false, nt5_ = false, ntOther_ = false;
    bool reopenPending_ = false;
};

// Message 50002: the version the daemon gave and the one required.
std::string VersionMismatchText(std::uint32_t received);

}  // namespace pavise
