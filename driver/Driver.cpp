#include "driver/Driver.h"

#include <algorithm>
#include <cstring>

namespace waldr {
namespace {

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

void SetReturned(const vxd::DIOCParams& p, std::uint32_t n) {
    if (p.lpcbBytesReturned) *p.lpcbBytesReturned = n;
}

}  // namespace

Driver::Driver(DriverHooks hooks)
    : hooks_(std::move(hooks)),
      descriptor_{"WALDR   ", 1, 0, 0x0400, 0, 0x54000000, [this](std::uint32_t message, vxd::DIOCParams* params) {
                      return ControlProcedure(message, params);
                  }} {}

void Driver::ResetFilter() {
    std::lock_guard lock(filterLock_);
    filter_.Reset();
}

void Driver::RunNdisSetup(int attempts) {
    std::lock_guard lock(ndisMutex_);
    if (ndisReady_) return;
    for (int i = 0; i < attempts; ++i) {
        if (!hooks_.ndisSetup || hooks_.ndisSetup()) {
            ndisReady_ = true;
            if (hooks_.hookBoundProtocols) hooks_.hookBoundProtocols();
            return;
        }
    }
}

std::uint32_t Driver::ControlProcedure(std::uint32_t message, vxd::DIOCParams* params) {
    switch (message) {
        case vxd::DEVICE_INIT:
            requests_.Initialise();
            ResetFilter();
            if (hooks_.prepareTdi) hooks_.prepareTdi();
            return STATUS_SUCCESS;
        case vxd::SYS_DYNAMIC_DEVICE_INIT:
            if (hooks_.installTdiHooks && !hooks_.installTdiHooks()) VXD_TRACE("TDI hooks not installed.\n");
            requests_.Initialise();
            ResetFilter();
            RunNdisSetup(1);
            return STATUS_SUCCESS;
        case vxd::SYS_DYNAMIC_DEVICE_EXIT: requests_.Shutdown(); return STATUS_SUCCESS;
        case vxd::W32_DEVICEIOCONTROL: return params ? DeviceControl(*params) : STATUS_NO_PARAMETER_BLOCK;
        default: return STATUS_SUCCESS;
    }
}

void Driver::StopAppControlLocked() {
    filter_.SetEnabled(false);
    appControl_ = false;
    controlHandle_ = 0;
    requests_.Close();
}

void Driver::JudgementChanged() {
    if (hooks_.judgementChanged) hooks_.judgementChanged();
}

void Driver::OpenHandle() {
    // A failed set-up is tried once more; the open succeeds either way.
    RunNdisSetup(2);
}

std::uint32_t Driver::DeviceControl(vxd::DIOCParams& p) {
    std::uint8_t* in = p.lpvInBuffer;
    std::uint8_t* out = p.lpvOutBuffer;
    switch (p.dwIoControlCode) {
        case CTL_OPEN_HANDLE:
            OpenHandle();
            SetReturned(p, 0);
            return STATUS_SUCCESS;
        case CTL_CLOSE_HANDLE: {
            bool stopped = false;
            {
                std::lock_guard lock(filterLock_);
                stopped = p.hDevice != 0 && p.hDevice == controlHandle_;
                if (stopped) StopAppControlLocked();
            }
            if (stopped) JudgementChanged();
            return STATUS_SUCCESS;
        }
        case CTL_GET_VERSION:
            if (p.cbInBuffer < 4) return STATUS_INVALID_PARAMETER;
            PutLe32(in, kInterfaceVersion);
            return STATUS_SUCCESS;
        case CTL_START_APP_CONTROL: {
            {
                std::lock_guard lock(filterLock_);
                // One program answers at a time: a second one must not take the questions away.
                if (appControl_ && controlHandle_ != 0 && controlHandle_ != p.hDevice) return STATUS_DEVICE_BUSY;
                requests_.Reset();
                controlHandle_ = p.hDevice;
                appControl_ = true;
            }
            JudgementChanged();
            return STATUS_SUCCESS;
        }
        case CTL_QUERY_APP_CONTROL: {
            if (p.cbOutBuffer < 4) return STATUS_INVALID_PARAMETER;
            std::lock_guard lock(filterLock_);
            const std::uint32_t holder = !appControl_                  ? kAppControlOff
                                         : controlHandle_ == p.hDevice ? kAppControlThisHandle
                                                                       : kAppControlOtherHandle;
            PutLe32(out, holder);
            SetReturned(p, 4);
            return STATUS_SUCCESS;
        }
        case CTL_STOP_APP_CONTROL: {
            {
                std::lock_guard lock(filterLock_);
                StopAppControlLocked();
            }
            JudgementChanged();
            return STATUS_SUCCESS;
        }
        case CTL_LOAD_FILTERS: {
            {
                // A longer table than the driver holds loads its first records only.
                std::lock_guard lock(filterLock_);
                filter_.Load(in, std::min<std::size_t>(p.cbInBuffer, kMaxFilterRecords * kFilterRecordSize));
            }
            JudgementChanged();
            return STATUS_SUCCESS;
        }
        case CTL_FILTER_ON:
        case CTL_FILTER_OFF: {
            {
                std::lock_guard lock(filterLock_);
                filter_.SetEnabled(p.dwIoControlCode == CTL_FILTER_ON);
            }
            JudgementChanged();
            return STATUS_SUCCESS;
        }
        case CTL_READ_LOG: {
            std::lock_guard lock(filterLock_);
            SetReturned(p, std::uint32_t(filter_.ReadLog(out, p.cbOutBuffer)));
            return STATUS_SUCCESS;
        }
        case CTL_READ_COUNTERS: {
            if (p.cbOutBuffer < kTrafficCountersSize) return STATUS_INVALID_PARAMETER;
            const TrafficCounters counters = hooks_.readCounters ? hooks_.readCounters() : TrafficCounters{};
            std::memcpy(out, &counters, kTrafficCountersSize);
            SetReturned(p, kTrafficCountersSize);
            return STATUS_SUCCESS;
        }
        case CTL_READ_CONNECTIONS: {
            const std::uint32_t n = hooks_.readConnections ? hooks_.readConnections(out, p.cbOutBuffer) : 0;
            SetReturned(p, std::min(n, p.cbOutBuffer));
            return STATUS_SUCCESS;
        }
        case CTL_SET_REQUEST_EVENT:
        case CTL_SET_ANSWER_EVENT:
            if (p.cbInBuffer < 4) return STATUS_INVALID_PARAMETER;
            if (p.dwIoControlCode == CTL_SET_REQUEST_EVENT)
                requests_.SetRequestEvent(Le32(in));
            else
                requests_.SetAnswerEvent(Le32(in));
            return STATUS_SUCCESS;
        case CTL_READ_REQUEST:
            if (p.cbOutBuffer < kAppRequestSize) return STATUS_INVALID_PARAMETER;
            SetReturned(p, requests_.Read(out));
            return STATUS_SUCCESS;
        case CTL_READ_REQUEST_ADDRESS:
            if (p.cbInBuffer < 4 || p.cbOutBuffer < kRequestAddressSize) return STATUS_INVALID_PARAMETER;
            SetReturned(p, requests_.ReadAddress(Le32(in), out) ? kRequestAddressSize : 0);
            return STATUS_SUCCESS;
        case CTL_ANSWER_REQUEST: {
            if (p.cbInBuffer < kAppRequestSize) return STATUS_INVALID_PARAMETER;
            AppRequest answer;
            std::memcpy(&answer, in, kAppRequestSize);
            requests_.Answer(answer);
            return STATUS_SUCCESS;
        }
        case CTL_SET_CLIENT_PROCESS:
            if (p.cbInBuffer < 4) return STATUS_INVALID_PARAMETER;
            key_.Set(Le32(in) ^ vxd::GetCurrentProcessHandle());
            return STATUS_SUCCESS;
        default: return STATUS_SUCCESS;
    }
}

}  // namespace waldr
