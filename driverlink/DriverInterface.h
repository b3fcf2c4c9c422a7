// The program's side of the waldr device: opening it (after starting the
// service where the system needs that), the version check, the control-code
// wrappers and the 500 ms collection of traffic rates and the packet log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/shared/DriverRecords.h"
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

using TPacketLogEvent = std::function<void(const std::uint8_t* records, std::uint32_t count)>;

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
    std::uint32_t LoadFilterTable(const waldr::FilterRecord* records, std::uint32_t count);
    std::uint32_t SetPacketFilter(bool on);
    // Starting fails with STATUS_DEVICE_BUSY, touching nothing, while another
    // program (another desktop user's) holds per-program control.
    std::uint32_t SetAppControl(bool on);
    bool AppControlHeldElsewhere();
    std::uint32_t ReadCounters();
    void UpdateRates();
    std::uint32_t ReadPacketLog();
    std::uint32_t ReadConnectionTable();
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
    waldr::TrafficCounters CurrentCounters{};
    waldr::TrafficCounters PreviousCounters{};
    bool AppControlOn = false;
    win32::HANDLE DeviceHandle = win32::INVALID_HANDLE_VALUE;
    std::uint32_t LastError = 0;
    std::uint32_t DriverVersion = 0xFFFFFFFF;
    std::string DriverVersionText;
    bool DeviceOpened = false;
    std::uint32_t SendRate = 0;
    std::uint32_t ReceiveRate = 0;
    std::unique_ptr<std::uint8_t[]> ConnectionBuffer;
    std::uint32_t ConnectionCount = 0;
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

    ServiceControl service_;
    std::unique_ptr<TPollTimer> timer_;
    bool win9x_ = false, nt5_ = false, ntOther_ = false;
    bool reopenPending_ = false;
};

// Message 50002: the version the daemon gave and the one required.
std::string VersionMismatchText(std::uint32_t received);

}  // namespace pavise
