/*
 * Carries out the control calls that arrive on device handles: ControlProcedure passes them to
 * DeviceControl, which finds the code in kControls, has MayCall check the handle and runs the
 * method. At most one handle holds per-program control; events and a key set by other handles wait
 * in setUps_ until StartAppControl moves them into use. filterLock_ guards the filter, the control
 * state and the set-ups. Changes that affect verdicts are made under that lock, and
 * JudgementChanged and the load hooks are called after it is released.
 */
#include "driver/Driver.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/identity/Establish.h"

namespace waldr {

// ReadProcessIdentity copies a record of the identity library's size but checks the buffer and
// reports the count with kRequestIdentitySize, so the two must be equal.
static_assert(kRequestIdentitySize == identity::kIdentityRecordSize);

namespace {

// Reads byte by byte, so neither alignment nor the host's byte order matters: 01 02 00 00 gives
// 0x0201, which is 513.
std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// A caller may pass no place for the count; the call then goes on without reporting it.
void SetReturned(const vxd::DIOCParams& p, std::uint32_t n) {
    if (p.lpcbBytesReturned) *p.lpcbBytesReturned = n;
}

}  // namespace

// The descriptor's callback captures `this`, so it is valid only as long as this object lives at
// this address.
Driver::Driver(DriverHooks hooks)
    : hooks_(std::move(hooks)),
      descriptor_{"WALDR   ", 1, 0, 0x0400, 0, 0x54000000, [this](std::uint32_t message, vxd::DIOCParams* params) {
                      return ControlProcedure(message, params);
                  }} {}

// Closes the events of handles that set some but never took control. DropSetUpLocked erases the
// entry it is given, which ends the loop. No lock is taken here, so no other thread may still be
// using the driver.
Driver::~Driver() {
    while (!setUps_.empty()) DropSetUpLocked(setUps_.begin()->first);
}

void Driver::ResetFilter() {
    std::lock_guard lock(filterLock_);
    filter_.Reset();
}

// The mutex is held through all attempts, so two handles opened at once cannot run the set-up side
// by side. After one success later calls return at once, and the bound protocols are hooked that
// one time. A missing ndisSetup hook counts as success; if every attempt fails, ndisReady_ stays
// false and the next open tries again.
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

// DEVICE_INIT only prepares TDI and leaves the NDIS set-up to the first open, while the dynamic
// init installs the TDI hooks and tries NDIS once right away. Messages not listed here succeed
// without effect.
std::uint32_t Driver::ControlProcedure(std::uint32_t message, vxd::DIOCParams* params) {
    switch (message) {
        case vxd::DEVICE_INIT:
            requests_.Initialise();
            ResetFilter();
            if (hooks_.prepareTdi) hooks_.prepareTdi();
            return STATUS_SUCCESS;
        case vxd::SYS_DYNAMIC_DEVICE_INIT:
            // A failure here is only traced: the driver still loads, and the init reports success.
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

// The caller holds filterLock_ and must call JudgementChanged itself once it has let go of it. The
// filter and the app table are left alone.
void Driver::StopAppControlLocked() {
    appControl_ = false;
    controlHandle_ = 0;
    requests_.Close();
}

void Driver::JudgementChanged() {
    if (hooks_.judgementChanged) hooks_.judgementChanged();
}

// Puts a table in force without a control call. Unlike LoadFilters it also switches the filter on,
// and it neither advances tableSerial_ nor calls tableLoaded, so the table is not reported as a
// new load.
void Driver::ApplyTable(const std::uint8_t* records, std::size_t size) {
    {
        std::lock_guard lock(filterLock_);
        filter_.Load(records, std::min<std::size_t>(size, kMaxFilterRecords * kFilterRecordSize));
        filter_.SetEnabled(true);
    }
    JudgementChanged();
}

// Open and close come from the system for every handle; the rest is the table
// of who may call what.
const Driver::ControlEntry Driver::kControls[] = {
    {CTL_OPEN_HANDLE, Caller::Anyone, &Driver::OpenHandle},
    {CTL_CLOSE_HANDLE, Caller::Anyone, &Driver::CloseHandle},
    {CTL_GET_VERSION, Caller::Anyone, &Driver::GetVersion},
    {CTL_QUERY_APP_CONTROL, Caller::Anyone, &Driver::QueryAppControl},
    {CTL_READ_LOG, Caller::Anyone, &Driver::ReadLog},
    {CTL_READ_COUNTERS, Caller::Anyone, &Driver::ReadCounters},
    {CTL_READ_CONNECTIONS, Caller::Anyone, &Driver::ReadConnections},
    {CTL_READ_LOG_ADDRESSED, Caller::Anyone, &Driver::ReadLog},
    {CTL_READ_CONNECTIONS_ADDRESSED, Caller::Anyone, &Driver::ReadConnections},
    {CTL_READ_PROCESS_IDENTITY, Caller::Anyone, &Driver::ReadProcessIdentity},
    {CTL_READ_HOST_NAMES, Caller::Anyone, &Driver::ReadHostNames},
    // Refuses by itself while another handle holds control, root's included:
    // control is taken over only after a stop.
    {CTL_START_APP_CONTROL, Caller::Anyone, &Driver::StartAppControl},
    {CTL_STOP_APP_CONTROL, Caller::Steering, &Driver::StopAppControl},
    {CTL_LOAD_FILTERS, Caller::Steering, &Driver::LoadFilters},
    {CTL_FILTER_ON, Caller::Steering, &Driver::SwitchFilter},
    {CTL_FILTER_OFF, Caller::Steering, &Driver::SwitchFilter},
    {CTL_SET_REQUEST_EVENT, Caller::AnswererSetUp, &Driver::SetEvent},
    {CTL_SET_ANSWER_EVENT, Caller::AnswererSetUp, &Driver::SetEvent},
    {CTL_SET_CLIENT_PROCESS, Caller::AnswererSetUp, &Driver::SetClientProcess},
    {CTL_READ_REQUEST, Caller::Answerer, &Driver::ReadRequest},
    {CTL_READ_REQUEST_ADDRESS, Caller::Answerer, &Driver::ReadRequestAddress},
    {CTL_READ_REQUEST_IDENTITY, Caller::Answerer, &Driver::ReadRequestIdentity},
    {CTL_READ_REQUEST_WHOLE, Caller::Answerer, &Driver::ReadRequest},
    {CTL_ANSWER_REQUEST, Caller::Answerer, &Driver::AnswerRequest},
    {CTL_ANSWER_BY_RULES, Caller::Answerer, &Driver::AnswerRequest},
    {CTL_LOAD_APP_TABLE, Caller::Steering, &Driver::LoadAppTable},
    {CTL_READ_APP_TABLE, Caller::Anyone, &Driver::ReadAppTable},
    {CTL_CLEAR_APP_TABLE, Caller::Steering, &Driver::ClearAppTable},
    {CTL_READ_HISTORY, Caller::Anyone, &Driver::ReadHistory},
    {CTL_CLEAR_HISTORY, Caller::ControllerOrRoot, &Driver::ClearHistory},
};

// Compares the calling handle with the one in control. Say handle 7 controls and handle 9 calls:
// Answerer, AnswererSetUp and Steering all refuse it. If 9 belongs to root, Steering and
// ControllerOrRoot let it pass, but answering stays with 7. While nobody controls, Steering and
// AnswererSetUp are open to every handle.
bool Driver::MayCall(Caller caller, const vxd::DIOCParams& p) {
    if (caller == Caller::Anyone) return true;
    std::lock_guard lock(filterLock_);
    const std::uint32_t controller = ControllerLocked();
    switch (caller) {
        // Controller 0 means nobody, so without the first test a call with handle 0 would pass as
        // the answerer.
        case Caller::Answerer: return controller != 0 && controller == p.hDevice;
        case Caller::AnswererSetUp: return controller == 0 || controller == p.hDevice;
        case Caller::Steering: return controller == 0 || controller == p.hDevice || p.fromRoot;
        case Caller::ControllerOrRoot: return (controller != 0 && controller == p.hDevice) || p.fromRoot;
        case Caller::Anyone: break;
    }
    return true;
}

std::uint32_t Driver::DeviceControl(vxd::DIOCParams& p) {
    const auto* entry = std::find_if(std::begin(kControls), std::end(kControls),
                                     [&](const ControlEntry& e) { return e.code == p.dwIoControlCode; });
    // An unknown code reports success and touches neither the output buffer nor the returned
    // count.
    if (entry == std::end(kControls)) return STATUS_SUCCESS;
    if (MayCall(entry->caller, p)) return (this->*entry->run)(p);
    // The device socket made the event that came along a handle of ours.
    if (entry->run == &Driver::SetEvent && p.cbInBuffer >= 4) vxd::CloseVxDHandle(Le32(p.lpvInBuffer));
    return STATUS_ACCESS_DENIED;
}

std::uint32_t Driver::OpenHandle(vxd::DIOCParams& p) {
    // A failed set-up is tried once more; the open succeeds either way.
    RunNdisSetup(2);
    SetReturned(p, 0);
    return STATUS_SUCCESS;
}

// The answerer went away (quit or crashed): nobody can answer, so control ends
// and every parked asker is released; the filter keeps its table in force.
std::uint32_t Driver::CloseHandle(vxd::DIOCParams& p) {
    // Remembered so that the notification below can run after the lock is released.
    bool stopped = false;
    {
        std::lock_guard lock(filterLock_);
        // A handle closed before it took control still owns the events it set; they are closed
        // here.
        DropSetUpLocked(p.hDevice);
        stopped = p.hDevice != 0 && p.hDevice == ControllerLocked();
        if (stopped) StopAppControlLocked();
    }
    if (stopped) JudgementChanged();
    return STATUS_SUCCESS;
}

// The caller holds filterLock_, except in the destructor. A handle without a set-up is left alone,
// so closing handles need not check first.
void Driver::DropSetUpLocked(std::uint32_t handle) {
    const auto it = setUps_.find(handle);
    if (it == setUps_.end()) return;
    vxd::CloseVxDHandle(it->second.requestEvent);
    vxd::CloseVxDHandle(it->second.answerEvent);
    setUps_.erase(it);
}

// The version is returned through the input buffer, which is why that buffer's size is checked and
// no returned count is set.
std::uint32_t Driver::GetVersion(vxd::DIOCParams& p) {
    if (p.cbInBuffer < 4) return STATUS_INVALID_PARAMETER;
    PutLe32(p.lpvInBuffer, kInterfaceVersion);
    return STATUS_SUCCESS;
}

std::uint32_t Driver::StartAppControl(vxd::DIOCParams& p) {
    {
        std::lock_guard lock(filterLock_);
        // One program answers at a time: a second one must not take the questions away.
        const std::uint32_t controller = ControllerLocked();
        // The handle already in control may start again: it keeps its events and key, and only the
        // requests are reset.
        if (controller != 0 && controller != p.hDevice) return STATUS_DEVICE_BUSY;
        if (controller == 0) {
            // The events and process id are the new answerer's own, or none:
            // nothing another handle set stays behind.
            HandleSetUp own;
            if (const auto it = setUps_.find(p.hDevice); it != setUps_.end()) {
                own = it->second;
                // The entry is erased without DropSetUpLocked, because its events now belong to
                // requests_ and must stay open.
                setUps_.erase(it);
            }
            requests_.SetRequestEvent(own.requestEvent);
            requests_.SetAnswerEvent(own.answerEvent);
            key_.Set(own.key);
        }
        requests_.Reset();
        controlHandle_ = p.hDevice;
        appControl_ = true;
        // While JudgementChanged runs below, QueryAppControl still answers kAppControlOff, even to
        // this handle.
        controlInForce_ = false;
    }
    JudgementChanged();
    // Only now does the chain queue what is to be asked about: until then the
    // control is recorded, not in force, and no one is told it is.
    controlInForce_ = true;
    return STATUS_SUCCESS;
}

// Tells a handle whether it, another handle or nobody is in control, without giving away which
// other handle it is.
std::uint32_t Driver::QueryAppControl(vxd::DIOCParams& p) {
    if (p.cbOutBuffer < 4) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(filterLock_);
    const std::uint32_t controller = controlInForce_ ? ControllerLocked() : 0;
    PutLe32(p.lpvOutBuffer, controller == 0           ? kAppControlOff
                            : controller == p.hDevice ? kAppControlThisHandle
                                                      : kAppControlOtherHandle);
    SetReturned(p, 4);
    return STATUS_SUCCESS;
}

std::uint32_t Driver::StopAppControl(vxd::DIOCParams&) {
    {
        std::lock_guard lock(filterLock_);
        StopAppControlLocked();
    }
    JudgementChanged();
    return STATUS_SUCCESS;
}

// The new table replaces the old one under the lock the packets are matched
// under: no packet sees a mix, and the switch is not touched.
std::uint32_t Driver::LoadFilters(vxd::DIOCParams& p) {
    // A longer table than the driver holds loads its first records only.
    const std::size_t size = std::min<std::size_t>(p.cbInBuffer, kMaxFilterRecords * kFilterRecordSize);
    std::uint64_t serial;
    {
        std::lock_guard lock(filterLock_);
        filter_.Load(p.lpvInBuffer, size);
        // The hook below runs outside the lock, so the calls for two quick loads can arrive in
        // reverse order. The serial, taken under the lock, tells which table is the newer one.
        serial = ++tableSerial_;
    }
    JudgementChanged();
    // Only whole records are passed on: if a record had 10 bytes, 25 bytes of input would be
    // reported as 20.
    if (hooks_.tableLoaded) hooks_.tableLoaded(p.lpvInBuffer, size - size % kFilterRecordSize, serial);
    return STATUS_SUCCESS;
}

std::uint32_t Driver::SwitchFilter(vxd::DIOCParams& p) {
    {
        std::lock_guard lock(filterLock_);
        // Both switch codes come here, and any code other than CTL_FILTER_ON would switch off. The
        // table stays loaded, so switching on again needs no new load.
        filter_.SetEnabled(p.dwIoControlCode == CTL_FILTER_ON);
    }
    JudgementChanged();
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadLog(vxd::DIOCParams& p) {
    std::lock_guard lock(filterLock_);
    const bool addressed = p.dwIoControlCode == CTL_READ_LOG_ADDRESSED;
    SetReturned(p, std::uint32_t(addressed ? filter_.ReadLogAddressed(p.lpvOutBuffer, p.cbOutBuffer)
                                           : filter_.ReadLog(p.lpvOutBuffer, p.cbOutBuffer)));
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadCounters(vxd::DIOCParams& p) {
    if (p.cbOutBuffer < kTrafficCountersSize) return STATUS_INVALID_PARAMETER;
    // Without the hook the caller gets counters of zero, not an error.
    const TrafficCounters counters = hooks_.readCounters ? hooks_.readCounters() : TrafficCounters{};
    std::memcpy(p.lpvOutBuffer, &counters, kTrafficCountersSize);
    SetReturned(p, kTrafficCountersSize);
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadConnections(vxd::DIOCParams& p) {
    const bool addressed = p.dwIoControlCode == CTL_READ_CONNECTIONS_ADDRESSED;
    const std::uint32_t n =
        hooks_.readConnections ? hooks_.readConnections(p.lpvOutBuffer, p.cbOutBuffer, addressed) : 0;
    // The hook's count is capped, so the caller is never told of more bytes than its buffer holds.
    SetReturned(p, std::min(n, p.cbOutBuffer));
    return STATUS_SUCCESS;
}

// The event goes to one of two places: straight into requests_ when the calling handle is in
// control, otherwise into that handle's set-up, where it waits for StartAppControl or is closed
// along with the handle.
std::uint32_t Driver::SetEvent(vxd::DIOCParams& p) {
    if (p.cbInBuffer < 4) return STATUS_INVALID_PARAMETER;
    const vxd::EventHandle event = Le32(p.lpvInBuffer);
    const bool request = p.dwIoControlCode == CTL_SET_REQUEST_EVENT;
    std::lock_guard lock(filterLock_);
    if (ControllerLocked() == p.hDevice) {
        if (request)
            requests_.SetRequestEvent(event);
        else
            requests_.SetAnswerEvent(event);
        return STATUS_SUCCESS;
    }
    vxd::EventHandle& kept = request ? setUps_[p.hDevice].requestEvent : setUps_[p.hDevice].answerEvent;
    // The set-up owns its event, so a replaced one is closed here. Setting the same event again
    // must not close it, as it is still the one kept.
    if (kept && kept != event) vxd::CloseVxDHandle(kept);
    kept = event;
    return STATUS_SUCCESS;
}

std::uint32_t Driver::SetClientProcess(vxd::DIOCParams& p) {
    if (p.cbInBuffer < 4) return STATUS_INVALID_PARAMETER;
    // The value sent is XORed with the current process handle, and only the result is kept: 0x12
    // sent under handle 0x30 gives the key 0x22.
    const std::uint32_t key = Le32(p.lpvInBuffer) ^ vxd::GetCurrentProcessHandle();
    std::lock_guard lock(filterLock_);
    // As with the events, the key takes effect at once for the handle in control and otherwise
    // waits in the set-up.
    if (ControllerLocked() == p.hDevice)
        key_.Set(key);
    else
        setUps_[p.hDevice].key = key;
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadRequest(vxd::DIOCParams& p) {
    const bool whole = p.dwIoControlCode == CTL_READ_REQUEST_WHOLE;
    // The two read codes share this method but need different room; the size is checked first, so
    // a buffer that is too small does not reach requests_.
    if (p.cbOutBuffer < (whole ? kRequestWholeSize : kAppRequestSize)) return STATUS_INVALID_PARAMETER;
    SetReturned(p, requests_.Read(p.lpvOutBuffer, whole));
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadRequestAddress(vxd::DIOCParams& p) {
    if (p.cbInBuffer < 4 || p.cbOutBuffer < kRequestAddressSize) return STATUS_INVALID_PARAMETER;
    // Success with a count of 0 means no address was found for that request number, so callers
    // must look at the count and not only at the status.
    SetReturned(p, requests_.ReadAddress(Le32(p.lpvInBuffer), p.lpvOutBuffer) ? kRequestAddressSize : 0);
    return STATUS_SUCCESS;
}

// The desktop user cannot read other users' processes (nor non-dumpable
// ones of its own); the views that list programs by pid ask here.
std::uint32_t Driver::ReadProcessIdentity(vxd::DIOCParams& p) {
    if (p.cbInBuffer < 4 || p.cbOutBuffer < kRequestIdentitySize) return STATUS_INVALID_PARAMETER;
    const auto found = identity::Establish(Le32(p.lpvInBuffer));
    const auto record = found ? identity::Encode(*found) : std::nullopt;
    if (record) std::memcpy(p.lpvOutBuffer, record->data(), record->size());
    // If the process cannot be identified or its record not encoded, the call still succeeds, with
    // a count of 0 and the output untouched.
    SetReturned(p, record ? kRequestIdentitySize : 0);
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadHostNames(vxd::DIOCParams& p) {
    const std::size_t count = p.cbInBuffer / kAddressSize;
    // The input must be whole addresses, at least one and at most kMaxHostNameQueries, with an
    // output slot for each; otherwise nothing is written.
    if (count == 0 || count > kMaxHostNameQueries || p.cbInBuffer % kAddressSize != 0 ||
        p.cbOutBuffer < count * kHostNameSize)
        return STATUS_INVALID_PARAMETER;
    const std::uint8_t* addresses = p.lpvInBuffer;
    std::uint8_t* names = p.lpvOutBuffer;
    // Clearing all slots first ends every name with a zero byte and leaves unknown ones empty. For
    // three addresses of which the second has no name, slots 0 and 2 are filled, slot 1 is all
    // zeros and the count still covers three slots.
    std::memset(names, 0, count * kHostNameSize);
    for (std::size_t i = 0; hooks_.hostName && i < count; ++i) {
        const auto name = hooks_.hostName(addresses + i * kAddressSize);
        // A name that would leave no room for the zero byte is left out, not cut short, since a
        // shortened name could pass for another host.
        if (name && name->size() < kHostNameSize) std::memcpy(names + i * kHostNameSize, name->data(), name->size());
    }
    SetReturned(p, static_cast<std::uint32_t>(count * kHostNameSize));
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadHistory(vxd::DIOCParams& p) {
    // The hook gets the whole parameter block and does its own size checks. Without it the call
    // fails, which a caller can tell apart from an empty history.
    return hooks_.readHistory ? hooks_.readHistory(p) : STATUS_INVALID_DEVICE_REQUEST;
}

std::uint32_t Driver::ClearHistory(vxd::DIOCParams&) {
    return hooks_.clearHistory ? hooks_.clearHistory() : STATUS_INVALID_DEVICE_REQUEST;
}

std::uint32_t Driver::ReadRequestIdentity(vxd::DIOCParams& p) {
    if (p.cbInBuffer < 4 || p.cbOutBuffer < kRequestIdentitySize) return STATUS_INVALID_PARAMETER;
    SetReturned(p, requests_.ReadIdentity(Le32(p.lpvInBuffer), p.lpvOutBuffer) ? kRequestIdentitySize : 0);
    return STATUS_SUCCESS;
}

std::uint32_t Driver::AnswerRequest(vxd::DIOCParams& p) {
    if (p.cbInBuffer < kAppRequestSize) return STATUS_INVALID_PARAMETER;
    AppRequest answer;
    // Copied into a local because the caller's buffer need not be aligned for an AppRequest.
    std::memcpy(&answer, p.lpvInBuffer, kAppRequestSize);
    requests_.Answer(answer);
    return STATUS_SUCCESS;
}

// Puts a table in force without a control call, with the reason for a refusal left in `error`. It
// does not advance appTableSerial_ or call appTableLoaded, which only LoadAppTable and
// ClearAppTable do.
bool Driver::ApplyAppTable(std::span<const std::uint8_t> bytes, std::string& error) {
    auto table = AppTable::Decode(bytes, error);
    if (!table) return false;
    {
        std::lock_guard lock(filterLock_);
        requests_.SetAppTable(std::make_shared<const AppTable>(std::move(*table)));
    }
    JudgementChanged();
    return true;
}

// A malformed table is refused whole; the one in force stays. The new one
// decides from the next question on, and connections that skip the queue on
// answers of the old one are judged again.
std::uint32_t Driver::LoadAppTable(vxd::DIOCParams& p) {
    std::string error;
    // Decoded before the lock is taken, so that packets do not wait while a table is parsed.
    auto table = AppTable::Decode({p.lpvInBuffer, p.cbInBuffer}, error);
    if (!table) return STATUS_INVALID_PARAMETER;
    std::uint64_t serial;
    {
        std::lock_guard lock(filterLock_);
        requests_.SetAppTable(std::make_shared<const AppTable>(std::move(*table)));
        serial = ++appTableSerial_;
    }
    JudgementChanged();
    // The hook gets the bytes as the caller sent them, not an encoding made from the decoded
    // table.
    if (hooks_.appTableLoaded) hooks_.appTableLoaded(p.lpvInBuffer, p.cbInBuffer, serial);
    return STATUS_SUCCESS;
}

std::uint32_t Driver::ReadAppTable(vxd::DIOCParams& p) {
    // Set first so that each early return below reports no bytes. No table in force is a success
    // with count 0.
    SetReturned(p, 0);
    const auto table = requests_.Table();
    if (!table) return STATUS_SUCCESS;
    const auto bytes = table->Encode();
    if (!bytes) return STATUS_INVALID_PARAMETER;  // never loaded: Decode bounds its size
    // Refused whole: the output stays untouched, and the count stays 0 without naming the size
    // needed.
    if (p.cbOutBuffer < bytes->size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(p.lpvOutBuffer, bytes->data(), bytes->size());
    SetReturned(p, std::uint32_t(bytes->size()));
    return STATUS_SUCCESS;
}

// Without a table per-program control lasts only while a program answers.
std::uint32_t Driver::ClearAppTable(vxd::DIOCParams&) {
    std::uint64_t serial;
    {
        std::lock_guard lock(filterLock_);
        requests_.SetAppTable(nullptr);
        // Clearing takes a serial from the same counter as loading, so a load and a clear close
        // together can be put in order.
        serial = ++appTableSerial_;
    }
    JudgementChanged();
    // A null pointer with size 0 tells the hook that the table was cleared.
    if (hooks_.appTableLoaded) hooks_.appTableLoaded(nullptr, 0, serial);
    return STATUS_SUCCESS;
}

}  // namespace waldr
