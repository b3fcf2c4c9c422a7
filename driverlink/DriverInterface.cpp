/*
 * Sends every device request through Control, which opens the device if needed, makes one call
 * under deviceLock_ and drops a handle that has gone bad. That lock is recursive because Control
 * opens and closes the device while holding it. Filter tables pass from QueueFilterTable through
 * waitingTable_ to the loading thread, a hand-over guarded by loadMutex_, which is released before
 * the device is touched so that callers can queue during a slow load. Timer ticks turn the
 * counters into rates and pass the packet log to OnPacketLog.
 */
#include "driverlink/DriverInterface.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/shared/ControlCodes.h"
#include "platform/Desktop.h"
#include "platform/DeviceFrame.h"
#include "resources/StringTable.h"

namespace pavise {

namespace {

constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::uint32_t kOverlappedNormal = 0x40000080;
// With the 50 ms pause in OpenDevice this allows about 100 attempts.
constexpr std::chrono::seconds kStartupWait{5};

}  // namespace

TDriverInterface::TDriverInterface(TPollTimerFactory timerFactory, ServiceControlSettings serviceSettings)
    : ConnectionBuffer(new std::uint8_t[kConnectionBufferSize]()), service_(std::move(serviceSettings)) {
    platform::OSVersionInfo os;
    if (platform::GetOSVersion(os)) {
        // At most one flag is set: version 5.1 gives nt5_, 10.0 gives ntOther_. If the version
        // can't be read all three stay false, so no service is started and DeviceName gives the
        // name without .VXD.
        win9x_ = os.PlatformId == platform::OSVersionInfo::kPlatformWindows;
        nt5_ = os.PlatformId == platform::OSVersionInfo::kPlatformNT && os.MajorVersion == 5;
        ntOther_ = os.PlatformId == platform::OSVersionInfo::kPlatformNT && os.MajorVersion != 5;
    }
    // After a failed open the object stays usable but has no timer for its whole life, which is
    // why timer_ is tested before each use. LastError tells the reason.
    if (!OpenDevice()) return;
    DeviceOpened = true;
    QueryVersion();
    OnPacketLog = nullptr;
    if (timerFactory) timer_ = timerFactory(kTimerInterval, [this] { TimerTick(); });
}

TDriverInterface::~TDriverInterface() {
    // The loading thread must end before the device is closed: a table still being loaded would
    // otherwise reopen it through Control.
    StopLoading();
    if (timer_) timer_->SetEnabled(false);
    timer_.reset();
    CloseDevice();
}

const char* TDriverInterface::DeviceName() const { return win9x_ ? "\\\\.\\WALDR.VXD" : "\\\\.\\WALDR"; }

// The service starts like the network does and stays installed afterwards.
// This system has no registry of the TCP/IP service, so its defaults apply:
// no load tag, automatic start.
void TDriverInterface::StartService() {
    service_.Tag = 0;
    service_.StartType = kServiceAutoStart;
    service_.Dependencies = {"Tcpip"};
    service_.UpdateExisting = true;
    service_.StopOnDestruction = false;
    service_.DeleteAfterStop = false;
    // Opening is left to the loop in OpenDevice, which knows how long to wait.
    service_.OpenDevice = false;
    service_.ConfigureAndStart("WALDR", kOverlappedNormal, "", "\\\\.\\WALDR");
}

// Does nothing if a handle is already held. After a false return callers ask GetLastError for the
// reason, so nothing after the failed CreateFileA may change it.
bool TDriverInterface::OpenDevice() {
    std::lock_guard lock(deviceLock_);
    if (DeviceHandle != win32::INVALID_HANDLE_VALUE) return true;
    if (ntOther_) StartService();
    // A service start returns once the driver is loaded; a daemon started just
    // now gets a bounded moment to create its device.
    const auto deadline = std::chrono::steady_clock::now() + kStartupWait;
    // A second attempt is made only if this call's service start really started something and the
    // device name doesn't exist yet; any other error, or a system without the service step, ends
    // the loop at once. deviceLock_ is held throughout, so other device calls wait too.
    for (;;) {
        DeviceHandle = win32::CreateFileA(DeviceName(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                                          win32::OPEN_EXISTING, kFileAttributeNormal, nullptr);
        if (DeviceHandle != win32::INVALID_HANDLE_VALUE || !ntOther_ || !service_.StartedNow ||
            win32::GetLastError() != win32::ERROR_FILE_NOT_FOUND || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (DeviceHandle == win32::INVALID_HANDLE_VALUE) {
        LastError = win32::GetLastError();
        return false;
    }
    // The flag is cleared before the callback, which may make device calls of its own: if one of
    // them breaks the new handle, the flag it sets must survive. The callback runs with
    // deviceLock_ held and ahead of the request that caused the reopen, so it must not wait for
    // the loading thread, which may need that lock.
    if (reopenPending_) {
        reopenPending_ = false;
        if (OnDeviceReopened) OnDeviceReopened(DeviceHandle);
    }
    return true;
}

void TDriverInterface::CloseDevice() {
    std::lock_guard lock(deviceLock_);
    if (DeviceHandle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(DeviceHandle);
    DeviceHandle = win32::INVALID_HANDLE_VALUE;
}

// Returns 0 or the system's error code. When the device can't be opened `returned` is not written,
// so callers set it to 0 beforehand.
std::uint32_t TDriverInterface::Control(std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                                        std::uint32_t outSize, std::uint32_t* returned) {
    std::lock_guard lock(deviceLock_);
    if (!OpenDevice()) return win32::GetLastError();
    win32::DWORD got = 0;
    const bool ok = win32::DeviceIoControl(DeviceHandle, code, in, inSize, out, outSize, &got, nullptr) != win32::FALSE;
    const std::uint32_t error = ok ? 0 : win32::GetLastError();
    // The failed request is not repeated: its caller gets the error, and the next call opens a new
    // handle and runs OnDeviceReopened.
    if (error == win32::ERROR_GEN_FAILURE) {
        CloseDevice();
        reopenPending_ = true;
        // A daemon that comes back starts with its filter off.
        PacketFilterOn = false;
    }
    if (returned) *returned = ok ? got : 0;
    return error;
}

void TDriverInterface::QueryVersion() {
    // Set first, and also sent as the buffer's content, so that a call that writes nothing leaves
    // 0xFFFFFFFF as the version.
    DriverVersion = 0xFFFFFFFF;
    if (!OpenDevice()) return;
    waldr::LeU32 version;
    version = DriverVersion;
    Control(waldr::CTL_GET_VERSION, &version, sizeof version, &version, sizeof version);
    DriverVersion = version;
    // Eight hex digits and the terminator: 0x10002 becomes "00010002".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", unsigned(DriverVersion));
    DriverVersionText = text;
}

std::uint32_t TDriverInterface::LoadFilterTable(const waldr::FilterRecord* records, std::uint32_t count) {
    if (count > waldr::kMaxFilterRecords) return kTooManyFilters;
    if (!OpenDevice()) return win32::GetLastError();
    // The device may write back into the buffer it was given; the caller's
    // records stay untouched.
    std::vector<waldr::FilterRecord> table(records, records + count);
    const std::uint32_t bytes = count * std::uint32_t(waldr::kFilterRecordSize);
    // The daemon swaps the whole table at once: switching the filter off
    // around the load would leave a moment without any rule.
    const std::uint32_t result = Control(waldr::CTL_LOAD_FILTERS, table.data(), bytes, table.data(), bytes);
    // SwitchFilter rather than SetPacketFilter, which waits for loading_ to clear: on the loading
    // thread that wait would never end.
    if (result == 0 && !PacketFilterOn) return SwitchFilter(true);
    return result;
}

void TDriverInterface::QueueFilterTable(std::vector<waldr::FilterRecord> table) {
    std::lock_guard lock(loadMutex_);
    waitingTable_ = std::move(table);
    // The thread is created with the first table and then kept. It starts by taking loadMutex_, so
    // it can't look at the queue before this call is done.
    if (!loader_.joinable()) loader_ = std::thread([this] { LoadQueuedTables(); });
    // The loading thread and the callers of WaitForFilterTables share this condition variable, so
    // waking just one could wake the wrong one.
    loadChanged_.notify_all();
}

void TDriverInterface::LoadQueuedTables() {
    std::unique_lock lock(loadMutex_);
    for (;;) {
        loadChanged_.wait(lock, [this] { return stopLoading_ || waitingTable_; });
        // Without a table the wait can only have ended because of stopLoading_. With both set, the
        // table is loaded first and the next round ends the thread.
        if (!waitingTable_) return;
        const std::vector<waldr::FilterRecord> table = std::move(*waitingTable_);
        // Moving the vector out leaves the optional engaged, so without the reset the same slot
        // would be taken again, now empty.
        waitingTable_.reset();
        // Set under the same lock that emptied the slot, so WaitForFilterTables can't find both
        // conditions clear while a table is on its way.
        loading_ = true;
        lock.unlock();
        const std::uint32_t result = LoadFilterTable(table.data(), std::uint32_t(table.size()));
        // Runs without loadMutex_, so the callback may queue another table. It must not call
        // WaitForFilterTables or SetPacketFilter, because loading_ is still set.
        if (OnFilterTableLoaded) OnFilterTableLoaded(result);
        lock.lock();
        loading_ = false;
        loadChanged_.notify_all();
    }
}

void TDriverInterface::WaitForFilterTables() {
    std::unique_lock lock(loadMutex_);
    loadChanged_.wait(lock, [this] { return !waitingTable_ && !loading_; });
}

// A table already queued is still loaded: the daemon ends up with the last
// table the program chose.
void TDriverInterface::StopLoading() {
    {
        // Without the lock the flag could change between the loading thread's test and its sleep,
        // and the wake-up would be lost.
        std::lock_guard lock(loadMutex_);
        stopLoading_ = true;
    }
    loadChanged_.notify_all();
    if (loader_.joinable()) loader_.join();
}

std::uint32_t TDriverInterface::SetPacketFilter(bool on) {
    WaitForFilterTables();
    return SwitchFilter(on);
}

std::uint32_t TDriverInterface::SwitchFilter(bool on) {
    std::uint32_t in = 0, out = 0;
    const std::uint32_t result = Control(on ? waldr::CTL_FILTER_ON : waldr::CTL_FILTER_OFF, &in, 4, &out, 4);
    // A refused switch leaves the flag as it was, except that Control clears it when the
    // connection broke.
    if (result == 0) PacketFilterOn = on;
    return result;
}

bool TDriverInterface::AppControlHeldElsewhere() {
    waldr::LeU32 holder;
    holder = waldr::kAppControlOff;
    // A failed query counts as not held; SetAppControl then goes on and returns the error of its
    // own call.
    return Control(waldr::CTL_QUERY_APP_CONTROL, nullptr, 0, &holder, sizeof holder) == 0 &&
           holder == waldr::kAppControlOtherHandle;
}

std::uint32_t TDriverInterface::SetAppControl(bool on) {
    if (on && AppControlHeldElsewhere()) return waldr::STATUS_DEVICE_BUSY;
    std::uint32_t in = 0, out = 0;
    const std::uint32_t result =
        Control(on ? waldr::CTL_START_APP_CONTROL : waldr::CTL_STOP_APP_CONTROL, &in, 4, &out, 4);
    if (result == 0) {
        AppControlOn = on;
        // The timer follows per-program control, so rates and packet log are collected by timer
        // only while it is on.
        if (timer_) timer_->SetEnabled(on);
    }
    return result;
}

std::uint32_t TDriverInterface::ReadCounters() {
    return Control(waldr::CTL_READ_COUNTERS, nullptr, 0, &CurrentCounters, sizeof CurrentCounters);
}

TRates TrafficRates(const waldr::TrafficCounters& current, const waldr::TrafficCounters& previous,
                    std::uint32_t intervalMs) {
    // Unsigned arithmetic keeps the difference right across a wrap: a total going from 4294967290
    // to 10 gives 16 bytes, which over 500 ms is a rate of 32.
    const std::uint32_t sent = current.UdpSent + current.TcpSent - previous.UdpSent - previous.TcpSent;
    const std::uint32_t received =
        current.UdpReceived + current.TcpReceived - previous.UdpReceived - previous.TcpReceived;
    const std::uint64_t interval = intervalMs ? intervalMs : TDriverInterface::kTimerInterval;
    auto rate = [&](std::uint32_t delta) {
        return std::uint32_t(std::min<std::uint64_t>(std::uint64_t(delta) * 1000 / interval, 0xFFFFFFFF));
    };
    return {rate(sent), rate(received)};
}

void TDriverInterface::UpdateRates() {
    // If the read fails and leaves CurrentCounters alone, both readings are equal and the rates
    // become 0.
    ReadCounters();
    const TRates rates = TrafficRates(CurrentCounters, PreviousCounters, timer_ ? timer_->Interval() : kTimerInterval);
    SendRate = rates.Send;
    ReceiveRate = rates.Receive;
    PreviousCounters = CurrentCounters;
}

std::uint32_t TDriverInterface::ReadPacketLog() {
    if (!OpenDevice()) return win32::GetLastError();
    std::uint32_t returned = 0;
    std::uint8_t read[waldr::kLogRingSlots * waldr::kLogAddressedRecordSize];
    // The result is ignored because a failed call reports 0 bytes and so gives an empty log; only
    // a device that can't be opened makes this method return an error.
    Control(waldr::CTL_READ_LOG_ADDRESSED, nullptr, 0, read, sizeof read, &returned);
    // The limit keeps LogCount within the slots of LogAddresses, and the division drops an
    // incomplete last record.
    LogCount = std::min<std::uint32_t>(returned, sizeof read) / waldr::kLogAddressedRecordSize;
    for (std::uint32_t i = 0; i < LogCount; ++i) {
        const std::uint8_t* entry = read + i * waldr::kLogAddressedRecordSize;
        // Each device record is a packet record, as long as a filter record, followed by its
        // addresses. The two parts go to separate arrays under the same index.
        std::memcpy(LogBuffer + i * waldr::kFilterRecordSize, entry, waldr::kFilterRecordSize);
        std::memcpy(&LogAddresses[i], entry + waldr::kFilterRecordSize, sizeof LogAddresses[i]);
    }
    return 0;
}

std::uint32_t TDriverInterface::ReadConnectionTable() {
    if (!OpenDevice()) return win32::GetLastError();
    // Rows past ConnectionCount thus read as zeros. If the device can't be opened, the previous
    // table is still there.
    std::memset(ConnectionBuffer.get(), 0, kConnectionBufferSize);
    constexpr std::size_t kReadSize = waldr::kMaxConnectionRecords * waldr::kConnectionAddressedRecordSize;
    const auto read = std::make_unique<std::uint8_t[]>(kReadSize);
    std::uint32_t returned = 0;
    Control(waldr::CTL_READ_CONNECTIONS_ADDRESSED, nullptr, 0, read.get(), kReadSize, &returned);
    ConnectionCount = std::min<std::uint32_t>(returned, kReadSize) / waldr::kConnectionAddressedRecordSize;
    ConnectionAddresses.resize(ConnectionCount);
    for (std::uint32_t i = 0; i < ConnectionCount; ++i) {
        const std::uint8_t* row = read.get() + i * waldr::kConnectionAddressedRecordSize;
        std::memcpy(ConnectionBuffer.get() + i * waldr::kConnectionRecordSize, row, waldr::kConnectionRecordSize);
        std::memcpy(ConnectionAddresses[i].data(), row + waldr::kConnectionRecordSize, waldr::kAddressSize);
    }
    return 0;
}

std::optional<identity::ProcessIdentity> TDriverInterface::ReadProcessIdentity(std::uint32_t pid) {
    std::vector<std::uint8_t> record(waldr::kRequestIdentitySize);
    std::uint32_t returned = 0;
    if (Control(waldr::CTL_READ_PROCESS_IDENTITY, &pid, sizeof pid, record.data(), std::uint32_t(record.size()),
                &returned) != 0 ||
        returned != record.size())
        return std::nullopt;
    return identity::Decode(record);
}

std::vector<std::string> TDriverInterface::ReadHostNames(const std::vector<Address16>& addresses) {
    return waldr::ReadHostNames(addresses, [this](std::uint8_t* in, std::size_t inSize, char* out,
                                                  std::size_t outSize) {
        std::uint32_t returned = 0;
        return Control(waldr::CTL_READ_HOST_NAMES, in, std::uint32_t(inSize), out, std::uint32_t(outSize), &returned) ==
                   0 &&
               returned == outSize;
    });
}

std::uint32_t TDriverInterface::ReadHistory(const waldr::HistoryQuery& query, std::vector<waldr::HistoryRow>& rows,
                                            std::size_t maxRows) {
    return waldr::ReadHistoryRows(
        query, devlink::kMaxBuffer, maxRows,
        [this](std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t outSize, std::uint32_t& returned) {
            // The lock is held for one call at a time, so other requests can run between the pages
            // of a long history.
            return Control(waldr::CTL_READ_HISTORY, in, std::uint32_t(inSize), out, std::uint32_t(outSize), &returned);
        },
        rows);
}

void TDriverInterface::TimerTick() {
    // A table being loaded holds the device: this tick is skipped rather
    // than have the user-interface thread wait for it.
    std::unique_lock lock(deviceLock_, std::try_to_lock);
    if (!lock) return;
    UpdateRates();
    // While the daemon is away the ticks go on: each one tries to reopen it.
    if (!OnPacketLog || ReadPacketLog() != 0) return;
    // The callback runs with deviceLock_ held, also when LogCount is 0. The next ReadPacketLog
    // overwrites these buffers, so it must copy what it wants to keep.
    OnPacketLog(LogBuffer, LogAddresses, LogCount);
}

std::string VersionMismatchText(std::uint32_t received) {
    constexpr int kVersionMismatch = 50002;
    return LoadFmtStr(kVersionMismatch, {received, waldr::kInterfaceVersion});
}

}  // namespace pavise
